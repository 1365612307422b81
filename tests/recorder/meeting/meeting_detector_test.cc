/*
 * Runs a meeting detector on a simulated clock, with simulated devices and audio processes, and
 * compares the events it sends, and their times, with the expected ones. A test sets the process
 * list, starts the detector and moves the clock on; the detector samples the list every 2 s, or
 * sooner after certain changes, and its events gather in a sink that each take empties. Scripted
 * cases replay timed changes of the list through the same fixture, and the WeChat tests keep only
 * the lines that decide a call. Some tests call the smaller policy classes directly, passing the
 * times by hand.
 */
#include "recorder/meeting/meeting_detector.h"

#include "platform/audio/sim/sim_audio_world.h"
#include "platform/audio/sim/sim_process_audio.h"
#include "platform/runtime/sim/sim_runtime.h"
#include "tests/support/timed_event_sink.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace corvena::recorder {
namespace {

using namespace std::chrono_literals;
using audio::AudioProcess;
using audio::DefaultDeviceRole;

// The detector's events as "<ms> <json>" lines since the last take, ms counted from the
// detector's start; the route state's own reports, and detection health unless kept, left out.
class DetectorEvents {
 public:
  explicit DetectorEvents(runtime::Runtime& runtime) : sink(runtime) {}
  void keepHealth() { keepHealth_ = true; }
  std::vector<std::string> take() {
    std::set<std::string> leftOut{"audioRoute"};
    if (!keepHealth_) leftOut.insert("meetingDetectionHealth");
    return sink.takeLines(leftOut);
  }
  testing::TimedEventSink sink;

 private:
  bool keepHealth_ = false;
};

// The default device set names the fixture's default input, so a process records from the default
// until a test switches it. The lifetime key follows from the object number, so zoom() set again
// after a gap is the same process, not a new one.
AudioProcess process(uint32_t object, std::string identifier, std::vector<std::string> executables,
                     bool input, bool output, std::set<std::string> devices = {"usb-mic"}) {
  AudioProcess p;
  p.object = object;
  p.runningInput = input;
  p.runningOutput = output;
  p.identifier = identifier;
  p.executablePaths = std::move(executables);
  p.deviceUIDs = std::move(devices);
  p.lifetimeKey = std::to_string(object) + ":1:0";
  return p;
}
AudioProcess zoom(bool input = true, bool output = true) {
  return process(10, "zoom", {"/opt/zoom/zoom"}, input, output);
}
AudioProcess slack(bool input = true, bool output = true) {
  return process(20, "slack", {"/usr/lib/slack/slack"}, input, output);
}
AudioProcess teams(bool input = true, bool output = true) {
  return process(30, "teams-for-linux", {"/opt/teams-for-linux/teams-for-linux"}, input, output);
}
AudioProcess wechat(bool input, bool output) {
  return process(50, "wechat", {"/opt/wechat/wechat"}, input, output);
}
AudioProcess recorderTool() {
  return process(40, "parecord", {"/usr/bin/parecord"}, true, false);
}

class MeetingDetectorTest : public ::testing::Test {
 protected:
  // The member initialisers below have already run here, so the detector exists before the devices
  // do. It begins to sample only when a test calls start().
  MeetingDetectorTest() {
    addDevice(1, "usb-mic");
    addDevice(2, "speakers");
    addDevice(3, "headset-mic");
    world_->setDefaultDevice(DefaultDeviceRole::input, 1);
    world_->setDefaultDevice(DefaultDeviceRole::output, 2);
    world_->setDefaultDevice(DefaultDeviceRole::systemOutput, 2);
  }
  void addDevice(audio::DeviceId id, const std::string& uid) {
    audio::sim::SimDevice device;
    device.id = id;
    device.uid = uid;
    world_->addDevice(device);
  }
  // The sink's origin is set just before the detector starts, so event times count from that
  // moment. Running for 0 ms carries out what is due at once: the first snapshot is taken at 0, of
  // the list set before this call.
  void start() {
    events_.sink.setOrigin();
    detector_->start();
    runtime_.runFor(0ms);
  }
  // Runs until `ms` after the detector started.
  void runUntilMs(uint64_t ms) {
    // The time is absolute, so a test's steps do not add up. It must not lie before the time
    // already reached, since the difference is taken unsigned. Asking for the present time runs
    // just the work due now.
    const uint64_t target = startNanos_ + ms * 1'000'000;
    runtime_.runFor(std::chrono::nanoseconds(target - runtime_.monotonicNanos()));
  }
  void setProcesses(std::vector<AudioProcess> processes) {
    processAudio_.setProcesses(std::move(processes));
  }
  // The user plugs in a headset: the default input changes.
  void switchInputTo(audio::DeviceId device) {
    // The new default is in place before the route state is told of the change. One switch raises
    // the route generation from 0 to 1, which the detector accepts or holds off by its own rules.
    world_->setDefaultDevice(DefaultDeviceRole::input, device);
    routeState_.noteHardwareRouteChange(DefaultDeviceRole::input);
  }

