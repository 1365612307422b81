// Per analysis frame: echo-cancel the microphone against the system audio, detect voice in
// both and decide who speaks. The engines sit behind EchoProcessor and VoiceDetector and are
// owned by the classifier alone. Single-threaded: used only by the driver's thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "analyzer/frame_reblocker.h"

namespace corvena::activity {

enum class Activity : std::uint8_t {
  silence = 0,
  microphone = 1,
  system_audio = 2,
  both = 3,
  unknown = 4,
};

// "silence", "microphone", "system_audio", "both", and "unknown" for every other value.
const char* ActivityName(Activity activity);

struct SpeechDecision {
  std::uint64_t startFrame = 0;
  Activity activity = Activity::silence;
  std::string reason;  // empty unless unknown

  bool operator==(const SpeechDecision&) const = default;
};

inline constexpr std::size_t kEchoHalfSamples = 160;
// A cancelled frame with less than this share of the microphone's energy (-6 dB: the canceller
// took three quarters away) holds what is left of an echo, not a voice of its own. A canceller
// still converging removes less than a converged one, yet more than that; a local voice over
// the echo keeps most of the frame.
inline constexpr double kEchoResidueEnergyRatio = 0.25;

class EchoProcessor {
 public:
  virtual ~EchoProcessor() = default;
  // One 10 ms half: 160 far-end (system) and 160 near-end (microphone) samples in, the
  // echo-cancelled near end out. `out` is left untouched on failure.
  virtual bool ProcessHalf(const std::int16_t* far, const std::int16_t* near,
                           std::int16_t* out) = 0;
  virtual void Reset() = 0;
};

class VoiceDetector {
 public:
  virtual ~VoiceDetector() = default;
  // 320 samples (20 ms at 16 kHz): 1 voice, 0 no voice, negative on error.
  virtual int Process(const std::int16_t* samples) = 0;
  virtual void Reset() = 0;
};

class SpeechClassifier {
 public:
  SpeechClassifier(std::unique_ptr<EchoProcessor> echo,
                   std::unique_ptr<VoiceDetector> microphoneDetector,
                   std::unique_ptr<VoiceDetector> systemDetector, std::uint32_t warmupFrames);

  SpeechDecision Process(const AnalysisFrame& frame);
  void Reset();

 private:
  SpeechDecision unknown(const AnalysisFrame& frame, const char* reason);
  static bool isEchoResidue(const std::array<std::int16_t, kAnalysisFrameSamples>& microphone,
                            const std::array<std::int16_t, kAnalysisFrameSamples>& cancelled);

  std::unique_ptr<EchoProcessor> echo_;
  std::unique_ptr<VoiceDetector> microphoneDetector_;
  std::unique_ptr<VoiceDetector> systemDetector_;
  std::uint32_t warmupFrames_;
  std::uint32_t warmupRemaining_;
};

// Builds the classifier on the native engines (AEC3 and the voice detector); null when any
// of the three engines is not ready. Defined with the engines.
std::unique_ptr<SpeechClassifier> CreateNativeSpeechClassifier(std::uint32_t warmupFrames);

}  // namespace corvena::activity
