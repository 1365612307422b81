#pragma once
// What a simulated input device hears: silence, a sine tone, seeded noise or the samples of a
// file. A waveform is a pure function of the sample index on the world's timeline (index 0 at
// the world's start), so every engine and every buffer size sees the same signal.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace corvena::audio::sim {

// Immutable after construction; render is safe from any thread.
class Waveform {
 public:
  static Waveform silence();
  static Waveform tone(double frequencyHz, double amplitude);
  // Uniform noise in [-amplitude, amplitude); the same seed gives the same samples.
  static Waveform noise(double amplitude, uint64_t seed);
  // Mono samples at `sampleRate`, played once from the world's start and silent afterwards,
  // or repeated.
  static Waveform samples(std::vector<float> mono, double sampleRate, bool loop);
  // The file's channels averaged to mono; the error message when it cannot be read.
  static std::variant<Waveform, std::string> fromWavFile(const std::string& path, bool loop);

  Waveform();

  // Fills `out` with the samples firstIndex, firstIndex + 1, ... of the signal sampled at `rate`.
  void render(uint64_t firstIndex, double rate, std::span<float> out) const;

 private:
  enum class Kind { silence, tone, noise, samples };
  struct Recording;

  Kind kind_ = Kind::silence;
  double frequencyHz_ = 0;
  double amplitude_ = 0;
  uint64_t seed_ = 0;
  std::shared_ptr<Recording> recording_;
};

}  // namespace corvena::audio::sim
