/*
 * Sorts one stream of the sound server into a verdict by a chain of tests in which the first match
 * wins, so the order of the tests is part of the result. Ownership and state are looked at before
 * the properties the client gives about itself. Playback leaves the chain early, and the tests
 * after it concern only capture. Nothing is kept between calls.
 */
#include "platform/audio/pulse/stream_filter.h"

#include <array>
#include <charconv>

namespace corvena::audio::pulse {

namespace {

// Volume controls that open peak meters on every source.
constexpr std::array<std::string_view, 4> kLevelMeterApplications{
    "org.PulseAudio.pavucontrol", "org.gnome.VolumeControl", "org.kde.kmixd", "org.kde.plasma-pa"};
// Streams with these roles are never a conversation.
constexpr std::array<std::string_view, 4> kNonConversationRoles{"production", "test", "event",
                                                                "filter"};
// No capture of a voice runs this slowly: peak meters ask for 25 samples a second.
constexpr uint32_t kLevelMeterMaximumRate = 1000;

std::optional<std::string_view> property(const StreamDescription& stream, const char* key) {
  const auto found = stream.properties.find(key);
  if (found == stream.properties.end()) return std::nullopt;
  return std::string_view(found->second);
}

bool isTrue(std::optional<std::string_view> value) {
  return value && (*value == "true" || *value == "1" || *value == "yes");
}

template <size_t N>
bool isOneOf(std::optional<std::string_view> value, const std::array<std::string_view, N>& set) {
  if (!value) return false;
  for (const std::string_view member : set) {
    if (*value == member) return true;
  }
  return false;
}

// The whole text must be a decimal number: "1234" gives 1234, while "", "12a" and " 12" give
// nothing.
std::optional<int64_t> claimedPid(const StreamDescription& stream) {
  const auto text = property(stream, "application.process.id");
  if (!text) return std::nullopt;
  int64_t pid = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return pid;
}

bool isLevelMeter(const StreamDescription& stream) {
  if (isTrue(property(stream, "stream.monitor"))) return true;
  if (isOneOf(property(stream, "application.id"), kLevelMeterApplications)) return true;
  // A rate of 0 says nothing about the stream, so it does not count as slow. Mono float at 25 or
  // 999 Hz is a meter, at 1000 Hz it is not.
  return stream.float32 && stream.channels == 1 && stream.sampleRate > 0 &&
         stream.sampleRate < kLevelMeterMaximumRate;
}

}  // namespace

std::string_view describe(StreamVerdict verdict) {
  switch (verdict) {
    case StreamVerdict::counts: return "counts";
    case StreamVerdict::corked: return "corked";
    case StreamVerdict::monitor: return "monitor";
    case StreamVerdict::levelMeter: return "level_meter";
    case StreamVerdict::noClient: return "no_client";
    case StreamVerdict::ours: return "ours";
    case StreamVerdict::notConversation: return "not_conversation";
  }
  return "unknown";
}

StreamVerdict classifyStream(const StreamDescription& stream, bool deviceIsMonitor,
                             const OwnStreams& own) {
  if (!stream.client) return StreamVerdict::noClient;
  // An unset client index never matches. The test for a positive pid keeps the default 0 from
  // claiming a stream that reports process 0, and a stream without a readable pid compares
  // unequal.
  if ((own.client && *stream.client == *own.client) ||
      (own.pid > 0 && claimedPid(stream) == own.pid)) {
    return StreamVerdict::ours;
  }
  if (stream.corked) return StreamVerdict::corked;
  if (isOneOf(property(stream, "media.role"), kNonConversationRoles))
    return StreamVerdict::notConversation;
  // Must stay above the meter and monitor tests: slow mono float playback would otherwise be taken
  // for a meter.
  if (stream.direction == StreamDirection::playback) return StreamVerdict::counts;
  if (isLevelMeter(stream)) return StreamVerdict::levelMeter;
  if (deviceIsMonitor) return StreamVerdict::monitor;
  if (isTrue(property(stream, "stream.capture.sink"))) return StreamVerdict::notConversation;
  return StreamVerdict::counts;
}

}  // namespace corvena::audio::pulse
