/*
 * Feeds hand-made frames to SpeechClassifier with fake engines in place of the real ones. A
 * FakeEngineLogs works both ways: the test sets the results the engines will give, and the engines
 * record their calls and resets in it. It must outlive the classifier, and results can be changed
 * between frames. Frames go in by rising start, because warm-up is counted in processed frames and
 * an interruption on one frame changes the answers for those after it.
 */
#include "analyzer/speech_classifier.h"

#include <gtest/gtest.h>

#include "tests/analyzer/fake_engines.h"

namespace corvena::activity {
namespace {

using testing::FakeEngineLogs;
using testing::makeFakeClassifier;

// The three signals are ramps set 1000 apart, so one sample value tells both the buffer and the
// position it came from. With 320 samples the microphone covers 0 to 319 and the system 1000 to
// 1319, and 2160 can only be reference sample 160.
AnalysisFrame frameAt(std::uint64_t start, bool mic = true, bool sys = true,
                      bool afterGap = false) {
  AnalysisFrame frame;
  frame.startFrame = start;
  frame.microphoneAvailable = mic;
  frame.systemAvailable = sys;
  frame.afterGap = afterGap;
  for (std::size_t i = 0; i < kAnalysisFrameSamples; ++i) {
    frame.microphone[i] = static_cast<std::int16_t>(i);
    frame.system[i] = static_cast<std::int16_t>(1000 + i);
    frame.echoReference[i] = static_cast<std::int16_t>(2000 + i);
  }
  return frame;
}

SpeechDecision unknown(std::uint64_t start, const char* reason) {
  return SpeechDecision{start, Activity::unknown, reason};
}

TEST(ActivityName, NamesEveryValue) {
  EXPECT_STREQ(ActivityName(Activity::silence), "silence");
  EXPECT_STREQ(ActivityName(Activity::microphone), "microphone");
  EXPECT_STREQ(ActivityName(Activity::system_audio), "system_audio");
  EXPECT_STREQ(ActivityName(Activity::both), "both");
  EXPECT_STREQ(ActivityName(Activity::unknown), "unknown");
  EXPECT_STREQ(ActivityName(static_cast<Activity>(7)), "unknown");
  EXPECT_EQ(static_cast<int>(Activity::silence), 0);
  EXPECT_EQ(static_cast<int>(Activity::unknown), 4);
}

// Frames 0 to 99 are warm-up, and the 101st, at 100 * 320 = 32000, is the first to get a real
// decision. The counts further down follow from those 101 frames, with two echo halves in each.
TEST(SpeechClassifier, FirstHundredFramesAreWarmup) {
  FakeEngineLogs logs;
  auto classifier = makeFakeClassifier(logs, 100);
  for (std::uint64_t i = 0; i < 100; ++i) {
    ASSERT_EQ(classifier->Process(frameAt(i * 320)), unknown(i * 320, "aec_warmup")) << i;
  }
  EXPECT_EQ(classifier->Process(frameAt(32000)), (SpeechDecision{32000, Activity::silence, ""}));
  // Both detectors and both echo halves ran on every frame, warm-up included.
  EXPECT_EQ(logs.echo.halves, 202);
  EXPECT_EQ(logs.microphone.calls, 101);
  EXPECT_EQ(logs.system.calls, 101);
  EXPECT_EQ(logs.echo.resets, 0);
}

TEST(SpeechClassifier, ZeroWarmupDecidesAtOnce) {
  FakeEngineLogs logs;
  logs.microphone.result = 1;
  auto classifier = makeFakeClassifier(logs, 0);
  EXPECT_EQ(classifier->Process(frameAt(0)).activity, Activity::microphone);
}

struct TableRow {
  int microphone;
  int system;
  Activity expected;
};

TEST(SpeechClassifier, DecisionTable) {
  const TableRow rows[] = {
      {1, 1, Activity::both},    {1, 0, Activity::microphone}, {0, 1, Activity::system_audio},
      {0, 0, Activity::silence}, {2, 0, Activity::microphone},  // any positive result is voice
  };
  for (const TableRow& row : rows) {
    FakeEngineLogs logs;
    logs.microphone.result = row.microphone;
    logs.system.result = row.system;
    auto classifier = makeFakeClassifier(logs, 1);
    EXPECT_EQ(classifier->Process(frameAt(0)), unknown(0, "aec_warmup"));
    const SpeechDecision decision = classifier->Process(frameAt(320));
    EXPECT_EQ(decision.activity, row.expected) << row.microphone << "/" << row.system;
    EXPECT_EQ(decision.reason, "");
    EXPECT_EQ(decision.startFrame, 320u);
  }
}

TEST(SpeechClassifier, EchoGetsTheReferenceAsFarEndAndMicrophoneAsNearEndPerHalf) {
  FakeEngineLogs logs;
  // The offset marks what has been through the canceller: microphone sample 0 reaches the detector
  // as 5 and sample 319 as 324. Raw microphone audio would show up as 0 and 319.
  logs.echo.offset = 5;
  auto classifier = makeFakeClassifier(logs, 0);
  classifier->Process(frameAt(0));
  // The log keeps the last half, so its first sample is number 160 of the frame. A far end of 2160
  // proves the reference was used, since the system buffer holds 1160 there.
  ASSERT_EQ(logs.echo.halves, 2);
  // The second half saw samples 160..319.
  EXPECT_EQ(logs.echo.lastFar.front(), 2160);
  EXPECT_EQ(logs.echo.lastNear.front(), 160);
  // The microphone detector runs on the cancelled output, the system one on raw system.
  ASSERT_EQ(logs.microphone.lastSamples.size(), 320u);
  EXPECT_EQ(logs.microphone.lastSamples[0], 5);
  EXPECT_EQ(logs.microphone.lastSamples[319], 324);
  EXPECT_EQ(logs.system.lastSamples[0], 1000);
  EXPECT_EQ(logs.system.lastSamples[319], 1319);
}

// The detector hears voice in the microphone in every case, so the outcome rests on how much the
// canceller left and whether the system has voice. Kept amplitude k is 20 * log10(k) in dB, and
// the cases place the limit between 0.45 and 0.6.
TEST(SpeechClassifier, VoiceTheCancellerMostlyRemovedIsTheFarEndsEcho) {
  const struct {
    double kept;  // amplitude the canceller leaves of the microphone
    int systemVoice;
    Activity expected;
  } cases[] = {
      {0.2, 1, Activity::system_audio},   // -14 dB: the remote party's echo
      {0.45, 1, Activity::system_audio},  // -7 dB: its echo while the canceller converges
      {0.6, 1, Activity::both},           // -4 dB: double talk
      {1.0, 1, Activity::both},           // nothing removed
      {0.2, 0, Activity::microphone},     // without the far end it is the microphone's own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    FakeEngineLogs logs;
    logs.echo.gain = c.kept;
    logs.microphone.result = 1;
    logs.system.result = c.systemVoice;
    auto classifier = makeFakeClassifier(logs, 0);
    AnalysisFrame frame = frameAt(0);
    // A constant level makes the kept share the same in every sample, such as 200 of 1000 at 0.2,
    // where the ramp's small values would suffer from rounding.
    frame.microphone.fill(1000);
    EXPECT_EQ(classifier->Process(frame).activity, c.expected);
  }
}

TEST(SpeechClassifier, MicrophoneUnavailableResetsAndRestartsWarmup) {
  FakeEngineLogs logs;
  logs.system.result = 1;
  auto classifier = makeFakeClassifier(logs, 100);
  std::uint64_t f = 0;
  for (int i = 0; i < 100; ++i, f += 320) classifier->Process(frameAt(f));
  ASSERT_EQ(classifier->Process(frameAt(f)).activity, Activity::system_audio);
  f += 320;
  EXPECT_EQ(classifier->Process(frameAt(f, false, true)), unknown(f, "microphone_unavailable"));
  EXPECT_EQ(logs.echo.resets, 1);
  EXPECT_EQ(logs.microphone.resets, 1);
  EXPECT_EQ(logs.system.resets, 1);
  const int halvesBefore = logs.echo.halves;
  EXPECT_EQ(halvesBefore, 202) << "an unavailable frame never reaches the engines";
  f += 320;
  // The warm-up runs its full 100 frames again instead of resuming where it stood.
  for (int i = 0; i < 100; ++i, f += 320) {
    ASSERT_EQ(classifier->Process(frameAt(f)), unknown(f, "aec_warmup")) << i;
  }
  EXPECT_EQ(classifier->Process(frameAt(f)).activity, Activity::system_audio);
}

// When both sources are missing the microphone is the one named. Each unavailable frame resets
// again, giving three resets, and none of them reaches the canceller.
TEST(SpeechClassifier, UnavailableReasons) {
  FakeEngineLogs logs;
  auto classifier = makeFakeClassifier(logs, 0);
  EXPECT_EQ(classifier->Process(frameAt(0, false, false)), unknown(0, "microphone_unavailable"));
  EXPECT_EQ(classifier->Process(frameAt(320, true, false)), unknown(320, "system_unavailable"));
  EXPECT_EQ(classifier->Process(frameAt(640, false, true)), unknown(640, "microphone_unavailable"));
  EXPECT_EQ(logs.echo.resets, 3);
  EXPECT_EQ(logs.echo.halves, 0);
}

TEST(SpeechClassifier, AfterGapRestartsWarmupEvenWhenClassified) {
  FakeEngineLogs logs;
  logs.microphone.result = 1;
  auto classifier = makeFakeClassifier(logs, 2);
  classifier->Process(frameAt(0));
  classifier->Process(frameAt(320));
  ASSERT_EQ(classifier->Process(frameAt(640)).activity, Activity::microphone);
  // The frame after the gap is processed after the reset and counts as the first of the two new
  // warm-up frames, so 2320 is the second and 2640 gets a decision.
  EXPECT_EQ(classifier->Process(frameAt(2000, true, true, true)), unknown(2000, "aec_warmup"));
  EXPECT_EQ(logs.echo.resets, 1);
  EXPECT_EQ(classifier->Process(frameAt(2320)), unknown(2320, "aec_warmup"));
  EXPECT_EQ(classifier->Process(frameAt(2640)).activity, Activity::microphone);
}

// The output the system audio is captured from moved: the echo reaches the microphone another
// way, so the canceller starts over (with its warm-up) although nothing was unavailable.
TEST(SpeechClassifier, ANewSystemCaptureRestartsTheCanceller) {
  FakeEngineLogs logs;
  logs.microphone.result = 1;
  auto classifier = makeFakeClassifier(logs, 1);
  classifier->Process(frameAt(0));
  ASSERT_EQ(classifier->Process(frameAt(320)).activity, Activity::microphone);
  AnalysisFrame changed = frameAt(640);
  changed.systemSourceChanged = true;
  EXPECT_EQ(classifier->Process(changed), unknown(640, "aec_warmup"));
  EXPECT_EQ(logs.echo.resets, 1);
  EXPECT_EQ(classifier->Process(frameAt(960)).activity, Activity::microphone);
}

TEST(SpeechClassifier, EchoFailureGivesAecFailedAndResets) {
  FakeEngineLogs logs;
  logs.microphone.result = 1;
  auto classifier = makeFakeClassifier(logs, 1);
  classifier->Process(frameAt(0));
  ASSERT_EQ(classifier->Process(frameAt(320)).activity, Activity::microphone);
  logs.echo.fail = true;
  EXPECT_EQ(classifier->Process(frameAt(640)), unknown(640, "aec_failed"));
  EXPECT_EQ(logs.echo.resets, 1);
  EXPECT_EQ(logs.microphone.calls, 2) << "detectors do not run after an echo failure";
  // A persistent failure keeps failing the same way, each attempt resetting again.
  EXPECT_EQ(classifier->Process(frameAt(960)), unknown(960, "aec_failed"));
  EXPECT_EQ(logs.echo.resets, 2);
  logs.echo.fail = false;
  // The failure left the warm-up to be done again, so the first frame that works is spent on it
  // and the next one is decided.
  EXPECT_EQ(classifier->Process(frameAt(1280)), unknown(1280, "aec_warmup"));
  EXPECT_EQ(classifier->Process(frameAt(1600)).activity, Activity::microphone);
}

// A detector failure is reported even while the warm-up would hide a decision, so vad_failed takes
// precedence over aec_warmup.
TEST(SpeechClassifier, DetectorFailureDuringWarmupIsVadFailed) {
  FakeEngineLogs logs;
  auto classifier = makeFakeClassifier(logs, 100);
  for (int i = 0; i < 50; ++i) classifier->Process(frameAt(i * 320));
  logs.system.result = -1;
  EXPECT_EQ(classifier->Process(frameAt(16000)), unknown(16000, "vad_failed"));
  EXPECT_EQ(logs.microphone.calls, 51) << "both detectors ran before the failure was seen";
  EXPECT_EQ(logs.system.resets, 1);
  logs.system.result = 0;
  // Warm-up restarted: 100 more frames of warm-up.
  for (int i = 0; i < 100; ++i) {
    // Starts run from 16320 to 16320 + 99 * 320 = 48000, which puts the first decided frame at
    // 48320.
    ASSERT_EQ(classifier->Process(frameAt(16320 + i * 320)).reason, "aec_warmup") << i;
  }
  EXPECT_EQ(classifier->Process(frameAt(48320)).activity, Activity::silence);
}

TEST(SpeechClassifier, MicrophoneDetectorFailure) {
  FakeEngineLogs logs;
  // -3 counts as a failure just as -1 does above, so it does not take one particular code.
  logs.microphone.result = -3;
  auto classifier = makeFakeClassifier(logs, 0);
  EXPECT_EQ(classifier->Process(frameAt(0)), unknown(0, "vad_failed"));
}

TEST(SpeechClassifier, ResetResetsEveryEngineAndTheWarmup) {
  FakeEngineLogs logs;
  logs.system.result = 1;
  auto classifier = makeFakeClassifier(logs, 1);
  classifier->Process(frameAt(0));
  ASSERT_EQ(classifier->Process(frameAt(320)).activity, Activity::system_audio);
  // An explicit reset has the effect of an interruption: each engine is reset once and the
  // classifier, which had just been deciding, warms up again.
  classifier->Reset();
  EXPECT_EQ(logs.echo.resets, 1);
  EXPECT_EQ(logs.microphone.resets, 1);
  EXPECT_EQ(logs.system.resets, 1);
  EXPECT_EQ(classifier->Process(frameAt(640)), unknown(640, "aec_warmup"));
}

}  // namespace
}  // namespace corvena::activity
