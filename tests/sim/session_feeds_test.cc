// A session's per-source tracks and activity analysis in virtual time: which modes create
// them, how every committed block reaches them, and what stop, cancel and a failed start do
// with them. A fake stands in for the analyzer bridge, whose child process cannot run in
// virtual time.

#include "tests/sim/recorder_scenario.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <tuple>

namespace corvena::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records what the session hands the analysis; runs on the single thread of the simulation.
class FakeActivityFeed final : public recorder::ActivityFeed {
 public:
  struct Block {
    uint64_t startFrame;
    size_t frames;
    bool hadSystemAudio;
    bool systemAvailable;
    bool systemSourceChanged;
  };
  void submit(uint64_t startFrame, std::span<const float> microphone,
              std::optional<std::span<const float>> systemAudio, bool systemAvailable,
              bool systemSourceChanged) override {
    if (closed) return;
    blocks.push_back({startFrame, microphone.size(), systemAudio.has_value(), systemAvailable,
                      systemSourceChanged});
  }
  std::optional<Event> finish(uint64_t durationFrames) override {
    closed = true;
    finishedWith = durationFrames;
    return result;
  }
  void discard() override {
    closed = true;
    discarded = true;
  }

  std::vector<Block> blocks;
  std::optional<uint64_t> finishedWith;
  bool discarded = false;
  bool closed = false;
  std::optional<Event> result;
};

class SessionFeeds : public RecorderScenario {
 protected:
  SessionFeeds() {
    tracks_ = recorder::SourceTrackWriter::pathsFor(path_);
    activityFeed_ = [this](const std::string& path,
                           bool previewOnly) -> std::shared_ptr<recorder::ActivityFeed> {
      feedRequests_.emplace_back(path, previewOnly);
      if (feedDeclines_) return nullptr;
      return feed_;
    };
  }

  Event done() const {
    const auto found = events_.named("done");
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? Event() : found[0].event;
  }
  bool trackFilesExist() const {
    return fs::exists(tracks_.microphone) || fs::exists(tracks_.systemAudio) ||
           fs::exists(tracks_.manifest);
  }

  std::shared_ptr<FakeActivityFeed> feed_ = std::make_shared<FakeActivityFeed>();
  bool feedDeclines_ = false;
  std::vector<std::pair<std::string, bool>> feedRequests_;  // (path, previewOnly)
  recorder::SourceTrackWriter::Paths tracks_;
};

