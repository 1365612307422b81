/*
 * Checks that a change of a default device reaches the route state and the route callback, but
 * only once the observer has been started. A simulated audio world with three devices makes the
 * changes, and the simulated runtime has to run before their effects are checked. The observer
 * then advances a generation in the shared state and passes the selector to the callback.
 */
#include "recorder/microphone/audio_route_observer.h"

#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runtime/sim/sim_runtime.h"
#include "tests/support/collecting_event_sink.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvena::recorder {
namespace {

using namespace std::chrono_literals;
using audio::DefaultDeviceRole;

class AudioRouteObserverTest : public ::testing::Test {
 protected:
  AudioRouteObserverTest() {
    for (audio::DeviceId id : {1u, 2u, 3u}) {
      audio::sim::SimDevice device;
      device.id = id;
      device.uid = "device-" + std::to_string(id);
      world_->addDevice(device);
    }
    observer_->setOnRouteChange([this](uint32_t selector) { selectors_.push_back(selector); });
  }

  // The order of the members matters: each initializer below uses members declared above it.
  runtime::SimRuntime runtime_;
  std::shared_ptr<audio::sim::SimAudioWorld> world_ = audio::sim::SimAudioWorld::create(runtime_);
  RecorderActivityState activity_;
  testing::CollectingEventSink events_;
  RecorderDeviceRouteState state_{runtime_, world_->hardware(), activity_, events_};
  std::shared_ptr<AudioRouteObserver> observer_ =
      AudioRouteObserver::create(runtime_, world_->hardware(), state_);
  std::vector<uint32_t> selectors_;
};

TEST_F(AudioRouteObserverTest, BeforeStartNoChangeIsNoted) {
  world_->setDefaultDevice(DefaultDeviceRole::output, 2);
  // Gives a wrongly registered listener the chance to fire; without this run the empty list would
  // prove little.
  runtime_.runUntilIdle(1s);
  EXPECT_TRUE(selectors_.empty());
  EXPECT_EQ(state_.currentOutputGeneration(), 0u);
}

TEST_F(AudioRouteObserverTest, EachDefaultChangeAdvancesItsGenerationAndIsForwardedOnce) {
  observer_->start();
  // A second registration would show up below as six selectors instead of three.
  observer_->start();  // registers nothing more
  world_->setDefaultDevice(DefaultDeviceRole::input, 1);
  world_->setDefaultDevice(DefaultDeviceRole::output, 2);
  world_->setDefaultDevice(DefaultDeviceRole::systemOutput, 3);
  runtime_.runUntilIdle(1s);
  EXPECT_EQ(selectors_, (std::vector<uint32_t>{kDefaultInputSelector, kDefaultOutputSelector,
                                               kDefaultSystemOutputSelector}));
  EXPECT_EQ(state_.currentInputGeneration(), 1u);
  // Output and system output share one generation, so their two changes give 2.
  EXPECT_EQ(state_.currentOutputGeneration(), 2u);
  EXPECT_TRUE(isOutputRouteSelector(kDefaultSystemOutputSelector));
  EXPECT_FALSE(isOutputRouteSelector(kDefaultInputSelector));
}

}  // namespace
}  // namespace corvena::recorder