  // The order of the members matters: the later ones are built from the earlier ones, and
  // destruction in reverse takes the detector down before the sink, route state and runtime it was
  // given.
  runtime::SimRuntime runtime_;
  const uint64_t startNanos_ = runtime_.monotonicNanos();
  std::shared_ptr<audio::sim::SimAudioWorld> world_ = audio::sim::SimAudioWorld::create(runtime_);
  audio::sim::SimProcessAudio processAudio_;
  RecorderActivityState activity_;
  DetectorEvents events_{runtime_};
  RecorderDeviceRouteState routeState_{runtime_, world_->hardware(), activity_, events_.sink};
  std::shared_ptr<MeetingDetector> detector_ =
      MeetingDetector::create(runtime_, processAudio_, routeState_, activity_, events_.sink);
};

using Lines = std::vector<std::string>;

// Zoom leaves at 5000 and is missed by the samplings at 6000 and 8000. The second miss starts a
// grace of 3 s, so the end is due at 8000 + 3000 = 11000.
TEST_F(MeetingDetectorTest,
       AMeetingIsAnnouncedOnceAndEndsThreeSecondsAfterTheSecondAbsentSnapshot) {
  setProcesses({zoom()});
  start();
  runUntilMs(5000);
  EXPECT_EQ(events_.take(), (Lines{R"j(0 {"bundles":"zoom","event":"micUsers"})j",
                                   R"j(0 {"app":"Zoom","event":"meeting"})j"}));
  setProcesses({});
  runUntilMs(6000);
  EXPECT_EQ(events_.take(), (Lines{R"j(6000 {"bundles":"(none)","event":"micUsers"})j"}));
  EXPECT_EQ(detector_->status().active, MeetingProvider::zoom);  // one absent snapshot ends nothing
  runUntilMs(8000);
  EXPECT_EQ(detector_->status().phase, PresencePhase::endCandidate);
  // One millisecond before the grace runs out nothing may be sent yet.
  runUntilMs(10999);
  EXPECT_TRUE(events_.take().empty());
  runUntilMs(11000);
  EXPECT_EQ(events_.take(), (Lines{R"j(11000 {"event":"meetingEnd"})j"}));
  const auto status = detector_->status();
  EXPECT_EQ(status.active, std::nullopt);
  EXPECT_EQ(status.phase, PresencePhase::idle);
}

// The sampling at 10000 sees Zoom 1 s before the end is due. The meeting goes on as the same one:
// the microphone users are listed again, but no second meeting line follows.
TEST_F(MeetingDetectorTest, CapturingAgainDuringTheGraceCancelsTheEnd) {
  setProcesses({zoom()});
  start();
  runUntilMs(5000);
  setProcesses({});
  runUntilMs(9000);        // end candidate since 8000, the end due at 11000
  setProcesses({zoom()});  // seen at 10000
  runUntilMs(20000);
  EXPECT_EQ(events_.take(), (Lines{R"j(0 {"bundles":"zoom","event":"micUsers"})j",
                                   R"j(0 {"app":"Zoom","event":"meeting"})j",
                                   R"j(6000 {"bundles":"(none)","event":"micUsers"})j",
                                   R"j(10000 {"bundles":"zoom","event":"micUsers"})j"}));
  EXPECT_EQ(detector_->status().phase, PresencePhase::active);
}

// Zoom still captures in the snapshot at 2000, so the change to Slack waits for neither an absence
// nor a grace.
TEST_F(MeetingDetectorTest, WithoutARecordingANewProviderTakesOverAtOnce) {
  setProcesses({zoom()});
  start();
  setProcesses({zoom(), slack()});
  runUntilMs(2000);
  EXPECT_EQ(events_.take().back(), R"j(2000 {"app":"Slack","event":"meeting"})j");
  EXPECT_EQ(detector_->status().active, MeetingProvider::slack);
}

TEST_F(MeetingDetectorTest,
       WhileRecordingTheActiveMeetingStaysUntilItEndsAndTheNextOneFollowsSilently) {
  // Set before the start, so that the first snapshot already falls within a recording and Zoom is
  // announced as "meetingWhileRecording" instead of "meeting".
  activity_.set(true);
  setProcesses({zoom()});
  start();
  setProcesses({zoom(), slack()});
  runUntilMs(2000);
  EXPECT_EQ(detector_->status().active, MeetingProvider::zoom);
  // Zoom is missed at 4000 and 6000. With Slack there to follow, the second miss ends Zoom's
  // meeting at 6000 without the 3 s grace, and the end line names Zoom because another meeting is
  // now active.
  setProcesses({slack()});
  runUntilMs(6000);
  EXPECT_EQ(events_.take(), (Lines{R"j(0 {"bundles":"zoom","event":"micUsers"})j",
                                   R"j(0 {"app":"Zoom","event":"meetingWhileRecording"})j",
                                   R"j(2000 {"bundles":"slack,zoom","event":"micUsers"})j",
                                   R"j(4000 {"bundles":"slack","event":"micUsers"})j",
                                   R"j(6000 {"app":"Zoom","event":"meetingEnd"})j"}));
  EXPECT_EQ(detector_->status().active, MeetingProvider::slack);
}

// Capture alone admits no Teams meeting at 0, 2000 or 4000; capture with playback does at 6000.
// From then on capture alone is enough to keep it, here for 14 s more.
TEST_F(MeetingDetectorTest, TeamsCountsOnlyWhilePlayingOrAlreadyActive) {
  setProcesses({teams(true, false)});
  start();
  runUntilMs(4000);
  EXPECT_EQ(detector_->status().active, std::nullopt);
  setProcesses({teams(true, true)});
  runUntilMs(6000);
  EXPECT_EQ(events_.take().back(), R"j(6000 {"app":"Microsoft Teams","event":"meeting"})j");
  setProcesses({teams(true, false)});
  runUntilMs(20000);
  EXPECT_EQ(detector_->status().active, MeetingProvider::teams);
}

// Without an identifier the recorder could be the meeting itself, so from 2000 on the snapshots
// are incomplete and Zoom's absence is not counted.
TEST_F(MeetingDetectorTest, IncompleteSnapshotsDoNotCountTowardsAnEndWithinTheBound) {
  setProcesses({zoom()});
  start();
  runUntilMs(1000);
  AudioProcess unreadable = recorderTool();
  unreadable.identifier.reset();
  setProcesses({unreadable});
  runUntilMs(16000);
  EXPECT_EQ(detector_->status().active, MeetingProvider::zoom);
  EXPECT_EQ(detector_->status().phase, PresencePhase::active);
  // A list that cannot be read makes the snapshot incomplete as well. At 26000 the incomplete
  // snapshots have lasted 24 s since 2000, below the 30 s after which they would count as
  // complete.
  processAudio_.setListStatus(-1);
  runUntilMs(26000);
  EXPECT_EQ(detector_->status().active, MeetingProvider::zoom);
  processAudio_.setListStatus(0);
  setProcesses({});
  runUntilMs(28000);  // first complete absent snapshot: the count starts only now
  EXPECT_EQ(detector_->status().phase, PresencePhase::active);
  runUntilMs(30000);
  EXPECT_EQ(detector_->status().phase, PresencePhase::endCandidate);
  runUntilMs(33000);
  EXPECT_EQ(events_.take().back(), R"j(33000 {"event":"meetingEnd"})j");
}

// The grace begun at 4000 would end the meeting at 7000. The failed reading at 6000 takes it back,
// so at 7000 the last line is still the one of 2000.
TEST_F(MeetingDetectorTest, AnUnreadableListDuringTheGraceCancelsIt) {
  setProcesses({zoom()});
  start();
  setProcesses({});
  runUntilMs(4000);
  EXPECT_TRUE(detector_->status().graceScheduled);
  processAudio_.setListStatus(-1);
  runUntilMs(6000);
  EXPECT_EQ(detector_->status().phase, PresencePhase::unknown);
  EXPECT_FALSE(detector_->status().graceScheduled);
  runUntilMs(7000);
  EXPECT_EQ(events_.take().back(), R"j(2000 {"bundles":"(none)","event":"micUsers"})j");
}

// With the route unchanged, the misses at 6000 and 8000 would give an end at 11000. The snapshot
// at 8000 is spent on noticing the new route, so the grace starts at 10000 and the end moves to
// 13000.
TEST_F(MeetingDetectorTest, ARouteChangeWhileAbsentDelaysTheEndByOneSnapshot) {
  setProcesses({zoom()});
  start();
  runUntilMs(5000);
  setProcesses({});
  runUntilMs(6500);  // absent once
  switchInputTo(3);
  runUntilMs(8000);  // absent twice, the route changed: migrating
  EXPECT_EQ(detector_->status().phase, PresencePhase::routeMigrating);
  runUntilMs(10000);  // the route is stable again: the new one is accepted
  EXPECT_EQ(detector_->status().phase, PresencePhase::endCandidate);
  runUntilMs(13000);
  EXPECT_EQ(events_.take().back(), R"j(13000 {"event":"meetingEnd"})j");
}

// The grace begun at 4000 was due at 7000, the moment checked at the end, so a grace still running
// would show there as a lost meeting.
TEST_F(MeetingDetectorTest, ARouteChangeBetweenGraceAndItsEndKeepsTheMeeting) {
  setProcesses({zoom()});
  start();
  setProcesses({});
  runUntilMs(4000);
  EXPECT_EQ(detector_->status().phase, PresencePhase::endCandidate);
  runUntilMs(5000);
  switchInputTo(3);
  runUntilMs(7000);
  // The snapshot at 6000 saw the new route and cancelled the grace; no end yet.
  EXPECT_EQ(detector_->status().phase, PresencePhase::routeMigrating);
  EXPECT_EQ(detector_->status().active, MeetingProvider::zoom);
}

// For Teams a gap after a route change is no end, here from 6000 to 30000. When it returns it
// still records from usb-mic, not from the new default, so the route is accepted by count: the
// snapshots at 32000, 34000 and 36000.
TEST_F(MeetingDetectorTest,
       TeamsAbsentAfterARouteChangeWaitsAndItsNewRouteIsAcceptedAfterThreeSettledSnapshots) {
  setProcesses({teams()});
  start();
  runUntilMs(5000);
  switchInputTo(3);
  setProcesses({});
  runUntilMs(30000);
  auto status = detector_->status();
  EXPECT_EQ(status.phase, PresencePhase::routeMigrating);
  EXPECT_EQ(status.active, MeetingProvider::teams);
  setProcesses({teams()});
  runUntilMs(32000);
  EXPECT_EQ(detector_->status().phase, PresencePhase::routeMigrating);
  runUntilMs(34000);
  EXPECT_EQ(detector_->status().phase, PresencePhase::routeMigrating);
  runUntilMs(36000);
  status = detector_->status();
  EXPECT_EQ(status.phase, PresencePhase::active);
  EXPECT_EQ(status.observedRouteGeneration, 1u);
  // The whole transcript is searched because the final status alone would look the same if the
  // meeting had ended and been announced again.
  for (const auto& line : events_.take())
    EXPECT_EQ(line.find("meetingEnd"), std::string::npos) << line;
}

// The snapshots at 4000 and 6000 still show usb-mic while the default is headset-mic, so
// generation 0 stays the accepted one. At 8000 Zoom records from headset-mic and generation 1 is
// accepted.
TEST_F(MeetingDetectorTest, APresentProviderAcceptsTheNewRouteOnceItRecordsFromTheNewDefault) {
  setProcesses({zoom()});
  start();
  runUntilMs(3000);
  switchInputTo(3);
  runUntilMs(6000);
  EXPECT_EQ(detector_->status().observedRouteGeneration, 0u);  // still on usb-mic
  AudioProcess moved = zoom();
  moved.deviceUIDs = std::set<std::string>{"headset-mic"};
  setProcesses({moved});
  runUntilMs(8000);
  EXPECT_EQ(detector_->status().observedRouteGeneration, 1u);
}

// The regular sampling is not due before 2000, so readings at 700 and at 1200 can come only from
// the route change.
TEST_F(MeetingDetectorTest, ARouteChangeSamplesAtOnceAndHalfASecondLater) {
  start();
  runUntilMs(700);
  const uint64_t before = processAudio_.reads();
  detector_->routeChanged();
  // The clock does not move here: the reading that was just queued must run without any delay.
  runUntilMs(700);
  EXPECT_GT(processAudio_.reads(), before);
  const uint64_t atOnce = processAudio_.reads();
  runUntilMs(1199);
  EXPECT_EQ(processAudio_.reads(), atOnce);
  runUntilMs(1200);
  EXPECT_GT(processAudio_.reads(), atOnce);
}

// Playback without capture would not hold a meeting by itself; here it does because the route
// change at 5000 is still pending.
TEST_F(MeetingDetectorTest,
       SlackPlayingDuringAPendingRouteChangeHoldsTheMeetingForAsLongAsItPlays) {
  setProcesses({slack()});
  start();
  runUntilMs(5000);
  switchInputTo(3);
  setProcesses({slack(false, true)});  // a gap in capture, still playing
  runUntilMs(40000);
  EXPECT_EQ(detector_->status().active, MeetingProvider::slack);
  EXPECT_EQ(detector_->status().phase, PresencePhase::routeMigrating);
  setProcesses({});
  // Slack stops playing after the sampling at 40000. The one at 42000 starts the grace without
  // waiting for a second miss, so the end falls at 42000 + 3000 = 45000.
  runUntilMs(50000);
  EXPECT_EQ(detector_->status().active, std::nullopt);
  EXPECT_EQ(events_.take().back(), R"j(45000 {"event":"meetingEnd"})j");
}

// The two lines are those of the first start; stopping adds no "meetingEnd". The second start
// announces the meeting anew but sends no "micUsers" line, since the users are the same as last
// reported.
TEST_F(MeetingDetectorTest, StopForgetsTheMeetingSilentlyAndStartAnnouncesItAgain) {
  setProcesses({zoom()});
  start();
  detector_->stop();
  runUntilMs(10000);
  EXPECT_EQ(events_.take().size(), 2u);
  EXPECT_FALSE(detector_->status().running);
  detector_->start();
  runUntilMs(10000);
  EXPECT_EQ(events_.take(), (Lines{R"j(10000 {"app":"Zoom","event":"meeting"})j"}));
}

// The process listener outlives a detector that was never stopped, and keeps its queue with
// the end that was due: none of that work may run on the gone detector.
TEST_F(MeetingDetectorTest, NothingRunsOnceTheDetectorIsGone) {
  setProcesses({zoom()});
  start();
  setProcesses({});
  runUntilMs(4000);
  // The test means something only if an end, due at 7000, is waiting when the detector goes.
  ASSERT_TRUE(detector_->status().graceScheduled);
  events_.take();
  detector_.reset();
  // A new capture gives the process listener something to notice as well, besides the end already
  // queued.
  setProcesses({slack()});
  runUntilMs(20000);
  EXPECT_TRUE(events_.take().empty());
}

// Without a meeting, a new capture is sampled 250 ms after it opens: 700 + 250 = 950, well before
// the regular sampling at 2000. The short wait lets captures that open together fall into one
// snapshot.
TEST_F(MeetingDetectorTest, AProcessOpeningTheMicrophoneIsSampledWithinMomentsWhileNoMeeting) {
  start();
  runUntilMs(700);
  setProcesses({zoom()});
  runUntilMs(949);
  EXPECT_TRUE(events_.take().empty());
  runUntilMs(950);
  EXPECT_EQ(events_.take(), (Lines{R"j(950 {"bundles":"zoom","event":"micUsers"})j",
                                   R"j(950 {"app":"Zoom","event":"meeting"})j"}));
  // With a meeting active, a new capture waits for the next sampling.
  runUntilMs(2500);
  // Were the quick sampling still in force, Slack would show at 2750; the line must wait for the
  // regular sampling at 4000.
  setProcesses({zoom(), slack()});
  runUntilMs(3500);
  EXPECT_TRUE(events_.take().empty());
  runUntilMs(4000);
  EXPECT_EQ(events_.take().back(), R"j(4000 {"app":"Slack","event":"meeting"})j");
}

// The list of microphone users is sent when it changes: the samplings from 2000 to 10000 find the
// same recorder and add nothing.
TEST_F(MeetingDetectorTest, ARecorderThatIsNoMeetingApplicationIsListedButNeverAnnounced) {
  setProcesses({recorderTool()});
  start();
  runUntilMs(10000);
  EXPECT_EQ(events_.take(), (Lines{R"j(0 {"bundles":"parecord","event":"micUsers"})j"}));
}

// Scripted worlds and the events they must give, "micUsers" and the meeting events with the
// health reports; each step replaces the process list (or fails reading it) at its time.
struct Step {
  // The time at which the list changes, not the one at which the detector reads it; the expected
  // lines carry the time of the reading. Steps must be in rising order, since the clock cannot go
  // back.
  uint64_t atMs;
  std::vector<AudioProcess> processes;
  int32_t listStatus = 0;
};
struct DetectionCase {
  std::string name;
  std::vector<Step> steps;
  // Lies well past the last expected line, so that an unwanted later event would show up too.
  uint64_t untilMs;
  Lines expected;
};
// GoogleTest finds this function through the argument's namespace and prints the case by its name
// in failure messages; without it the parameter would appear as raw bytes.
void PrintTo(const DetectionCase& c, std::ostream* out) {
  *out << c.name;
}

// A browser the chat application started: a link clicked in Slack.
AudioProcess chromeFromSlack() {
  // The paths run from the process itself to the one that started it, so chrome must stand before
  // slack for the nearest one to be the browser.
  return process(70, "chrome", {"/opt/google/chrome/chrome", "/usr/lib/slack/slack"}, true, true);
}
// A capture whose process cannot be told: its /proc entry unreadable, or a client claiming a
// pid that is not its own.
AudioProcess unidentified() {
  // The empty text given here does not count as unknown, so the identifier is reset. With no
  // executable paths either, nothing is left to name the process by.
  AudioProcess p = process(80, "", {}, true, false);
  p.identifier.reset();
  return p;
}
// The identity can still be read, so "parecord" appears among the microphone users. Not knowing
// whether it plays is enough to make the snapshot incomplete.
AudioProcess unreadableActivity() {
  AudioProcess p = recorderTool();
  p.runningOutput.reset();
  return p;
}
// Fits a Zoom meeting on a stable route, where only the time and the reason differ between cases.
// The keys stand in alphabetical order because whole lines are compared as text.
std::string heldBack(uint64_t atMs, const std::string& reason) {
  return std::to_string(atMs) +
         R"j( {"complete":false,"event":"meetingDetectionHealth","evidenceSpanMs":0,"inputActive":false,"outputActive":false,"provider":"zoom","reason":")j" +
         reason + R"j(","routeStable":true,"sampleIntervalMs":2000,"stage":"unknown"})j";
}