TEST_F(SessionFeeds, DebugModeWritesTracksAlignedWithTheFileAndFeedsEveryBlockToTheAnalysis) {
  addMicrophone();
  activityMode_ = "debug";
  feed_->result = Event{{"activityPath", "/a.activity.json"}, {"activityComplete", false}};
  line("START mic " + path_);
  runFor(3s);
  line("STOP");
  runFor(1s);

  const Event stop = done();
  const uint64_t frames = std::llround(stop["duration"].get<double>() * 16'000);
  EXPECT_EQ(stop["sourceTracks"], (Event{{"microphonePath", tracks_.microphone},
                                         {"systemAudioPath", tracks_.systemAudio},
                                         {"manifestPath", tracks_.manifest},
                                         {"complete", true}}));
  EXPECT_EQ(stop["activityPath"], "/a.activity.json");
  EXPECT_EQ(stop["activityComplete"], false);
  ASSERT_EQ(feedRequests_, (std::vector<std::pair<std::string, bool>>{{path_, false}}));

  // Frame for frame: the microphone track is the file (no system audio is mixed in), the
  // system track is silence of the same length.
  const auto main = samplesOf(path_);
  ASSERT_EQ(main.size(), frames);
  EXPECT_EQ(samplesOf(tracks_.microphone), main);
  EXPECT_EQ(samplesOf(tracks_.systemAudio), std::vector<int16_t>(frames, 0));

  // The analysis saw the same blocks at the same frames, without system audio, and the end.
  uint64_t next = 0;
  for (const auto& block : feed_->blocks) {
    EXPECT_EQ(block.startFrame, next);
    EXPECT_FALSE(block.hadSystemAudio);
    EXPECT_FALSE(block.systemAvailable);
    next += block.frames;
  }
  EXPECT_EQ(next, frames);
  EXPECT_EQ(feed_->finishedWith, frames);
}

TEST_F(SessionFeeds, AStartThatSucceedsOnItsSecondAttemptRecordsOnlyTheNewEnginesAudio) {
  addMicrophone();
  activityMode_ = "debug";
  // The device stalls through the first attempt and comes back while that attempt's engine,
  // replaced for the retry, still runs: its blocks are of an older microphone generation.
  world_->setDelivering(kMic, false);
  world_->after(2'300ms, [](audio::sim::SimAudioWorld& world) { world.setDelivering(kMic, true); });
  line("START mic " + path_);
  runFor(4s);
  line("STOP");
  runFor(1s);

  const auto lines = events_.lifecycle();
  ASSERT_EQ(lines.size(), 2u);
  // Attempt 1: format stable at 200 ms, no frame until 2,200 ms; back-off to 2,700 ms;
  // attempt 2 on a new engine: stable at 2,900 ms, its first buffer at 2,985 ms.
  EXPECT_EQ(lines[0].atMs, 2'985u);
  EXPECT_EQ(lines[0].event["event"], "state");
  EXPECT_EQ(lines[0].event["externalEpoch"], 2);  // the start's engine and the retry's
  const Event& stop = lines[1].event;
  ASSERT_EQ(stop["event"], "done");
  // Only the second engine's buffers, from 2,900 ms to the stop at 4,000 ms: twelve 85 ms
  // buffers less what the resampler holds back, none of the 650 ms the first engine delivered.
  const double duration = stop["duration"].get<double>();
  EXPECT_GT(duration, 0.95);
  EXPECT_LE(duration, 1.024);

  const uint64_t frames = std::llround(duration * 16'000);
  const auto main = samplesOf(path_);
  ASSERT_EQ(main.size(), frames);
  EXPECT_EQ(samplesOf(tracks_.microphone), main);
  uint64_t next = 0;
  for (const auto& block : feed_->blocks) {
    EXPECT_EQ(block.startFrame, next);
    next += block.frames;
  }
  EXPECT_EQ(next, frames);
  EXPECT_TRUE(events_.named("error").empty());
}

TEST_F(SessionFeeds, TheAnalysisKeysJoinDoneAndWinAClash) {
  addMicrophone();
  activityMode_ = "service";
  feed_->result = Event{{"activityPreview", {{"segmentCount", 1}}},
                        {"activityComplete", true},
                        {"path", "from the analysis"}};
  line("START mic " + path_);
  runFor(1s);
  line("STOP");
  runFor(1s);
  const Event stop = done();
  EXPECT_EQ(stop["path"], "from the analysis");
  EXPECT_EQ(stop["activityComplete"], true);
  EXPECT_EQ(stop["activityPreview"]["segmentCount"], 1);
  EXPECT_FALSE(stop.contains("sourceTracks"));
  EXPECT_EQ(feedRequests_, (std::vector<std::pair<std::string, bool>>{{path_, true}}));
  EXPECT_FALSE(trackFilesExist());
}

TEST_F(SessionFeeds, OnlyTheThreeModeWordsStartAnAnalysis) {
  const struct {
    std::string mode;
    bool analysis;
    bool previewOnly;
  } cases[] = {{"", false, false},     {"Debug", false, false}, {"debug ", false, false},
               {"off", false, false},  {"debug", true, false},  {"preview", true, true},
               {"service", true, true}};
  addMicrophone();
  for (const auto& c : cases) {
    activityMode_ = c.mode;
    feedRequests_.clear();
    line("START mic " + path_);
    runFor(1s);
    line("STOP");
    runFor(500ms);
    EXPECT_EQ(feedRequests_.size(), c.analysis ? 1u : 0u) << c.mode;
    if (c.analysis) {
      EXPECT_EQ(feedRequests_[0].second, c.previewOnly) << c.mode;
    }
    EXPECT_EQ(events_.named("done").back().event.contains("sourceTracks"), c.mode == "debug")
        << c.mode;
  }
}

TEST_F(SessionFeeds, AnAnalysisThatCannotStartLeavesTheSessionWithoutIt) {
  addMicrophone();
  activityMode_ = "debug";
  feedDeclines_ = true;
  line("START mic " + path_);
  runFor(1s);
  line("STOP");
  runFor(1s);
  const Event stop = done();
  EXPECT_FALSE(stop.contains("activityComplete"));
  EXPECT_TRUE(stop.contains("sourceTracks"));
  EXPECT_EQ(events_.named("error").size(), 0u);
}

TEST_F(SessionFeeds, CancelDiscardsTheTracksAndTheAnalysis) {
  addMicrophone();
  activityMode_ = "debug";
  line("START mic " + path_);
  runFor(2s);
  ASSERT_TRUE(fs::exists(tracks_.microphone));
  line("CANCEL");
  runFor(500ms);
  EXPECT_TRUE(feed_->discarded);
  EXPECT_FALSE(feed_->finishedWith);
  EXPECT_FALSE(trackFilesExist());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SessionFeeds, AFailedStartDiscardsTheTracksAndTheAnalysis) {
  addMicrophone(audio::sim::kAlways);  // the format never becomes valid
  activityMode_ = "debug";
  line("START mic " + path_);
  runFor(10s);
  ASSERT_EQ(events_.named("error").size(), 1u);
  EXPECT_TRUE(feed_->discarded);
  EXPECT_TRUE(feed_->blocks.empty());
  EXPECT_FALSE(trackFilesExist());
}

// A start abandoned while it waited keeps its file only for a stop that could still report it;
// a second start disposes of it like a failed start, and the second session is unaffected.
TEST_F(SessionFeeds, ASecondStartDisposesOfTheFilesOfTheStartItAbandoned) {
  addMicrophone();
  activityMode_ = "debug";
  std::vector<std::shared_ptr<FakeActivityFeed>> feeds;
  activityFeed_ = [&feeds](const std::string&, bool) -> std::shared_ptr<recorder::ActivityFeed> {
    feeds.push_back(std::make_shared<FakeActivityFeed>());
    return feeds.back();
  };
  const std::string first = (dir_ / "first.wav").string();
  line("START mic " + first);
  runFor(150ms);
  line("START mic " + path_);
  runFor(2s);
  line("STOP");
  runFor(500ms);

  EXPECT_FALSE(fs::exists(first));
  const auto firstTracks = recorder::SourceTrackWriter::pathsFor(first);
  EXPECT_FALSE(fs::exists(firstTracks.microphone) || fs::exists(firstTracks.manifest));
  ASSERT_EQ(feeds.size(), 2u);
  EXPECT_TRUE(feeds[0]->discarded);
  EXPECT_FALSE(feeds[1]->discarded);
  EXPECT_EQ(done()["path"], path_);
  EXPECT_TRUE(fs::exists(tracks_.microphone));
}

TEST_F(SessionFeeds, WithTheMicrophoneOffTheTracksAndTheAnalysisReceiveSilence) {
  addMicrophone();
  activityMode_ = "debug";
  line("START meeting " + path_);
  runFor(1s);
  line("MIC_OFF");
  runFor(1s);
  line("STOP");
  runFor(1s);
  const auto mic = samplesOf(tracks_.microphone);
  const auto main = samplesOf(path_);
  ASSERT_EQ(mic.size(), main.size());
  EXPECT_EQ(mic, main);
  // The last half second is after the toggle: silence in the file and in the track.
  EXPECT_EQ(std::count(mic.end() - 8'000, mic.end(), 0), 8'000);
  EXPECT_LT(std::count(mic.begin() + 4'000, mic.begin() + 8'000, 0), 4'000);
}

// In a meeting every committed frame of the file is the microphone's frame plus the system
// audio's frame of the same index, and the analysis gets both sources with the same indices.
TEST_F(SessionFeeds, InAMeetingTheFileIsTheSumOfBothTracksFrameForFrame) {
  addMicrophone(0, audio::sim::Waveform::tone(440, 0.3));
  audio::sim::SimDevice speakers;
  speakers.id = 2;
  speakers.uid = "sim-speakers";
  speakers.waveform = audio::sim::Waveform::tone(1000, 0.3);
  world_->addDevice(speakers);
  world_->setDefaultDevice(audio::DefaultDeviceRole::output, 2);
  activityMode_ = "debug";
  line("START meeting " + path_);
  runFor(3s);
  line("MIC_OFF");
  runFor(1s);
  line("STOP");
  runFor(1s);

  const auto main = samplesOf(path_);
  const auto mic = samplesOf(tracks_.microphone);
  const auto system = samplesOf(tracks_.systemAudio);
  ASSERT_EQ(mic.size(), main.size());
  ASSERT_EQ(system.size(), main.size());
  for (size_t i = 0; i < main.size(); ++i) {
    ASSERT_NEAR(main[i], int{mic[i]} + system[i], 1) << "frame " << i;  // each rounded on its own
  }
  // The system audio is there from its first frames on, and alone after MIC_OFF.
  const auto loud = [](const std::vector<int16_t>& v, size_t from, size_t to) {
    return std::count_if(v.begin() + from, v.begin() + to,
                         [](int16_t x) { return std::abs(x) > 3'000; });
  };
  EXPECT_EQ(loud(system, 0, feed_->blocks.front().frames), 0);  // written before the attach
  EXPECT_GT(loud(system, 16'000, 48'000), 10'000);
  EXPECT_EQ(loud(mic, main.size() - 8'000, main.size()), 0);
  EXPECT_GT(loud(main, main.size() - 8'000, main.size()), 2'000);

  size_t available = 0;
  for (const auto& block : feed_->blocks) {
    if (block.systemAvailable) {
      EXPECT_TRUE(block.hadSystemAudio);
      ++available;
    }
  }
  EXPECT_GT(available, feed_->blocks.size() / 2);
  EXPECT_FALSE(feed_->blocks.front().systemAvailable);  // before the tap was attached
}

}  // namespace
// Once the tap has delivered, a stall shorter than the mix gate's tolerance is bridged: the
// analysis never sees the system audio unavailable (which would restart its echo canceller); a
// longer one is a loss and is reported as such.
class TapStall : public SessionFeeds, public ::testing::WithParamInterface<int> {};

TEST_P(TapStall, IsBridgedForTheAnalysisOnlyWhenShort) {
  const auto stall = std::chrono::milliseconds(GetParam());
  addMicrophone(0, audio::sim::Waveform::tone(440, 0.3));
  audio::sim::SimDevice speakers;
  speakers.id = 2;
  speakers.uid = "sim-speakers";
  speakers.waveform = audio::sim::Waveform::tone(1000, 0.3);
  world_->addDevice(speakers);
  world_->setDefaultDevice(audio::DefaultDeviceRole::output, 2);
  activityMode_ = "debug";
  line("START meeting " + path_);
  runFor(2s);
  world_->setDelivering(2, false);
  runFor(stall);
  world_->setDelivering(2, true);
  runFor(2s);
  line("STOP");
  runFor(1s);

  const auto firstAvailable = std::find_if(feed_->blocks.begin(), feed_->blocks.end(),
                                           [](const auto& block) { return block.systemAvailable; });
  ASSERT_NE(firstAvailable, feed_->blocks.end());
  const bool unavailableLater =
      std::any_of(firstAvailable, feed_->blocks.end(),
                  [](const auto& block) { return !block.systemAvailable; });
  const bool lost = stall > std::chrono::milliseconds(500);
  EXPECT_EQ(unavailableLater, lost);
  EXPECT_TRUE(feed_->blocks.back().systemAvailable);  // delivering again
}

INSTANTIATE_TEST_SUITE_P(Stalls, TapStall, ::testing::Values(120, 400, 2000));

// The default output moves while the tap delivers: the tap is rebuilt on the new output, and the
// time until its stream delivers is bridged like a short stall. A new output whose tap cannot
// be had in time, or no output left at all, is a loss and reported as such.
struct OutputChange {
  const char* name;
  std::function<void(audio::sim::SimAudioWorld&)> change;
  bool lost;
  bool deliversAtTheEnd;
};
void PrintTo(const OutputChange& change, std::ostream* out) {
  *out << change.name;
}

class TapOutputChange : public SessionFeeds, public ::testing::WithParamInterface<OutputChange> {};

TEST_P(TapOutputChange, IsBridgedForTheAnalysisOnlyWhenTheNewTapDeliversInTime) {
  addMicrophone(0, audio::sim::Waveform::tone(440, 0.3));
  for (const auto& [id, uid, hz] :
       {std::tuple{2u, "sim-speakers", 1000.0}, std::tuple{3u, "sim-headset", 700.0}}) {
    audio::sim::SimDevice output;
    output.id = id;
    output.uid = uid;
    output.waveform = audio::sim::Waveform::tone(hz, 0.3);
    world_->addDevice(output);
  }
  world_->setDefaultDevice(audio::DefaultDeviceRole::output, 2);
  activityMode_ = "debug";
  line("START meeting " + path_);
  runFor(2s);
  GetParam().change(*world_);
  runFor(3s);
  line("STOP");
  runFor(1s);

  if (GetParam().deliversAtTheEnd) {
    EXPECT_GE(world_->systemTaps().size(), 2u);  // rebuilt
  }
  const auto firstAvailable = std::find_if(feed_->blocks.begin(), feed_->blocks.end(),
                                           [](const auto& block) { return block.systemAvailable; });
  ASSERT_NE(firstAvailable, feed_->blocks.end());
  const bool unavailableLater =
      std::any_of(firstAvailable, feed_->blocks.end(),
                  [](const auto& block) { return !block.systemAvailable; });
  EXPECT_EQ(unavailableLater, GetParam().lost);
  EXPECT_EQ(feed_->blocks.back().systemAvailable, GetParam().deliversAtTheEnd);
  // Where the system audio went on from another capture the analysis is told, so that its echo
  // canceller starts over.
  if (!GetParam().lost) {
    EXPECT_TRUE(std::any_of(firstAvailable, feed_->blocks.end(),
                            [](const auto& block) { return block.systemSourceChanged; }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TapOutputChange,
    ::testing::Values(OutputChange{"Switched",
                                   [](auto& world) {
                                     world.setDefaultDevice(audio::DefaultDeviceRole::output, 3);
                                   },
                                   false, true},
                      OutputChange{"SwitchedAndSwitchedBack",
                                   [](auto& world) {
                                     world.setDefaultDevice(audio::DefaultDeviceRole::output, 3);
                                     world.after(std::chrono::nanoseconds(60ms), [](auto& later) {
                                       later.setDefaultDevice(audio::DefaultDeviceRole::output, 2);
                                     });
                                   },
                                   false, true},
                      OutputChange{"SwitchedToAnOutputWhoseTapStartsLate",
                                   [](auto& world) {
                                     world.setSystemTapBuildTime(std::chrono::nanoseconds(800ms),
                                                                 1);
                                     world.setDefaultDevice(audio::DefaultDeviceRole::output, 3);
                                   },
                                   true, true},
                      OutputChange{"SwitchedToAnOutputWhoseTapCannotBeBuilt",
                                   [](auto& world) {
                                     world.failSystemTapStage(audio::SystemTapStage::tapCreate,
                                                              -10);
                                     world.setDefaultDevice(audio::DefaultDeviceRole::output, 3);
                                   },
                                   true, false},
                      OutputChange{"CapturedOutputRemovedWithNoneLeft",
                                   [](auto& world) { world.removeDevice(2); }, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace corvena::testing
