/*
 * Checks when a snapshot of the default devices counts as complete and as stable, and what is
 * derived from it. The state reads the devices from a simulated audio world and the time from a
 * simulated runtime, so the tests move the clock by exact steps. Generations advance only through
 * the note calls made here, since no observer is attached; changing a device in the world alone
 * leaves them as they are. Snapshots also feed the reported route events and the diagnostic
 * endpoint.
 */
#include "recorder/microphone/device_route_state.h"

#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runtime/sim/sim_runtime.h"
#include "tests/support/collecting_event_sink.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvena::recorder {
namespace {

using namespace std::chrono_literals;
using audio::DefaultDeviceRole;

class DeviceRouteStateTest : public ::testing::Test {
 protected:
  DeviceRouteStateTest() {
    addDevice(1, "usb-mic");
    addDevice(2, "speakers");
    world_->setDefaultDevice(DefaultDeviceRole::input, 1);
    world_->setDefaultDevice(DefaultDeviceRole::output, 2);
    world_->setDefaultDevice(DefaultDeviceRole::systemOutput, 2);
  }
  // A nonzero uidStatus makes the query for this device's UID fail, while the device itself can
  // still be the default.
  void addDevice(audio::DeviceId id, const std::string& uid, int32_t uidStatus = 0) {
    audio::sim::SimDevice device;
    device.id = id;
    device.uid = uid;
    device.uidStatus = uidStatus;
    world_->addDevice(device);
  }