class DetectionTable : public MeetingDetectorTest,
                       public ::testing::WithParamInterface<DetectionCase> {
 protected:
  DetectionTable() { events_.keepHealth(); }
  // All but WeChat's own reports, which follow its processes.
  Lines transcript() {
    Lines kept;
    for (const std::string& line : events_.take()) {
      if (line.find(R"j("provider":"wechat")j") == std::string::npos) kept.push_back(line);
    }
    return kept;
  }
};

TEST_P(DetectionTable, GivesTheEvents) {
  const DetectionCase& c = GetParam();
  // The detector starts on an empty list, before the first step. A step at 0 is therefore a
  // capture that opens after the first snapshot, which is why Zoom set at 0 is reported at 250 and
  // not at 0.
  start();
  for (const Step& step : c.steps) {
    runUntilMs(step.atMs);
    // Status and list change with no time run between them, so no snapshot can see one without the
    // other.
    processAudio_.setListStatus(step.listStatus);
    setProcesses(step.processes);
  }
  runUntilMs(c.untilMs);
  EXPECT_EQ(transcript(), c.expected);
}

// Times in the lines follow from three spans. A capture opened at 700 is read at 950; others
// opened by then, at 740 or 900, share that snapshot and do not push it back. Likewise 1900 gives
// 2150. An unidentified capture first seen at 6000 holds the end until 36000; the snapshots at
// 36000 and 38000 then count as two misses, and 3 s of grace give 41000. With the provider gone at
// 20000 the same sum gives 50000, 52000 and 55000.
INSTANTIATE_TEST_SUITE_P(
    Detection, DetectionTable,
    ::testing::Values(
        // The nearest process of the chain with an identity names the meeting.
        DetectionCase{"ABrowserStartedByAChatApplicationIsTheBrowser",
                      {{700, {chromeFromSlack()}}},
                      5000,
                      {R"j(950 {"bundles":"chrome","event":"micUsers"})j",
                       R"j(950 {"app":"Google Chrome","event":"meeting"})j"}},
        // Starts of one moment share one snapshot: the preferred provider, announced once.
        DetectionCase{"ZoomThenSlackTogetherAreOneMeetingOfSlack",
                      {{700, {zoom()}}, {740, {zoom(), slack()}}},
                      5000,
                      {R"j(950 {"bundles":"slack,zoom","event":"micUsers"})j",
                       R"j(950 {"app":"Slack","event":"meeting"})j"}},
        DetectionCase{"SlackThenZoomTogetherAreOneMeetingOfSlack",
                      {{700, {slack()}}, {900, {slack(), zoom()}}},
                      5000,
                      {R"j(950 {"bundles":"slack,zoom","event":"micUsers"})j",
                       R"j(950 {"app":"Slack","event":"meeting"})j"}},
        // The sampling due at 2000 would split the moment; the start's own sampling covers it.
        DetectionCase{"StartsAroundADueSamplingShareOneSnapshot",
                      {{1900, {zoom()}}, {2050, {zoom(), slack()}}},
                      5000,
                      {R"j(2150 {"bundles":"slack,zoom","event":"micUsers"})j",
                       R"j(2150 {"app":"Slack","event":"meeting"})j"}},
        // Starts further apart than the settle are two moments: the later one takes over.
        DetectionCase{"StartsASecondApartAreTwoMeetings",
                      {{300, {zoom()}}, {1300, {zoom(), slack()}}},
                      3000,
                      {R"j(550 {"bundles":"zoom","event":"micUsers"})j",
                       R"j(550 {"app":"Zoom","event":"meeting"})j",
                       R"j(2000 {"bundles":"slack,zoom","event":"micUsers"})j",
                       R"j(2000 {"app":"Slack","event":"meeting"})j"}},
        // An unidentifiable capture holds the end back: said once, and for 30 s at most.
        DetectionCase{
            "AnUnidentifiedCaptureHoldsTheEndForThirtySecondsAndSaysSoOnce",
            {{0, {zoom()}}, {5000, {unidentified()}}},
            60000,
            {R"j(250 {"bundles":"zoom","event":"micUsers"})j",
             R"j(250 {"app":"Zoom","event":"meeting"})j",
             R"j(6000 {"bundles":"(none)","event":"micUsers"})j",
             heldBack(6000, "identity_unavailable"), R"j(41000 {"event":"meetingEnd"})j"}},
        DetectionCase{
            "AnUnreadableListIsSaidAsSuch",
            {{0, {zoom()}}, {5000, {}, -1}},
            60000,
            {R"j(250 {"bundles":"zoom","event":"micUsers"})j",
             R"j(250 {"app":"Zoom","event":"meeting"})j",
             R"j(6000 {"bundles":"(none)","event":"micUsers"})j",
             heldBack(6000, "process_list_unavailable"), R"j(41000 {"event":"meetingEnd"})j"}},
        DetectionCase{
            "AnUnreadableActivityIsSaidAsSuch",
            {{0, {zoom()}}, {5000, {unreadableActivity()}}},
            60000,
            {R"j(250 {"bundles":"zoom","event":"micUsers"})j",
             R"j(250 {"app":"Zoom","event":"meeting"})j",
             R"j(6000 {"bundles":"parecord","event":"micUsers"})j",
             heldBack(6000, "activity_unavailable"), R"j(41000 {"event":"meetingEnd"})j"}},
        // While the provider is seen nothing is held back and nothing said; the bound runs from
        // when it leaves.
        DetectionCase{
            "TheBoundRunsFromWhenTheProviderLeaves",
            {{0, {zoom(), unidentified()}}, {19500, {unidentified()}}},
            60000,
            {R"j(250 {"bundles":"zoom","event":"micUsers"})j",
             R"j(250 {"app":"Zoom","event":"meeting"})j",
             R"j(20000 {"bundles":"(none)","event":"micUsers"})j",
             heldBack(20000, "identity_unavailable"), R"j(55000 {"event":"meetingEnd"})j"}},
        // The provider back within the bound: the meeting goes on, and a complete snapshot
        // closes the run, so the next one is said again.
        DetectionCase{
            "AProviderBackWithinTheBoundKeepsItsMeeting",
            {{0, {zoom()}}, {5000, {unidentified()}}, {19500, {zoom()}}, {29500, {unidentified()}}},
            40000,
            {R"j(250 {"bundles":"zoom","event":"micUsers"})j",
             R"j(250 {"app":"Zoom","event":"meeting"})j",
             R"j(6000 {"bundles":"(none)","event":"micUsers"})j",
             heldBack(6000, "identity_unavailable"),
             R"j(20000 {"bundles":"zoom","event":"micUsers"})j",
             R"j(30000 {"bundles":"(none)","event":"micUsers"})j",
             heldBack(30000, "identity_unavailable")}}),
    [](const ::testing::TestParamInfo<DetectionCase>& info) { return info.param.name; });

