#pragma once
// What every run of the recorder must hold to, whatever drove it: each output line one JSON
// object with a known event name and the keys that event carries, and a recording that is a
// canonical 16 kHz mono 16-bit WAV. Shared by the simulated fault soak and its end-to-end
// counterpart on a real sound server, so both judge by the same contract.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace corvena::testing {

// The keys each event must carry; an event name not listed here is unknown.
inline const std::map<std::string, std::vector<std::string>>& eventRequiredKeys() {
  static const std::map<std::string, std::vector<std::string>> keys = {
      {"ready", {"sourceHealthV2"}},
      {"sysAudioStatus", {"status"}},
      {"sysAudioRequest", {"granted"}},
      {"state",
       {"sessionGeneration", "sourceGeneration", "recording", "paused", "mode", "requestedMode",
        "effectiveMode", "micCaptured", "systemAudioCaptured", "systemAudioState",
        "systemAudioSignalState", "systemAudioSilenceEpisode", "microphoneRecordingEnabled",
        "systemAudioRecordingEnabled", "captureState", "captureBackend", "sourceHealthV2",
        "healthSessionId", "externalEpoch"}},
      {"done", {"path", "duration"}},
      {"error", {"message"}},
      {"warn", {"message"}},
      {"audioLevel", {"peak", "rms"}},
      {"audioRoute", {"route", "phase", "generation"}},
      {"sourceHealth",
       {"source", "healthEvent", "reason", "sessionGeneration", "sourceEpoch", "externalEpoch",
        "signalState", "recovering", "frames", "nonzeroFrames", "attemptId", "episodeId",
        "retryInMs", "backend", "evidenceStage", "healthSessionId", "repairSupported",
        "signalSeen"}},
      {"sourceAudioHealth", {"sessionGeneration", "sourceGeneration", "windowMs"}},
      {"systemAudioHealth", {"phase", "reason", "sessionGeneration"}},
      {"micUsers", {}},
      {"meeting", {}},
      {"meetingWhileRecording", {}},
      {"meetingEnd", {}},
      {"meetingDetectionHealth", {}},
      {"activityPreviewBatch", {}},
  };
  return keys;
}

// What is wrong with one output line (without its line feed); empty when nothing is.
inline std::vector<std::string> eventLineViolations(const std::string& line) {
  std::vector<std::string> found;
  if (line.find('\n') != std::string::npos) return {"an event that is not one line of JSON"};
  const auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("event") || !parsed["event"].is_string())
    return {"an event line without an event name: " + line};
  const auto known = eventRequiredKeys().find(parsed["event"].get<std::string>());
  if (known == eventRequiredKeys().end()) return {"unknown event name: " + line};
  for (const auto& key : known->second) {
    if (!parsed.contains(key)) found.push_back("\"" + known->first + "\" without \"" + key + "\"");
  }
  // Route snapshots name the endpoint; every other route report says why and on what evidence.
  if (known->first == "audioRoute" && parsed["phase"] != "route_snapshot") {
    for (const char* key : {"reason", "endpointEvidence"}) {
      if (!parsed.contains(key))
        found.push_back("\"audioRoute\" " + parsed.value("phase", "") + " without \"" + key + "\"");
    }
  }
  return found;
}

// A recording, mapped rather than read: a 3-hour session's file is 345 MB.
class WavFile {
 public:
  static constexpr double kRate = 16'000;

  explicit WavFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error_ = "cannot be opened";
      return;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
      size_ = static_cast<size_t>(info.st_size);
      void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapped != MAP_FAILED) bytes_ = static_cast<const char*>(mapped);
    }
    ::close(fd);
    error_ = check();
  }
  ~WavFile() {
    if (bytes_ != nullptr) ::munmap(const_cast<char*>(bytes_), size_);
  }
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;

  // Empty: a valid 16 kHz mono 16-bit PCM file.
  const std::string& error() const { return error_; }
  std::span<const int16_t> samples() const {
    if (!error_.empty()) return {};
    return {reinterpret_cast<const int16_t*>(bytes_ + 44), (size_ - 44) / 2};
  }
  double seconds() const { return double(samples().size()) / kRate; }

 private:
  static uint32_t le32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static uint16_t le16(const char* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  std::string check() const {
    if (bytes_ == nullptr || size_ < 44) return "shorter than a WAV header";
    const char* b = bytes_;
    if (std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVEfmt ", 8) != 0 ||
        std::memcmp(b + 36, "data", 4) != 0) {
      return "not a canonical WAV header";
    }
    if (le16(b + 20) != 1 || le16(b + 22) != 1 || le32(b + 24) != 16'000 || le16(b + 34) != 16)
      return "not 16 kHz mono 16-bit PCM";
    if (le32(b + 4) != size_ - 8) return "RIFF size does not match the file";
    if (le32(b + 40) != size_ - 44) return "data size does not match the file";
    if (size_ % 2 != 0) return "half a sample at the end";
    return {};
  }

  const char* bytes_ = nullptr;
  size_t size_ = 0;
  std::string error_;
};

// Amplitude of the frequency in 16 kHz samples[from, to) (the generalised Goertzel, any
// frequency). Samples past the end of the recording count as silence.
inline double toneAmplitude(std::span<const int16_t> samples, size_t from, size_t to, double hz) {
  const double w = 2 * M_PI * hz / WavFile::kRate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < std::min(to, samples.size()); ++i) {
    const double s0 = samples[i] / 32'768.0 + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2 * std::sqrt(std::max(0.0, power)) / double(std::max<size_t>(1, to - from));
}

// The tone's amplitude over samples[from, to) as the mean over `parts` equal pieces: where a
// few milliseconds were bridged with silence, what follows is shifted by a fraction of a cycle,
// and one transform across the whole stretch may find the two parts cancelling as if the tone
// were not there.
inline double piecewiseToneAmplitude(std::span<const int16_t> samples, size_t from, size_t to,
                                     double hz, size_t parts) {
  const size_t length = (to - from) / parts;
  double sum = 0;
  for (size_t part = 0; part < parts; ++part)
    sum += toneAmplitude(samples, from + part * length, from + (part + 1) * length, hz);
  return sum / double(parts);
}

}  // namespace corvena::testing