  // Declared first because the world and the route state are built from it.
  runtime::SimRuntime runtime_;
  std::shared_ptr<audio::sim::SimAudioWorld> world_ = audio::sim::SimAudioWorld::create(runtime_);
  RecorderActivityState activity_;
  testing::CollectingEventSink events_;
  RecorderDeviceRouteState state_{runtime_, world_->hardware(), activity_, events_};
};

TEST_F(DeviceRouteStateTest, SameDevicesSeenTwiceHalfASecondApartAreStable) {
  const auto first = state_.snapshot();
  EXPECT_TRUE(first.complete);
  EXPECT_FALSE(first.stable);
  EXPECT_EQ(first.defaultInputUID, "usb-mic");
  EXPECT_EQ(first.defaultOutputUID, "speakers");
  // The limit is 500 ms and inclusive: unstable at 499, stable 1 ms later. The snapshot at 499
  // sees the same devices and so does not restart the wait.
  runtime_.runFor(499ms);
  EXPECT_FALSE(state_.snapshot().stable);
  runtime_.runFor(1ms);
  EXPECT_TRUE(state_.snapshot().stable);
}

TEST_F(DeviceRouteStateTest, EveryChangeRestartsTheObservation) {
  state_.snapshot();
  runtime_.runFor(600ms);
  // The devices stay the same; the new generation alone is enough to lose the 600 ms already
  // observed.
  state_.noteHardwareRouteChange(DefaultDeviceRole::input);
  const auto afterChange = state_.snapshot();
  EXPECT_FALSE(afterChange.stable);
  EXPECT_EQ(afterChange.inputGeneration, 1u);
  EXPECT_EQ(afterChange.outputGeneration, 0u);
  EXPECT_EQ(afterChange.generation, 1u);

  // A configuration change counts for the input, taking it from 1 to 2, and a system output change
  // counts for the output, taking it from 0 to 1.
  state_.noteInputConfigurationChange();
  state_.noteHardwareRouteChange(DefaultDeviceRole::systemOutput);
  EXPECT_EQ(state_.currentInputGeneration(), 2u);
  EXPECT_EQ(state_.currentOutputGeneration(), 1u);
  // Time that passes after a change does not count by itself; the wait starts at the first
  // snapshot that sees the new generation.
  runtime_.runFor(600ms);
  EXPECT_FALSE(state_.snapshot().stable);  // the first snapshot of the new devices
  runtime_.runFor(600ms);
  EXPECT_TRUE(state_.snapshot().stable);

  world_->setDefaultDevice(DefaultDeviceRole::input, 2);  // other devices, same generation
  EXPECT_FALSE(state_.snapshot().stable);
}

TEST_F(DeviceRouteStateTest, AFailedQueryMakesTheSnapshotIncompleteAndNeverStable) {
  world_->setDefaultDeviceQueryStatus(DefaultDeviceRole::output, 561211770);
  // The loop covers more than the 500 ms that would otherwise make the devices stable, so it is
  // the failed query that keeps them unstable.
  for (int i = 0; i < 3; ++i) {
    const auto s = state_.snapshot();
    EXPECT_FALSE(s.complete);
    EXPECT_FALSE(s.stable);
    runtime_.runFor(600ms);
  }
  addDevice(3, "broken", -1);
  // The output query works again, so the failure below can only come from the UID of device 3.
  world_->setDefaultDeviceQueryStatus(DefaultDeviceRole::output, 0);
  world_->setDefaultDevice(DefaultDeviceRole::input, 3);
  EXPECT_EQ(state_.defaultDeviceUID(DefaultDeviceRole::input).complete, false);
  EXPECT_FALSE(state_.snapshot().complete);
}

TEST_F(DeviceRouteStateTest, NoDefaultDeviceIsACompleteAnswer) {
  // Having no device differs from failing to ask: the answer is complete and the UID is empty.
  world_->setDefaultDevice(DefaultDeviceRole::input, audio::kNoDevice);
  const auto uid = state_.defaultDeviceUID(DefaultDeviceRole::input);
  EXPECT_TRUE(uid.complete);
  EXPECT_FALSE(uid.uid);
  EXPECT_TRUE(state_.snapshot().complete);
}

TEST_F(DeviceRouteStateTest, RouteSnapshotsAreReportedOncePerDevicesWhileRecording) {
  state_.snapshot();
  EXPECT_TRUE(events_.events().empty());  // not recording

  activity_.set(true);
  state_.snapshot();
  // Sees the same devices as the snapshot before it and adds nothing, so the count stays at one
  // event for each direction.
  state_.snapshot();
  ASSERT_EQ(events_.events().size(), 2u);
  EXPECT_EQ(events_.events()[0], (Event{{"event", "audioRoute"},
                                        {"route", "capture"},
                                        {"phase", "route_snapshot"},
                                        {"endpointId", "usb-mic"},
                                        {"generation", 0}}));
  EXPECT_EQ(events_.events()[1], (Event{{"event", "audioRoute"},
                                        {"route", "render"},
                                        {"phase", "route_snapshot"},
                                        {"endpointId", "speakers"},
                                        {"generation", 0}}));

  // Losing only the input still reports both directions again, from 2 events to 4, with an empty
  // endpoint for the missing device.
  world_->setDefaultDevice(DefaultDeviceRole::input, audio::kNoDevice);
  state_.snapshot();
  ASSERT_EQ(events_.events().size(), 4u);
  EXPECT_EQ(events_.events()[2]["endpointId"], "");

  // The devices no longer change from here on, so the step from 4 events to 6 comes from the new
  // recording alone.
  activity_.set(false);  // the next recording reports its first snapshot again
  state_.snapshot();
  activity_.set(true);
  state_.snapshot();
  EXPECT_EQ(events_.events().size(), 6u);
}

TEST_F(DeviceRouteStateTest, DiagnosticEndpointNeedsTheSnapshotOfTheSameGeneration) {
  // The first argument selects the direction, true for input, and the second is the generation the
  // caller asks about.
  EXPECT_FALSE(state_.diagnosticEndpoint(true, 0));  // no snapshot yet
  state_.snapshot();
  EXPECT_EQ(state_.diagnosticEndpoint(true, 0), "usb-mic");
  EXPECT_EQ(state_.diagnosticEndpoint(false, 0), "speakers");
  state_.noteHardwareRouteChange(DefaultDeviceRole::input);
  // Generation 1 is current, but the last snapshot was taken at 0, so its UID may not be used for
  // it. The output generation did not move and still answers.
  EXPECT_FALSE(state_.diagnosticEndpoint(true, 1));
  EXPECT_EQ(state_.diagnosticEndpoint(false, 0), "speakers");

  // The system output is still device 2 from the fixture, which is why speakers remains the
  // answer.
  world_->setDefaultDevice(DefaultDeviceRole::output, audio::kNoDevice);
  state_.snapshot();
  EXPECT_EQ(state_.diagnosticEndpoint(false, 0), "speakers");  // the system output stands in
}

}  // namespace
}  // namespace corvena::recorder