// Changes that leave who records and plays as it was (a volume dragged, a level meter) reach the
// detector as nothing, so they cost no reading beyond the 2 s sampling.
TEST_F(MeetingDetectorTest, AVolumeChangeStormCostsNoReadingBeyondTheSampling) {
  AudioProcess notes = recorderTool();
  setProcesses({notes});
  start();
  runUntilMs(1000);
  // Both counts span 10 s with five samplings, at 2000 to 10000 and at 12000 to 20000. Comparing
  // them avoids fixing how many reads one sampling takes.
  const uint64_t idleFrom = processAudio_.reads();
  runUntilMs(11000);
  const uint64_t idle = processAudio_.reads() - idleFrom;
  const uint64_t stormFrom = processAudio_.reads();
  for (int i = 0; i < 257; ++i) {
    // Spreads 257 changes over 10 s, about 39 ms apart and so closer than the 250 ms settle. No
    // meeting is active, so a change taken for a new capture would bring quick samplings and raise
    // the count.
    runUntilMs(11000 + i * 10000 / 257);
    notes.deviceUIDs = std::set<std::string>{i % 2 == 0 ? "usb-mic" : "headset-mic"};
    setProcesses({notes});
  }
  runUntilMs(21000);
  EXPECT_EQ(processAudio_.reads() - stormFrom, idle);
}

