// The classifier on the real engines (AEC3 and the packaged voice detector) with generated
// speech-like signals.
#include "analyzer/engines/native_engines.h"

#include <gtest/gtest.h>

#include <array>
#include <map>

#include "tests/analyzer/voiced_signal.h"

namespace corvena::activity {
namespace {

constexpr std::size_t kRate = 16000;

struct Counts {
  std::map<Activity, int> byActivity;
  int total = 0;
  int of(Activity activity) const {
    const auto it = byActivity.find(activity);
    return it == byActivity.end() ? 0 : it->second;
  }
};

// Classifies the two signals frame by frame; counts decisions from `fromSecond` on.
Counts classify(SpeechClassifier& classifier, const std::vector<std::int16_t>& microphone,
                const std::vector<std::int16_t>& system, double fromSecond) {
  Counts counts;
  for (std::size_t start = 0; start + kAnalysisFrameSamples <= microphone.size();
       start += kAnalysisFrameSamples) {
    AnalysisFrame frame;
    frame.startFrame = start;
    frame.microphoneAvailable = true;
    frame.systemAvailable = true;
    std::copy_n(microphone.begin() + start, kAnalysisFrameSamples, frame.microphone.begin());
    std::copy_n(system.begin() + start, kAnalysisFrameSamples, frame.system.begin());
    frame.echoReference = frame.system;
    const SpeechDecision decision = classifier.Process(frame);
    if (start >= fromSecond * kRate) {
      ++counts.byActivity[decision.activity];
      ++counts.total;
    }
  }
  return counts;
}

// Hands the near end through unchanged: the classifier as it would be without echo
// cancelling, to show that the echo of the test signal is voice to the detector.
class PassThroughEcho final : public EchoProcessor {
 public:
  bool ProcessHalf(const std::int16_t*, const std::int16_t* near, std::int16_t* out) override {
    std::copy_n(near, kEchoHalfSamples, out);
    return true;
  }
  void Reset() override {}
};

TEST(NativeEngines, CreateAndRun) {
  NativeEchoProcessor echo;
  ASSERT_TRUE(echo.ready());
  std::array<std::int16_t, kEchoHalfSamples> far{}, near{}, out{};
  out.fill(7);
  ASSERT_TRUE(echo.ProcessHalf(far.data(), near.data(), out.data()));
  for (const auto sample : out) EXPECT_EQ(sample, 0);
  echo.Reset();
  EXPECT_TRUE(echo.ready());

  NativeVoiceDetector detector;
  ASSERT_TRUE(detector.ready());
  std::array<std::int16_t, kAnalysisFrameSamples> silence{};
  EXPECT_EQ(detector.Process(silence.data()), 0);
  detector.Reset();
  EXPECT_TRUE(detector.ready());

  EXPECT_NE(CreateNativeSpeechClassifier(100), nullptr);
  EXPECT_STRNE(echoEnginePackage(), "");
  EXPECT_STRNE(voiceEnginePackage(), "");
}

TEST(NativeEngines, EchoOfSystemSpeechIsNotMicrophoneSpeech) {
  const std::size_t samples = 20 * kRate;
  testing::VoicedSignal remote(1);
  const std::vector<std::int16_t> system = remote.generate(samples);
  // Played through the loudspeaker and picked up 40 ms later at half amplitude.
  const std::vector<std::int16_t> microphone = testing::echo(system, 640, 0.5);
  const std::vector<std::int16_t> silence(samples, 0);

  // Converged: after the 2 s warm-up and 2 s more.
  constexpr double kConverged = 4.0;

  auto classifier = CreateNativeSpeechClassifier(100);
  ASSERT_NE(classifier, nullptr);
  const Counts echo = classify(*classifier, microphone, system, kConverged);
  EXPECT_EQ(echo.of(Activity::microphone), 0);
  EXPECT_EQ(echo.of(Activity::both), 0);
  EXPECT_EQ(echo.of(Activity::unknown), 0);
  EXPECT_GT(echo.of(Activity::system_audio), echo.total / 2) << "the remote side speaks";

  // The same signal spoken into the microphone with nothing playing is the local user.
  auto local = CreateNativeSpeechClassifier(100);
  ASSERT_NE(local, nullptr);
  const Counts alone = classify(*local, system, silence, kConverged);
  EXPECT_GT(alone.of(Activity::microphone), alone.total / 2);
  EXPECT_EQ(alone.of(Activity::system_audio), 0);
  EXPECT_EQ(alone.of(Activity::both), 0);

  // Without echo cancelling the echo would be taken for the local user.
  SpeechClassifier uncancelled(std::make_unique<PassThroughEcho>(),
                               std::make_unique<NativeVoiceDetector>(),
                               std::make_unique<NativeVoiceDetector>(), 100);
  const Counts raw = classify(uncancelled, microphone, system, kConverged);
  EXPECT_GT(raw.of(Activity::both), raw.total / 2);
}

TEST(NativeEngines, BothTalkersAreBoth) {
  const std::size_t samples = 20 * kRate;
  const std::vector<std::int16_t> system = testing::VoicedSignal(1).generate(samples);
  const std::vector<std::int16_t> local = testing::VoicedSignal(2).generate(samples);
  std::vector<std::int16_t> microphone = testing::echo(system, 640, 0.3);
  for (std::size_t i = 0; i < samples; ++i) {
    microphone[i] = static_cast<std::int16_t>(microphone[i] + local[i]);
  }
  auto classifier = CreateNativeSpeechClassifier(100);
  ASSERT_NE(classifier, nullptr);
  const Counts counts = classify(*classifier, microphone, system, 4.0);
  EXPECT_GT(counts.of(Activity::both), 0);
  EXPECT_GT(counts.of(Activity::microphone), 0);
  EXPECT_GT(counts.of(Activity::system_audio), 0);
}

}  // namespace
}  // namespace corvena::activity
