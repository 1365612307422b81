// The recorder binary with activity analysis, on a simulated microphone named by a scenario
// file and with the real analyzer: what a session leaves on disk and reports, and what an
// analyzer killed in the middle of the session still yields.

#include "tests/process/child_process.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace corvena {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads raw bytes, whitespace included; a file that cannot be opened gives an empty string, which
// json::parse then rejects.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The segments cover [0, durationFrames) without a hole or an overlap.
void expectTimelineCovers(const json& segments, uint64_t durationFrames) {
  // Each segment must start exactly where the one before ended: [0, 320) then [320, 48000) covers
  // 48000 frames, while a second start of 319 or 321 fails. An empty list passes only for a
  // duration of 0.
  uint64_t cursor = 0;
  for (const auto& segment : segments) {
    EXPECT_EQ(segment["startFrame"].get<uint64_t>(), cursor);
    cursor = segment["endFrame"].get<uint64_t>();
  }
  EXPECT_EQ(cursor, durationFrames);
}

// Drives one recorder process per record() call, all on the same scenario file and output path,
// and offers the checks the tests share. In debug mode the timeline is read from the activity
// file; in preview mode it is put together from the events.
class ActivityProcess : public ::testing::Test {
 protected:
  ActivityProcess() {
    // One simulated microphone, set as the default input, giving noise from a fixed seed.
    const json scenario = {{"devices",
                            {{{"id", 1},
                              {"uid", "sim-mic"},
                              {"sampleRate", 48000},
                              {"waveform", {{"kind", "noise"}, {"amplitude", 0.3}, {"seed", 7}}}}}},
                           {"defaults", {{"input", 1}}}};
    std::ofstream(dir_ / "scenario.json") << scenario.dump();
    // The name contains a space and goes unquoted into the START line, so the recorder has to take
    // the rest of the line as the path.
    wav_ = (dir_ / "team call.wav").string();
  }

  // An analyzer that leaves its process id behind, so the test can kill it.
  std::string analyzerLeavingItsPid() const {
    // The shell writes its own process id and then execs the analyzer, which keeps that id;
    // without exec the test would kill the shell and leave the analyzer running.
    const auto wrapper = dir_ / "analyzer.sh";
    std::ofstream(wrapper) << "#!/bin/sh\necho $$ > '" << pidFile().string() << "'\nexec '"
                           << CORVENA_ANALYZER_PATH << "' \"$@\"\n";
    // The temporary stream above is closed by now, so the script is complete before it is made
    // executable and run.
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper.string();
  }
  fs::path pidFile() const { return dir_ / "analyzer.pid"; }

  // Records for `recording` (calling `midway` halfway through) and returns the events after
  // "state" up to and including "done", level and route events left out.
  std::vector<json> record(
      const std::string& mode, const std::string& analyzer, std::chrono::milliseconds recording,
      const std::function<void()>& midway = [] {}) {
    ChildProcess recorder(
        CORVENA_RECORDER_PATH, {},
        {"CORVENA_SIM_AUDIO_SCENARIO=" + (dir_ / "scenario.json").string(),
         "CORVENA_SOURCE_ACTIVITY_MODE=" + mode, "CORVENA_ACTIVITY_ANALYZER_PATH=" + analyzer});
    // The ready line has to be taken first, or it would be mistaken for the answer to START.
    EXPECT_TRUE(recorder.readLine());  // ready
    recorder.write("START mic " + wav_ + "\n");
    EXPECT_EQ(nextEvent(recorder)["event"], "state");
    std::this_thread::sleep_for(recording / 2);
    // With a 3 s recording this runs about 1.5 s in, leaving as much again to be recorded after
    // it.
    midway();
    std::this_thread::sleep_for(recording / 2);
    recorder.write("STOP\n");
    std::vector<json> events;
    // Also ends when no event comes, so the result can be empty or lack "done"; callers check its
    // size before they use it.
    while (events.empty() || events.back()["event"] != "done") {
      const json event = nextEvent(recorder);
      if (event.is_null()) break;
      events.push_back(event);
    }
    recorder.write("QUIT\n");
    EXPECT_EQ(recorder.wait(), 0);
    return events;
  }

  // Skips the periodic level, route and health events, whose number depends on timing. Returns
  // null when the output ends or no line comes within readLine's timeout.
  static json nextEvent(ChildProcess& recorder) {
    while (const auto line = recorder.readLine()) {
      json event = json::parse(*line);
      const auto name = event["event"];
      if (name != "audioLevel" && name != "audioRoute" && name != "sourceHealth" &&
          name != "sourceAudioHealth") {
        return event;
      }
    }
    return nullptr;
  }

  // Takes the 44-byte header off and counts 2 bytes a frame: a file of 96,044 bytes holds 48,000
  // frames, which must match a reported duration of 3.0 s at 16 kHz.
  uint64_t framesOf(const json& done) const {
    const uint64_t frames = (fs::file_size(wav_) - 44) / 2;
    EXPECT_EQ(frames, std::llround(done["duration"].get<double>() * 16'000));
    return frames;
  }

  // The batches' segments, in order; every batch comes before "done", numbered from 0.
  static json previewSegments(const std::vector<json>& events) {
    json segments = json::array();
    int64_t batchIndex = 0;
    for (const auto& event : events) {
      if (event["event"] != "activityPreviewBatch") continue;
      // The expected number moves on with each batch, so a lost, repeated or reordered batch fails
      // here.
      EXPECT_EQ(event["batchIndex"], batchIndex++);
      for (const auto& segment : event["segments"]) segments.push_back(segment);
    }
    // Since "done" is last, every batch collected above came before it.
    EXPECT_EQ(events.back()["event"], "done");
    return segments;
  }

  testing::ScratchDirectory scratch_;
  // Initialised from scratch_, which therefore has to be declared first; the constructor then
  // writes into this directory.
  const std::filesystem::path dir_ = scratch_.path();
  std::string wav_;
};

TEST_F(ActivityProcess, DebugSessionLeavesTheFileBothTracksTheManifestAndItsActivity) {
  const auto events = record("debug", CORVENA_ANALYZER_PATH, 3s);
  // Only "done" is left after filtering: debug mode publishes no preview batches.
  ASSERT_EQ(events.size(), 1u);
  const json& done = events[0];
  const uint64_t frames = framesOf(done);

  const auto& tracks = done["sourceTracks"];
  EXPECT_EQ(tracks["complete"], true);
  // Equal file sizes mean equal lengths: the system audio track is as long as the recording even
  // though nothing was captured for it.
  EXPECT_EQ(fs::file_size(tracks["microphonePath"].get<std::string>()), fs::file_size(wav_));
  EXPECT_EQ(fs::file_size(tracks["systemAudioPath"].get<std::string>()), fs::file_size(wav_));
  const auto manifest = json::parse(readText(tracks["manifestPath"].get<std::string>()));
  EXPECT_EQ(manifest["durationFrames"], frames);
  EXPECT_EQ(manifest["droppedFrames"], 0);

  EXPECT_EQ(done["activityPath"], (dir_ / "activity/team call.activity.json").string());
  const auto activity = json::parse(readText(done["activityPath"].get<std::string>()));
  EXPECT_EQ(activity["durationFrames"], frames);
  EXPECT_EQ(activity["analysis"]["droppedFrames"], 0);
  // No system audio is captured: the analysis cannot be complete.
  EXPECT_EQ(activity["analysis"]["partial"], true);
  EXPECT_EQ(done["activityComplete"], false);
  expectTimelineCovers(activity["segments"], frames);
  EXPECT_FALSE(fs::exists(done["activityPath"].get<std::string>() + "l.tmp"));
}

TEST_F(ActivityProcess, PreviewPublishesItsBatchesBeforeDone) {
  const auto events = record("preview", CORVENA_ANALYZER_PATH, 2s);
  // At least one batch besides "done".
  ASSERT_GE(events.size(), 2u);
  const json& done = events.back();
  const uint64_t frames = framesOf(done);
  const json segments = previewSegments(events);
  expectTimelineCovers(segments, frames);
  EXPECT_EQ(done["activityPreview"], (json{{"schemaVersion", 1},
                                           {"sampleRate", 16000},
                                           {"durationFrames", frames},
                                           {"segmentCount", segments.size()}}));
  EXPECT_EQ(done["activityComplete"], false);
  // Preview results travel in events alone: neither source tracks nor an activity directory may
  // appear.
  EXPECT_FALSE(done.contains("sourceTracks"));
  EXPECT_FALSE(fs::exists(dir_ / "activity"));
}

TEST_F(ActivityProcess, AnAnalyzerKilledMidSessionStillYieldsTheWholeTimeline) {
  for (const std::string mode : {"debug", "preview"}) {
    // The second round must not find the first round's process id, or the check below would pass
    // on it and the signal would go to a stale process.
    fs::remove(pidFile());
    const auto events = record(mode, analyzerLeavingItsPid(), 3s, [&] {
      // A failed assertion leaves only this lambda; the recording still runs to its end.
      ASSERT_TRUE(fs::exists(pidFile())) << mode;
      ::kill(std::stoi(readText(pidFile())), SIGKILL);
    });
    ASSERT_FALSE(events.empty()) << mode;
    const json& done = events.back();
    const uint64_t frames = framesOf(done);
    EXPECT_EQ(done["activityComplete"], false) << mode;
    const json segments =
        mode == "debug" ? json::parse(readText(done["activityPath"].get<std::string>()))["segments"]
                        : previewSegments(events);
    // The timeline has to reach the last recorded frame, including the stretch after the analyzer
    // died; the last segment names the interruption as its reason.
    expectTimelineCovers(segments, frames);
    ASSERT_FALSE(segments.empty()) << mode;
    EXPECT_EQ(segments.back()["reason"], "analyzer_interrupted") << mode;
  }
}

TEST_F(ActivityProcess, AnAnalyzerThatCannotRunLeavesTheSessionWithoutAnalysis) {
  // Written without execute permission, so it cannot be started as a program.
  const auto notExecutable = dir_ / "analyzer.txt";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  const auto events = record("debug", notExecutable.string(), 1s);
  ASSERT_EQ(events.size(), 1u);
  // The activity keys are absent rather than false, while the source tracks are still complete.
  EXPECT_FALSE(events[0].contains("activityPath"));
  EXPECT_FALSE(events[0].contains("activityComplete"));
  EXPECT_EQ(events[0]["sourceTracks"]["complete"], true);
}

}  // namespace
}  // namespace corvena