// The system audio of a Safari meeting moved to another device: Safari's gap is a migration
// for 5 s, then an end like any other.
TEST_F(MeetingDetectorTest, SafariAbsentAfterItsSystemAudioMigratedWaitsOutTheWindow) {
  // Safari is known here by its identifier alone, since the list of executables is empty.
  setProcesses({process(90, "com.apple.Safari", {}, true, true)});
  start();
  runUntilMs(5000);
  setProcesses({});  // absent at 6000
  runUntilMs(7000);
  // Opens a window of 5 s, from 7000 to 12000. The misses at 8000 and 10000 fall inside it and
  // start no grace; the one at 12000 does, and the end comes at 15000.
  detector_->noteSystemAudioMigration();
  runUntilMs(7000);
  EXPECT_EQ(detector_->status().phase, PresencePhase::routeMigrating);
  runUntilMs(10000);  // absent at 8000 and 10000, inside the window
  EXPECT_EQ(detector_->status().phase, PresencePhase::routeMigrating);
  EXPECT_FALSE(detector_->status().graceScheduled);
  runUntilMs(12000);  // the window closed: the normal end
  EXPECT_EQ(detector_->status().phase, PresencePhase::endCandidate);
  runUntilMs(15000);
  EXPECT_EQ(events_.take().back(), R"j(15000 {"event":"meetingEnd"})j");
}

