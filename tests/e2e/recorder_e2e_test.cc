// The recorder as a process on a private PulseAudio server: speech played into the virtual
// microphone must land in the recording where it was said, and losing the microphone, moving
// the default source or killing the server must keep the file on the wall clock and record
// again once a microphone is back. Everything runs on
// the wall clock of a possibly loaded machine, so times are compared in windows, not exactly.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/e2e/recorder_on_server.h"

namespace corvena {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::PulseServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kWindowSeconds = 0.05;
constexpr double kHopSeconds = 0.01;
constexpr double kSilentRms = 0.003;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

struct Sound {
  std::vector<float> samples;  // mono
  double rate = 0;
  double seconds() const { return samples.size() / rate; }
};

Sound readSound(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  std::vector<float> interleaved(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  Sound sound{{}, static_cast<double>(info.samplerate)};
  for (size_t i = 0; i < interleaved.size(); i += info.channels)
    sound.samples.push_back(interleaved[i]);
  return sound;
}

// RMS level of 50 ms windows, one every 10 ms.
std::vector<double> envelope(const Sound& sound) {
  std::vector<double> levels;
  const auto window = static_cast<size_t>(sound.rate * kWindowSeconds);
  for (size_t hop = 0;; ++hop) {
    const auto at = static_cast<size_t>(std::llround(hop * kHopSeconds * sound.rate));
    if (at + window > sound.samples.size()) break;
    double sum = 0;
    for (size_t i = at; i < at + window; ++i) sum += double{sound.samples[i]} * sound.samples[i];
    levels.push_back(std::sqrt(sum / window));
  }
  return levels;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b, size_t offset) {
  const size_t n = a.size();
  double meanA = 0, meanB = 0;
  for (size_t i = 0; i < n; ++i) meanA += a[i], meanB += b[offset + i];
  meanA /= n;
  meanB /= n;
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = a[i] - meanA, y = b[offset + i] - meanB;
    ab += x * y, aa += x * x, bb += y * y;
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// When a sound was played, in seconds of the recording: the player was started at `from` and
// returned at `until`, once the server had played all of it. Where in between it began depends
// on how soon the player got going, which on a loaded machine can be a good part of a second.
struct PlayedSpan {
  double from = 0;
  double until = 0;

  // The latest the sound can have begun and still been played whole by `until`.
  double latestStart(const Sound& sound) const { return std::max(from, until - sound.seconds()); }
};

// Where the played speech's loudness contour best matches the recording's, with its start
// searched between two times of the recording.
struct Match {
  double atSeconds = -1;
  double correlation = 0;
  size_t form = 0;  // which of the forms searched for matched
};

Match bestMatch(const std::vector<double>& recorded, const Sound& speech, double earliest,
                double latest) {
  const auto played = envelope(speech);
  Match best;
  const double firstHop = std::max(0.0, earliest / kHopSeconds);
  const double lastHop = latest / kHopSeconds;
  for (auto offset = static_cast<size_t>(firstHop); offset <= lastHop; ++offset) {
    if (offset + played.size() > recorded.size()) break;
    const double c = correlation(played, recorded, offset);
    if (c > best.correlation) best = Match{offset * kHopSeconds, c};
  }
  return best;
}

// The best match of any of the forms the speech may take in the recording.
Match findSpeech(const Sound& recording, const std::vector<Sound>& forms, double earliest,
                 double latest) {
  ::testing::Test::RecordProperty("speechSearchedFrom", std::to_string(earliest));
  ::testing::Test::RecordProperty("speechSearchedUntil", std::to_string(latest));
  const auto recorded = envelope(recording);
  Match best;
  for (size_t form = 0; form < forms.size(); ++form) {
    Match match = bestMatch(recorded, forms[form], earliest, latest);
    match.form = form;
    if (match.correlation > best.correlation) best = match;
  }
  ::testing::Test::RecordProperty("speechFoundAt", std::to_string(best.atSeconds));
  ::testing::Test::RecordProperty("speechCorrelation", std::to_string(best.correlation));
  if (forms.size() > 1) ::testing::Test::RecordProperty("speechForm", std::to_string(best.form));
  return best;
}

// The sound (first), and the sound followed by a copy of itself up to 0.3 s later, quieter or
// louder: what a recording holds that hears it twice, through two paths of different latency.
std::vector<Sound> withAnEcho(const Sound& sound) {
  std::vector<Sound> forms{sound};
  for (int delayMs = 10; delayMs <= 300; delayMs += 10) {
    const auto shift = static_cast<size_t>(std::llround(delayMs / 1000.0 * sound.rate));
    for (const float gain : {0.5f, 0.75f, 1.0f, 1.5f, 2.0f}) {
      Sound echoed = sound;
      echoed.samples.resize(sound.samples.size() + shift, 0.0f);
      for (size_t i = 0; i < sound.samples.size(); ++i)
        echoed.samples[i + shift] += gain * sound.samples[i];
      forms.push_back(std::move(echoed));
    }
  }
  return forms;
}

// The loudest level of the recording between two times.
double peakLevel(const Sound& recording, double fromSeconds, double toSeconds) {
  const auto levels = envelope(recording);
  double peak = 0;
  for (size_t i = static_cast<size_t>(std::max(0.0, fromSeconds) / kHopSeconds);
       i < levels.size() && i * kHopSeconds < toSeconds; ++i) {
    peak = std::max(peak, levels[i]);
  }
  return peak;
}

// A private server with the microphone clocked, a spoken sentence, and the recorder.
class RecorderEndToEnd : public testing::RecorderOnServer {
 protected:
  void SetUp() override {
    RecorderOnServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    speechPath_ = server_->directory() + "/speech.wav";
    ASSERT_TRUE(
        testing::synthesizeSpeech("the quick brown fox jumps over the lazy dog", speechPath_));
    speech_ = readSound(speechPath_);
    ASSERT_GT(speech_.seconds(), 1.0);
  }

  // Plays the speech on `sink` (into the microphone: on micfeed); when, in seconds of the
  // recording.
  PlayedSpan play(const std::string& sink) {
    const double from = secondsRecorded();
    EXPECT_TRUE(server_->playFile(sink, speechPath_));
    return PlayedSpan{from, secondsRecorded()};
  }
  PlayedSpan speak() { return play("micfeed"); }

  // The file "done" reported is a whole WAV of exactly the reported duration; its sound.
  Sound expectWholeFile(const json& done) {
    expectWholeFileOf(done);
    Sound recording = readSound(wavPath_);
    EXPECT_EQ(recording.rate, 16000);
    EXPECT_NEAR(recording.seconds(), done["duration"].get<double>(), 1e-6);
    return recording;
  }

  // Where the played speech is in the recording, searched from `slack` seconds before it was
  // played until `slack` seconds after the latest it can have begun.
  Match findSpeech(const Sound& recording, const PlayedSpan& played, double slack) {
    return corvena::findSpeech(recording, {speech_}, played.from - slack,
                               played.latestStart(speech_) + slack);
  }

  // The spoken sentence is in the recording (its loudness contour matching closely), beginning
  // where it was played, give or take `slack` seconds; where it was found.
  Match expectSpeechAt(const Sound& recording, const PlayedSpan& played, double slack,
                       const std::string& what) {
    const Match match = findSpeech(recording, played, slack);
    EXPECT_GT(match.correlation, 0.9) << what;
    EXPECT_GE(match.atSeconds, played.from - slack) << what;
    EXPECT_LE(match.atSeconds, played.latestStart(speech_) + slack) << what;
    return match;
  }

  // Reads state events until one reports the microphone's capture state as `captureState`.
  bool awaitCaptureState(const std::string& captureState, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      const auto state = nextEvent(
          "state", std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!state) return false;
      if ((*state)["captureState"] == captureState) return true;
    }
    return false;
  }

  std::string speechPath_;
  Sound speech_;
};

// Beside any drift, a file and the wall clock differ at their edges by up to a capture buffer
// each: the first buffer arrives before the session says it records, and the stop cuts off the
// partial last one (4096 frames: 256 ms at 16 kHz). A rebuilt microphone's first buffer follows
// the silence written until it arrived, whole, although it was captured before: each recovery
// (one in every session here) may lengthen the file by one more buffer.
constexpr double kEdgeSeconds = 0.3;
constexpr double kClaimedBufferSeconds = 0.26;

// The file keeps the wall clock's pace through the loss (within 1 %, beside its edges). The
// measured difference is reported.
void expectOnTheWallClock(const json& done, double wall) {
  const double duration = done["duration"].get<double>();
  const double driftPercent = (duration - wall) / wall * 100;
  ::testing::Test::RecordProperty("driftPercent", std::to_string(driftPercent));
  std::printf("file %.3f s, wall clock %.3f s, difference %+.3f s (%+.2f %%)\n", duration, wall,
              duration - wall, driftPercent);
  EXPECT_NEAR(duration, wall, wall * 0.01 + kEdgeSeconds + kClaimedBufferSeconds);
}

TEST_F(RecorderEndToEnd, ReadinessComesWithTheFirstFramesInTheFile) {
  const auto started = Clock::now();
  recorder_->write("START mic " + wavPath_ + "\n");
  // The started engine names the virtual source it is bound to before the session is ready.
  const auto route = nextEvent("audioRoute");
  ASSERT_TRUE(route);
  EXPECT_EQ((*route)["route"], "capture");
  EXPECT_EQ((*route)["phase"], "capture_bound");
  EXPECT_EQ((*route)["endpointId"], "mic");
  const auto state = nextEvent("state");
  ASSERT_TRUE(state);
  recordingSince_ = Clock::now();
  // Readiness means frames reached the file, well within the startup budget.
  EXPECT_LT(secondsBetween(started, recordingSince_), 6.0);
  EXPECT_GT(std::filesystem::file_size(wavPath_), 44u);
  const auto [done, wall] = stopSession();
  EXPECT_GT(done["duration"].get<double>(), 0.0);
  expectWholeFile(done);
}

TEST_F(RecorderEndToEnd, MicSessionHoldsTheSpokenWordsWhereTheyWereSaidForTheTimeItRan) {
  startSession();
  std::this_thread::sleep_for(2000ms);
  const PlayedSpan said = speak();
  std::this_thread::sleep_for(2000ms);
  const auto [done, wall] = stopSession();
  const Sound recording = expectWholeFile(done);

  EXPECT_NEAR(done["duration"].get<double>(), wall, wall * 0.02);
  const Match match =
      expectSpeechAt(recording, said, 0.5, "the speech's loudness contour is not in the recording");
  // Before and after the words the microphone heard silence.
  EXPECT_LT(peakLevel(recording, 0, match.atSeconds - 0.3), kSilentRms);
  EXPECT_LT(peakLevel(recording, match.atSeconds + speech_.seconds() + 0.3, recording.seconds()),
            kSilentRms);
  expectQuitCleanly();
}

TEST_F(RecorderEndToEnd, SpeechAfterTheDefaultSourceMovedToAnotherMicrophoneIsRecorded) {
  startSession();
  std::this_thread::sleep_for(1500ms);
  ASSERT_GE(server_->loadModule("module-remap-source",
                                "master=micfeed.monitor source_name=mic2 rate=16000 channels=1"),
            0);
  ASSERT_TRUE(server_->makeDefault("source", "mic2"));
  std::this_thread::sleep_for(1500ms);
  const PlayedSpan said = speak();
  std::this_thread::sleep_for(1500ms);
  const auto [done, wall] = stopSession();
  const Sound recording = expectWholeFile(done);

  expectOnTheWallClock(done, wall);
  expectSpeechAt(recording, said, 0.5, "the speech is not in the recording where it was said");
  expectQuitCleanly();
}

TEST_F(RecorderEndToEnd, MicrophoneRemovedAndBackKeepsTheTimelineAndRecordsWhatIsSaidAfter) {
  startSession();
  std::this_thread::sleep_for(1500ms);
  const int module = server_->moduleWith("source_name=mic");
  ASSERT_TRUE(server_->unloadModule(module));
  ASSERT_TRUE(awaitCaptureState("recovering_device"));
  std::this_thread::sleep_for(2000ms);
  ASSERT_GE(server_->loadModule("module-remap-source",
                                "master=micfeed.monitor source_name=mic rate=16000 channels=1"),
            0);
  ASSERT_TRUE(server_->makeDefault("source", "mic"));
  ASSERT_TRUE(awaitCaptureState("active"));
  std::this_thread::sleep_for(500ms);
  const PlayedSpan said = speak();
  std::this_thread::sleep_for(2000ms);
  const auto [done, wall] = stopSession();
  const Sound recording = expectWholeFile(done);
  expectOnTheWallClock(done, wall);
  expectSpeechAt(recording, said, 0.5,
                 "the speech after the microphone came back is not in the recording");
  expectQuitCleanly();
}

// With every sink and source gone the server names no default device at all: a complete answer,
// so the microphone is rebuilt as soon as one comes back, though no output device returns.
TEST_F(RecorderEndToEnd, AMicrophoneBackOnAServerWithoutAnySinkIsRecorded) {
  startSession();
  std::this_thread::sleep_for(1000ms);
  for (const char* sink : {"sink_name=speakers", "sink_name=micfeed"}) {
    ASSERT_TRUE(server_->unloadModule(server_->moduleWith(sink))) << sink;
  }
  // The microphone listened to micfeed's monitor; it goes with it, or is unloaded here.
  if (const int mic = server_->moduleWith("source_name=mic"); mic >= 0) {
    ASSERT_TRUE(server_->unloadModule(mic));
  }
  ASSERT_TRUE(awaitCaptureState("recovering_device"));
  std::this_thread::sleep_for(1500ms);
  ASSERT_GE(server_->loadModule("module-sine-source", "source_name=mic rate=48000 frequency=440"),
            0);
  ASSERT_TRUE(server_->makeDefault("source", "mic"));
  ASSERT_TRUE(awaitCaptureState("active"));
  const double backAt = secondsRecorded();
  std::this_thread::sleep_for(1500ms);
  const auto [done, wall] = stopSession();
  const Sound recording = expectWholeFile(done);
  expectOnTheWallClock(done, wall);
  EXPECT_GT(peakLevel(recording, backAt + 0.5, wall), 0.05)
      << "the microphone that came back is not in the recording";
  expectQuitCleanly();
}

TEST_F(RecorderEndToEnd, DefaultSourceMovedToAMonitorIsNeverRecordedAsTheMicrophone) {
  startSession();
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(server_->makeDefault("source", "speakers.monitor"));
  ASSERT_TRUE(awaitCaptureState("recovering_device"));
  // What the speakers play reaches the monitor, not a microphone: it must stay out of the file.
  const PlayedSpan monitored = play("speakers");
  ASSERT_TRUE(server_->makeDefault("source", "mic"));
  ASSERT_TRUE(awaitCaptureState("active"));
  std::this_thread::sleep_for(500ms);
  const PlayedSpan said = speak();
  std::this_thread::sleep_for(2000ms);
  const auto [done, wall] = stopSession();
  const Sound recording = expectWholeFile(done);
  expectOnTheWallClock(done, wall);
  EXPECT_LT(peakLevel(recording, monitored.from, monitored.until), kSilentRms);
  expectSpeechAt(recording, said, 0.5, "the speech is not in the recording where it was said");
  expectQuitCleanly();
}

// A suspended source (or the sink it hears) delivers nothing and tells nobody; the session
// goes on, and once it delivers again the words spoken are recorded. (On PipeWire, which ignores
// suspending a device in use, the fixture cuts the device's links to its readers instead.)
TEST_F(RecorderEndToEnd, SuspendedSourceOrSinkLeavesTheSessionRecordingAfterwards) {
  startSession();
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(server_->suspendSource("mic", true));
  std::this_thread::sleep_for(2000ms);
  ASSERT_TRUE(server_->suspendSource("mic", false));
  ASSERT_TRUE(server_->suspendSink("micfeed", true));
  std::this_thread::sleep_for(2000ms);
  ASSERT_TRUE(server_->suspendSink("micfeed", false));
  std::this_thread::sleep_for(1500ms);
  const PlayedSpan said = speak();
  std::this_thread::sleep_for(2000ms);
  const auto [done, wall] = stopSession();
  const Sound recording = expectWholeFile(done);
  EXPECT_LT(done["duration"].get<double>(), wall * 1.02);
  // Where the words land depends on whether the silent stretches were filled; they are in the
  // file, no later than where they were said.
  const Match match =
      corvena::findSpeech(recording, {speech_}, said.from - 5.5, said.latestStart(speech_) + 0.5);
  EXPECT_GT(match.correlation, 0.9) << "the speech after the suspension is not in the recording";
  expectQuitCleanly();
}

TEST_F(RecorderEndToEnd, ServerKilledAndRestartedKeepsTheTimelineAndRecordsAgain) {
  startSession();
  std::this_thread::sleep_for(1500ms);
  server_->kill();
  ASSERT_TRUE(awaitCaptureState("recovering_device"));
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(server_->restart());
  server_->keepClocked();
  ASSERT_TRUE(awaitCaptureState("active", 30s));
  std::this_thread::sleep_for(500ms);
  const PlayedSpan said = speak();
  std::this_thread::sleep_for(2000ms);
  const auto [done, wall] = stopSession();
  const Sound recording = expectWholeFile(done);
  expectOnTheWallClock(done, wall);
  expectSpeechAt(recording, said, 0.5, "the speech after the restart is not in the recording");
  expectQuitCleanly();
}

// Meeting sessions: what the speakers play is captured from the default sink's monitor and
// mixed into the file on the microphone's timeline.
class MeetingEndToEnd : public RecorderEndToEnd {
 protected:
  // Starts a meeting session and waits until the system audio is confirmed.
  void startMeeting() {
    recorder_->write("START meeting " + wavPath_ + "\n");
    ASSERT_TRUE(nextEvent("state"));
    recordingSince_ = Clock::now();
    awaitSystemAudio();
  }

  // The next "state" that says system audio is captured.
  void awaitSystemAudio() {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      const auto state = nextEvent("state", 20s);
      ASSERT_TRUE(state) << "no state event";
      if ((*state)["systemAudioCaptured"] == true) {
        EXPECT_EQ((*state)["upgraded"], true);
        return;
      }
    }
    FAIL() << "system audio was not confirmed";
  }

  // The sources our capture streams record from, by name; an empty name for a
  // stream whose source index names no source: it is not linked at the moment
  // (PipeWire shows a stream waiting for its target so while a tap is rebuilt),
  // or its source went away between the two listings.
  std::vector<std::string> tapSources() {
    std::vector<std::string> indices;
    std::istringstream listing(server_->pactl({"list", "source-outputs"}).output);
    std::string source;
    for (std::string line; std::getline(listing, line);) {
      if (const auto at = line.find("Source: "); at != std::string::npos)
        source = line.substr(at + 8);
      if (line.find("media.name = \"Corvena Meeting Tap\"") != std::string::npos)
        indices.push_back(source);
    }
    std::map<std::string, std::string> names;  // index -> name, listed after the streams
    std::istringstream shortList(server_->pactl({"list", "short", "sources"}).output);
    for (std::string line; std::getline(shortList, line);) {
      std::istringstream words(line);
      std::string index, name;
      words >> index >> name;
      names[index] = name;
    }
    std::vector<std::string> sources;
    for (const auto& index : indices) {
      const auto name = names.find(index);
      sources.push_back(name == names.end() ? std::string{} : name->second);
    }
    return sources;
  }
};

TEST_F(MeetingEndToEnd, SpeechPlayedOnTheSpeakersIsInTheFileWhereItWasPlayed) {
  startMeeting();
  EXPECT_EQ(tapSources(), std::vector<std::string>{"speakers.monitor"});
  std::this_thread::sleep_for(1500ms);
  const PlayedSpan played = play("speakers");
  std::this_thread::sleep_for(1500ms);
  const auto [done, wall] = stopSession();
  const Sound recording = expectWholeFile(done);
  EXPECT_NEAR(done["duration"].get<double>(), wall, wall * 0.02);
  expectSpeechAt(recording, played, 0.6,
                 "the speech played on the speakers is not in the recording");
  EXPECT_TRUE(tapSources().empty());  // released at the stop
  expectQuitCleanly();
}

TEST_F(MeetingEndToEnd, AfterTheDefaultSinkMovedSpeechOnTheNewSinkIsRecorded) {
  // An output the user switches to, there and steady before (a new null sink renders its first
  // seconds in long blocks, which would be a real gap).
  ASSERT_GE(server_->loadModule("module-null-sink", "sink_name=headset rate=44100 channels=2"), 0);
  server_->keepClocked("headset");
  startMeeting();
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(server_->makeDefault("sink", "headset"));
  const auto warn = nextEvent("warn");
  ASSERT_TRUE(warn);
  EXPECT_EQ((*warn)["message"], "system audio format_changed \u2192 rebuilding tap and converter");
  awaitSystemAudio();
  EXPECT_EQ(tapSources(), std::vector<std::string>{"headset.monitor"});
  std::this_thread::sleep_for(2500ms);  // the new tap has settled
  const PlayedSpan played = play("headset");
  std::this_thread::sleep_for(1500ms);
  const auto [done, wall] = stopSession();
  const Sound recording = expectWholeFile(done);
  EXPECT_NEAR(done["duration"].get<double>(), wall, wall * 0.02);
  expectSpeechAt(recording, played, 0.6,
                 "the speech played on the new sink is not in the recording");
  expectQuitCleanly();
}

TEST_F(MeetingEndToEnd,
       RemovingTheCapturedSinkKeepsTheRecordingAndNeverMovesTheCaptureToTheMicrophone) {
  startMeeting();
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(server_->unloadModule(server_->moduleWith("sink_name=speakers")));
  // While the tap is rebuilt, our capture is only ever on the monitor of a sink.
  for (int i = 0; i < 20; ++i) {
    for (const auto& source : tapSources()) {
      if (source.empty()) continue;  // not linked to any source right now
      EXPECT_TRUE(source.size() > 8 && source.ends_with(".monitor"))
          << "the capture moved to " << source;
    }
    std::this_thread::sleep_for(100ms);
  }
  // Past the report that the tap's signal arrived, if it came first.
  auto repair = nextEvent("systemAudioHealth");
  while (repair && (*repair)["phase"] == "signal") repair = nextEvent("systemAudioHealth");
  ASSERT_TRUE(repair);
  EXPECT_EQ((*repair)["phase"], "repair_started");
  EXPECT_EQ((*repair)["reason"], "device_lost");
  // The microphone goes on recording meanwhile.
  const PlayedSpan said = speak();
  std::this_thread::sleep_for(1000ms);
  const auto [done, wall] = stopSession();
  const Sound recording = expectWholeFile(done);
  EXPECT_NEAR(done["duration"].get<double>(), wall, wall * 0.02);
  // The new tap may capture micfeed, the only sink left, whose monitor the microphone hears:
  // the speech then reaches the file twice, the tap's copy a little later.
  const Match match = corvena::findSpeech(recording, withAnEcho(speech_), said.from - 0.6,
                                          said.latestStart(speech_) + 0.6);
  EXPECT_GT(match.correlation, 0.8) << "best at " << match.atSeconds << " s as form " << match.form;
  expectQuitCleanly();
}

// With the analysis running, an output switch costs it nothing: the tap rebuilt on the new sink
// takes over from the old one without the system audio being reported unavailable, which would
// restart the echo canceller. Before, the rebuild waited for the route to settle (half a second
// at least) with the system audio unavailable throughout; a loaded machine may still leave a
// short span, well below that.
class MeetingAnalysisEndToEnd : public MeetingEndToEnd {
 protected:
  void SetUp() override {
    ::setenv("CORVENA_SOURCE_ACTIVITY_MODE", "debug", 1);  // the recorder inherits it
    MeetingEndToEnd::SetUp();
  }
  void TearDown() override {
    MeetingEndToEnd::TearDown();
    ::unsetenv("CORVENA_SOURCE_ACTIVITY_MODE");
  }
};

TEST_F(MeetingAnalysisEndToEnd, AnOutputSwitchLeavesTheSystemAudioAvailableToTheAnalysis) {
  // An output the user switches to, there and steady before (a new null sink renders its first
  // seconds in long blocks, which would be a real gap).
  ASSERT_GE(server_->loadModule("module-null-sink", "sink_name=headset rate=44100 channels=2"), 0);
  server_->keepClocked("headset");
  startMeeting();
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(server_->makeDefault("sink", "headset"));
  ASSERT_TRUE(nextEvent("warn"));  // the rebuild
  awaitSystemAudio();
  EXPECT_EQ(tapSources(), std::vector<std::string>{"headset.monitor"});
  std::this_thread::sleep_for(1500ms);
  const auto [done, wall] = stopSession();
  ASSERT_TRUE(done.contains("activityPath")) << done.dump();
  std::ifstream file(done["activityPath"].get<std::string>());
  const json activity = json::parse(file, nullptr, false);
  ASSERT_TRUE(activity.contains("segments")) << done["activityPath"];

  bool systemSeen = false;
  double unavailableSeconds = 0;
  for (const auto& segment : activity["segments"]) {
    const bool unavailable = segment.value("reason", "") == "system_unavailable";
    if (unavailable && systemSeen) {
      unavailableSeconds +=
          (segment["endFrame"].get<double>() - segment["startFrame"].get<double>()) / 16'000;
    }
    systemSeen = systemSeen || !unavailable;
  }
  RecordProperty("unavailableAfterFirstFrameSeconds", std::to_string(unavailableSeconds));
  EXPECT_TRUE(systemSeen);
  EXPECT_LT(unavailableSeconds, 0.3) << activity["segments"].dump();
  expectQuitCleanly();
}

TEST(RecorderWithoutSoundServer, StartFailsForWantOfAnInputFormat) {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("corvena_e2e_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("PULSE_SERVER", ("unix:" + dir + "/no-server").c_str(), 1);
  ChildProcess recorder(CORVENA_RECORDER_PATH);
  ASSERT_TRUE(recorder.readLine());
  const std::string wav = dir + "/none.wav";
  recorder.write("START mic " + wav + "\n");
  const auto line = recorder.readLine(15s);
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line), json({{"event", "error"},
                                      {"code", "mic_format_invalid"},
                                      {"stage", "mic_input_format"},
                                      {"message", "microphone input device is not ready"},
                                      {"inputSampleRate", 0.0},
                                      {"inputChannels", 0},
                                      {"attemptCount", 2}}));
  EXPECT_FALSE(std::filesystem::exists(wav));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvena
