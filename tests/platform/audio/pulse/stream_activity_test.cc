// Which re-reads of a stream list after a server event are news: a capture that starts running
// is a start, a stream that stops running or ends, or a playback that starts, is another change,
// and everything else (volumes, moves, meters, our own streams) is nothing.

#include "platform/audio/pulse/stream_activity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvena::audio::pulse {
namespace {

using Change = std::optional<ProcessAudioChange>;
// capture() gives stream n the client n + 100, so capture(1) belongs to client 101 and no stream
// in the table matches this id by accident; ours() sets it on purpose.
constexpr uint32_t kOurClient = 9;

// The direction is left at its default, which the table relies on being capture. The rate of 48
// kHz keeps the stream clear of the shape that meter() builds.
StreamDescription capture(uint32_t index, bool corked = false, uint32_t device = 1) {
  StreamDescription stream;
  stream.index = index;
  stream.client = index + 100;
  stream.device = device;
  stream.corked = corked;
  stream.sampleRate = 48000;
  stream.channels = 1;
  return stream;
}
StreamDescription playback(uint32_t index, bool corked = false) {
  StreamDescription stream = capture(index, corked);
  stream.direction = StreamDirection::playback;
  return stream;
}
// Float samples at 25 Hz, with the single channel inherited from capture().
StreamDescription meter(uint32_t index) {
  StreamDescription stream = capture(index);
  stream.float32 = true;
  stream.sampleRate = 25;
  return stream;
}
StreamDescription ours(uint32_t index) {
  StreamDescription stream = capture(index);
  stream.client = kOurClient;
  return stream;
}

struct ActivityCase {
  std::string name;
  std::vector<StreamDescription> before;
  std::vector<StreamDescription> after;
  Change expected;
};
void PrintTo(const ActivityCase& c, std::ostream* out) {
  *out << c.name;
}

class StreamActivityTable : public ::testing::TestWithParam<ActivityCase> {};

// prime() sets the list that the first update() is judged against. The second update() gets the
// same list again and must return nullopt, which holds only if the first one kept its list as the
// new point of comparison.
TEST_P(StreamActivityTable, TellsTheChange) {
  const OwnStreams own{kOurClient, 4242};
  StreamActivityTracker tracker;
  tracker.prime(GetParam().before, own);
  EXPECT_EQ(tracker.update(GetParam().after, own), GetParam().expected);
  EXPECT_EQ(tracker.update(GetParam().after, own), std::nullopt);  // read again: nothing new
}

// In the start-and-end case stream 1 vanishes while stream 2 appears, so one read holds both kinds
// of change and the single result has to be the start. In the move case index 1 stays while its
// device goes from 1 to 7, which must not look like one stream ending and another starting. A
// corked stream counts as not running, so its appearance and its end are both silent.
INSTANTIATE_TEST_SUITE_P(
    Changes, StreamActivityTable,
    ::testing::Values(
        ActivityCase{"ANewCaptureStarts", {}, {capture(1)}, ProcessAudioChange::captureStarted},
        ActivityCase{"AnUncorkedCaptureStarts",
                     {capture(1, true)},
                     {capture(1)},
                     ProcessAudioChange::captureStarted},
        ActivityCase{"ANewCaptureBesideARunningOneStarts",
                     {capture(1)},
                     {capture(1), capture(2)},
                     ProcessAudioChange::captureStarted},
        ActivityCase{"AStartOutweighsAnEndOfTheSameRead",
                     {capture(1)},
                     {capture(2)},
                     ProcessAudioChange::captureStarted},
        ActivityCase{"AVolumeOrAMoveIsNothing", {capture(1)}, {capture(1, false, 7)}, std::nullopt},
        ActivityCase{"ANewCorkedCaptureIsNothing", {}, {capture(1, true)}, std::nullopt},
        ActivityCase{"ALevelMeterIsNothing", {}, {meter(1)}, std::nullopt},
        ActivityCase{"OurOwnCaptureIsNothing", {}, {ours(1)}, std::nullopt},
        ActivityCase{"AnEndedCorkedCaptureIsNothing", {capture(1, true)}, {}, std::nullopt},
        ActivityCase{"ACorkedCaptureIsAnotherChange",
                     {capture(1)},
                     {capture(1, true)},
                     ProcessAudioChange::other},
        ActivityCase{"AnEndedCaptureIsAnotherChange", {capture(1)}, {}, ProcessAudioChange::other},
        ActivityCase{"ANewPlaybackIsAnotherChange", {}, {playback(1)}, ProcessAudioChange::other}),
    [](const ::testing::TestParamInfo<ActivityCase>& info) { return info.param.name; });

// Without prime() the tracker compares with an empty past, so a capture that was already running
// is reported as a start.
TEST(StreamActivityTracker, BeforeAnyReadEveryRunningCaptureIsNew) {
  StreamActivityTracker tracker;
  EXPECT_EQ(tracker.update({capture(1)}, OwnStreams{}), ProcessAudioChange::captureStarted);
}

}  // namespace
}  // namespace corvena::audio::pulse