// The grace started at 4000 and is due at 7000. For Zoom the note must neither cancel nor delay
// it.
TEST_F(MeetingDetectorTest, ASystemAudioMigrationConcernsOnlySafari) {
  setProcesses({zoom()});
  start();
  setProcesses({});
  runUntilMs(4000);
  EXPECT_EQ(detector_->status().phase, PresencePhase::endCandidate);
  detector_->noteSystemAudioMigration();
  runUntilMs(7000);
  EXPECT_EQ(events_.take().back(), R"j(7000 {"event":"meetingEnd"})j");
}

// The arguments say whether the snapshot is complete, whether the provider is missing from it, and
// the time in nanoseconds. The clock starts at 10 s: at 39 s, 29 s have passed and the snapshot is
// still held back; at 40 s the bound of 30 s is reached and it counts.
TEST(IncompleteSnapshotHold, CountsAfterTheBoundAndReportsOncePerRun) {
  constexpr uint64_t s = 1'000'000'000;
  IncompleteSnapshotHold hold;
  EXPECT_TRUE(hold.observe(true, true, 0).countsAsComplete);
  auto verdict = hold.observe(false, true, 10 * s);
  EXPECT_FALSE(verdict.countsAsComplete);
  EXPECT_TRUE(verdict.report);
  verdict = hold.observe(false, true, 39 * s);
  EXPECT_FALSE(verdict.countsAsComplete);
  EXPECT_FALSE(verdict.report);
  EXPECT_TRUE(hold.observe(false, true, 40 * s).countsAsComplete);
  // Seen again: the clock stops, the run (and its one report) goes on.
  EXPECT_FALSE(hold.observe(false, false, 41 * s).countsAsComplete);
  // The clock starts anew at 42 s. Counted from the old start at 10 s, 32 s would have passed and
  // this snapshot would wrongly count as complete.
  verdict = hold.observe(false, true, 42 * s);
  EXPECT_FALSE(verdict.countsAsComplete);
  EXPECT_FALSE(verdict.report);
  // A complete snapshot ends the run.
  hold.observe(true, true, 43 * s);
  EXPECT_TRUE(hold.observe(false, true, 44 * s).report);
}

