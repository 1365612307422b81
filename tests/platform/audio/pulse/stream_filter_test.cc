/*
 * Checks how a single stream description is classified as microphone or speaker use, or as one of
 * the reasons to ignore it. Each table row starts from the same ordinary voice capture and changes
 * only what the row is about, so the verdict can be traced to that change. The row is then
 * classified together with a flag telling whether its device is a monitor and with the ids of our
 * own client and process. Several rows meet two conditions at once and so fix which verdict wins.
 */
#include "platform/audio/pulse/stream_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace corvena::audio::pulse {
namespace {

// Both ids differ from the client 3 and pid 1000 of voiceCapture(), so a row is ours only when it
// sets one of them itself.
constexpr uint32_t kOurClient = 7;
constexpr int64_t kOurPid = 4242;

// A voice capture as a meeting application opens it: 48 kHz, float, client 3, pid 1000.
StreamDescription voiceCapture() {
  StreamDescription stream;
  stream.direction = StreamDirection::capture;
  stream.index = 11;
  stream.client = 3;
  stream.device = 1;
  stream.float32 = true;
  stream.sampleRate = 48000;
  stream.channels = 1;
  // Property values are strings, the pid included, so the classifier has to compare text or parse
  // it before matching it with the numeric kOurPid.
  stream.properties = {{"application.name", "ZOOM VoiceEngine"},
                       {"application.process.id", "1000"},
                       {"application.process.binary", "zoom"}};
  return stream;
}

// The rows are filled by position, so the order of these fields must stay as it is.
struct FilterCase {
  std::string name;
  StreamDescription stream;
  bool deviceIsMonitor = false;
  StreamVerdict expected;
};

void PrintTo(const FilterCase& c, std::ostream* out) {
  *out << c.name;
}

// `change` gets the fresh copy by reference and edits it in place; a lambda taking its argument by
// value would compile and leave the stream unchanged.
template <class Change>
StreamDescription voiceCaptureWith(Change change) {
  StreamDescription stream = voiceCapture();
  change(stream);
  return stream;
}

class StreamFilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(StreamFilterTable, ClassifiesTheStream) {
  // Both sides go through describe(), so a mismatch is reported in its terms instead of as a bare
  // enum value.
  const FilterCase& c = GetParam();
  EXPECT_EQ(describe(classifyStream(c.stream, c.deviceIsMonitor, OwnStreams{kOurClient, kOurPid})),
            describe(c.expected));
}

// Precedence shows in the row for a peak meter on a monitor: both reasons apply and levelMeter
// wins. The corked check holds for playback as well as capture, while a playback with no special
// role counts.
INSTANTIATE_TEST_SUITE_P(
    Streams, StreamFilterTable,
    ::testing::Values(
        FilterCase{"VoiceCaptureCounts", voiceCapture(), false, StreamVerdict::counts},
        FilterCase{"Corked", voiceCaptureWith([](auto& s) { s.corked = true; }), false,
                   StreamVerdict::corked},
        FilterCase{"RecordsAMonitor", voiceCapture(), true, StreamVerdict::monitor},
        FilterCase{"PeakMeterShape", voiceCaptureWith([](auto& s) {
                     // Together with the float mono base this gives the meter shape. Replacing the
                     // whole property map also drops the pid and the binary, so the verdict cannot
                     // depend on them.
                     s.sampleRate = 25;
                     s.properties = {{"application.name", "Lautstärkeregler"}};
                   }),
                   false, StreamVerdict::levelMeter},
        FilterCase{"PeakMeterOnAMonitor", voiceCaptureWith([](auto& s) { s.sampleRate = 25; }),
                   true, StreamVerdict::levelMeter},
        FilterCase{"StreamMonitorProperty",
                   voiceCaptureWith([](auto& s) { s.properties["stream.monitor"] = "true"; }),
                   false, StreamVerdict::levelMeter},
        FilterCase{"VolumeControlById", voiceCaptureWith([](auto& s) {
                     // The stream keeps its 48 kHz rate, so the application id alone has to
                     // decide.
                     s.properties["application.id"] = "org.kde.plasma-pa";
                   }),
                   false, StreamVerdict::levelMeter},
        FilterCase{"LowRateStereoIsNotAPeakMeter", voiceCaptureWith([](auto& s) {
                     // A low rate by itself must not be enough: 8000 Hz stereo is still a real
                     // recording.
                     s.sampleRate = 8000;
                     s.channels = 2;
                   }),
                   false, StreamVerdict::counts},
        FilterCase{"ModuleLoopbackWithoutClient",
                   voiceCaptureWith([](auto& s) { s.client.reset(); }), false,
                   StreamVerdict::noClient},
        FilterCase{"OurClient", voiceCaptureWith([](auto& s) { s.client = kOurClient; }), false,
                   StreamVerdict::ours},
        FilterCase{"OurPidOnAnotherConnection", voiceCaptureWith([](auto& s) {
                     // The client stays 3, so only the pid can give this stream away as ours.
                     s.properties["application.process.id"] = "4242";
                   }),
                   false, StreamVerdict::ours},
        FilterCase{"PidThatOnlyStartsLikeOurs", voiceCaptureWith([](auto& s) {
                     // 42420 begins with 4242; a prefix comparison would wrongly drop this
                     // application.
                     s.properties["application.process.id"] = "42420";
                   }),
                   false, StreamVerdict::counts},
        FilterCase{"ScreenRecorderRole",
                   voiceCaptureWith([](auto& s) { s.properties["media.role"] = "production"; }),
                   false, StreamVerdict::notConversation},
        FilterCase{"CaptureOfTheOutput",
                   voiceCaptureWith([](auto& s) { s.properties["stream.capture.sink"] = "true"; }),
                   false, StreamVerdict::notConversation},
        FilterCase{"PhoneRoleCounts",
                   voiceCaptureWith([](auto& s) { s.properties["media.role"] = "phone"; }), false,
                   StreamVerdict::counts},
        FilterCase{"PlaybackCounts",
                   voiceCaptureWith([](auto& s) { s.direction = StreamDirection::playback; }),
                   false, StreamVerdict::counts},
        FilterCase{"EventSoundPlaybackDoesNot", voiceCaptureWith([](auto& s) {
                     s.direction = StreamDirection::playback;
                     s.properties["media.role"] = "event";
                   }),
                   false, StreamVerdict::notConversation},
        FilterCase{"CorkedPlaybackDoesNot", voiceCaptureWith([](auto& s) {
                     s.direction = StreamDirection::playback;
                     s.corked = true;
                   }),
                   false, StreamVerdict::corked}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvena::audio::pulse