// A file name with a dot gives two names, first without its last part and then whole; "bash" has
// no dot and gives one. The whole name is needed for DingTalk, whose last part would otherwise be
// lost as an extension. Folders such as "7.1" give no name.
TEST(MeetingProcessIdentity, ExecutablesCountWithoutTheirExtensionAndWhole) {
  AudioProcess dingTalk = process(
      60, "com.alibabainc.dingtalk",
      {"/opt/apps/com.alibabainc.dingtalk/files/7.1/com.alibabainc.dingtalk", "/usr/bin/bash"},
      true, false);
  const auto identity = MeetingPresence::processIdentity(dingTalk);
  EXPECT_EQ(identity.executableNames,
            (std::vector<std::string>{"com.alibabainc", "com.alibabainc.dingtalk", "bash"}));
  EXPECT_EQ(MeetingProviderResolver().resolve(identity), MeetingProvider::dingTalk);
  const auto bundled = MeetingPresence::processIdentity(
      process(61, "x", {"/Applications/zoom.us.app/Contents/MacOS/zoom.us"}, true, false));
  EXPECT_EQ(bundled.executableNames, (std::vector<std::string>{"zoom", "zoom.us"}));
}

// The WeChat call rules, with its health reports: only the decisive lines are compared.
class WeChatDetectionTest : public MeetingDetectorTest {
 protected:
  WeChatDetectionTest() { events_.keepHealth(); }
  // Health lines pass only at the stages "confirmed" and "ended". The steps between them would tie
  // each test to the exact course of the evidence.
  Lines decisive() {
    Lines kept;
    for (const std::string& line : events_.take()) {
      if (line.find(R"j("event":"micUsers")j") != std::string::npos) continue;
      if (line.find("meetingDetectionHealth") != std::string::npos &&
          line.find(R"j("stage":"confirmed")j") == std::string::npos &&
          line.find(R"j("stage":"ended")j") == std::string::npos) {
        continue;
      }
      kept.push_back(line);
    }
    return kept;
  }
};

// Capture without playback, here for 19.5 s, never becomes a call, however far it exceeds the 2 s
// that capture with playback needs.
TEST_F(WeChatDetectionTest, AVoiceMessageIsNoCall) {
  start();
  runUntilMs(500);
  setProcesses({wechat(true, false)});
  runUntilMs(20000);
  EXPECT_TRUE(decisive().empty());
  EXPECT_EQ(detector_->status().active, std::nullopt);
}

// The change at 500 is read at 501, and 2000 ms of capture with playback confirm the call at 2501.
// The silence set at 5000 is first read at 5001 and ends the call at 8001, with no further grace
// added. The announcement comes before its health line, the end after it.
TEST_F(WeChatDetectionTest,
       TwoSecondsOfDuplexMakeACallThatEndsAfterThreeSilentSecondsOnAStableRoute) {
  start();
  runUntilMs(500);
  setProcesses({wechat(true, true)});
  runUntilMs(5000);
  EXPECT_EQ(
      decisive(),
      (Lines{
          R"j(2501 {"app":"WeChat","event":"meeting"})j",
          R"j(2501 {"event":"meetingDetectionHealth","evidenceSpanMs":2000,"provider":"wechat","sampleIntervalMs":250,"stage":"confirmed"})j"}));
  setProcesses({wechat(false, false)});  // read at once (5001): the change wakes a fast read
  runUntilMs(20000);
  EXPECT_EQ(
      decisive(),
      (Lines{
          R"j(8001 {"complete":true,"event":"meetingDetectionHealth","evidenceSpanMs":3000,"inputActive":false,"outputActive":false,"provider":"wechat","reason":"silent","routeStable":true,"sampleIntervalMs":250,"stage":"ended"})j",
          R"j(8001 {"app":"WeChat","event":"meetingEnd"})j"}));
  EXPECT_EQ(detector_->status().active, std::nullopt);
}

TEST_F(WeChatDetectionTest, ARouteChangeDuringTheSilenceRestartsIt) {
  start();
  runUntilMs(500);
  setProcesses({wechat(true, true)});
  runUntilMs(5000);
  // Empties the sink of the lines that announced the call, so that the later checks see only what
  // the silence brings.
  decisive();
  setProcesses({wechat(false, false)});
  runUntilMs(7000);
  // The silence read at 5001 would end the call at 8001. The new route starts it over, so the call
  // is still active at 9000 and cannot end before 7000 + 3000 = 10000.
  switchInputTo(3);
  runUntilMs(9000);
  EXPECT_TRUE(decisive().empty());
  EXPECT_EQ(detector_->status().active, MeetingProvider::wechat);
  runUntilMs(30000);
  const Lines lines = decisive();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"j({"app":"WeChat","event":"meetingEnd"})j"), std::string::npos);
  // A line opens with its time in milliseconds, and stoi stops reading at the space after it.
  EXPECT_GE(std::stoi(lines[1]), 10000);
}

// Capture and playback together are needed to admit a call; once it is admitted, playback alone
// keeps it, here for 25 s, far beyond the 3 s of silence that would end it.
TEST_F(WeChatDetectionTest, AnAdmittedCallKeepsGoingOnItsOutputAlone) {
  start();
  runUntilMs(500);
  setProcesses({wechat(true, true)});
  runUntilMs(5000);
  setProcesses({wechat(false, true)});
  runUntilMs(30000);
  EXPECT_EQ(detector_->status().active, MeetingProvider::wechat);
}

// From 1000 to 4001 is 3001 ms, one more than the gap allowed, so the first second of evidence is
// dropped. Counted from 4001, 6000 gives 1999 ms and 6001 gives the 2000 ms needed.
TEST(WeChatMeetingPolicy, ObservationsMoreThanThreeSecondsApartRestartTheDuplexTime) {
  WeChatMeetingPolicy policy;
  const std::vector<WeChatObservation::Process> duplex{{"7:1:0", true, true}};
  EXPECT_FALSE(policy.observe(true, duplex, 1000).present);
  EXPECT_FALSE(policy.observe(true, duplex, 4001).present);  // a gap: starts again at 4001
  EXPECT_FALSE(policy.observe(true, duplex, 6000).present);
  EXPECT_TRUE(policy.observe(true, duplex, 6001).present);
}

// The policy follows 32 processes at most; the one beyond that is not tracked, and the observation
// counts as incomplete although the caller passed it as complete.
TEST(WeChatMeetingPolicy, AThirtyThirdProcessMakesTheObservationIncompleteAndFreezesAdmission) {
  WeChatMeetingPolicy policy;
  std::vector<WeChatObservation::Process> many;
  for (int i = 0; i < 33; ++i) many.push_back({std::to_string(i) + ":1:0", true, true});
  const auto first = policy.observe(true, many, 1000);
  EXPECT_FALSE(first.complete);
  EXPECT_EQ(policy.states().size(), 32u);
  // The 2500 ms since the first observation exceed the 2000 ms needed and stay within the 3000 ms
  // gap, so only the incompleteness can keep the call from being admitted.
  const auto later = policy.observe(true, many, 3500);
  EXPECT_FALSE(later.present);  // nothing is admitted on incomplete evidence
  EXPECT_FALSE(later.complete);
}

// A candidate seen at 1000 is due at 3000, and the delay is the time left, held between 1 and 250:
// 2000 ms left become 250, at 2900 it is 100, and at 3500, already overdue, it is 1. Without a
// candidate there is no delay to give.
TEST(WeChatMeetingPolicy, NextCandidateDelayIsBetweenOneAnd250Ms) {
  WeChatMeetingPolicy policy;
  EXPECT_EQ(policy.nextCandidateDelayMs(0), std::nullopt);
  policy.observe(true, {{"7:1:0", true, true}}, 1000);
  EXPECT_EQ(policy.nextCandidateDelayMs(1000), 250);
  EXPECT_EQ(policy.nextCandidateDelayMs(2900), 100);
  EXPECT_EQ(policy.nextCandidateDelayMs(3500), 1);
}

// The last two arguments are the time of the observation and the present time. The first
// observation is fresh and starts the evidence; the second is 1001 ms old, so it does not extend
// the silence but drops what had gathered.
TEST(WeChatEndEvidence, AStaleObservationClearsTheEvidence) {
  WeChatEndEvidence evidence;
  EXPECT_FALSE(evidence.observe(false, true, true, 1, 1000, 1000));
  EXPECT_TRUE(evidence.pending());
  EXPECT_FALSE(evidence.observe(false, true, true, 1, 2000, 3001));
  EXPECT_FALSE(evidence.pending());
}

}  // namespace
}  // namespace corvena::recorder
