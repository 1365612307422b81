// Deterministic speech-like test signals at 16 kHz: a glottal pulse train with a gliding
// pitch, shaped by vowel formants and cut into syllables and phrases. Header-only; shared by
// the analyzer's tests and benchmark.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace corvena::activity::testing {

// Each sample comes from a running state that the generate calls share, so two calls of 100
// samples give the same as one of 200. Pitch, timing, vowels and breath noise all draw from one
// random sequence, so an added or reordered draw changes everything after it.
class VoicedSignal {
 public:
  // `seed` varies pitch, vowels and timing so two talkers differ.
  explicit VoicedSignal(std::uint32_t seed = 1, double amplitude = 0.35)
      : state_(seed * 2654435761u + 12345u), amplitude_(amplitude) {
    // 110 to 169 Hz. It has to be set before startPhrase, which starts a syllable with a pitch
    // scaled from it.
    basePitch_ = 110.0 + static_cast<double>(next() % 60);
    startPhrase();
  }

  // Appends `count` samples.
  void generate(std::size_t count, std::vector<std::int16_t>& out) {
    for (std::size_t i = 0; i < count; ++i) out.push_back(nextSample());
  }

  std::vector<std::int16_t> generate(std::size_t count) {
    std::vector<std::int16_t> out;
    out.reserve(count);
    generate(count, out);
    return out;
  }

 private:
  static constexpr double kRate = 16000.0;
  static constexpr double kPi = 3.14159265358979323846;

  // Two-pole filter ringing at one formant. A positive bandwidth keeps r below 1, so the ringing
  // dies away; 90 Hz gives about 0.982. set leaves y1 and y2 alone, so the ringing carries on
  // through a vowel change.
  struct Resonator {
    double a1 = 0, a2 = 0, gain = 0, y1 = 0, y2 = 0;
    void set(double frequency, double bandwidth) {
      const double r = std::exp(-kPi * bandwidth / kRate);
      a1 = 2.0 * r * std::cos(2.0 * kPi * frequency / kRate);
      a2 = -r * r;
      gain = 1.0 - r;
    }
    double step(double x) {
      const double y = gain * x + a1 * y1 + a2 * y2;
      y2 = y1;
      y1 = y;
      return y;
    }
  };

  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    // The low bits of such a generator repeat with short periods, so they are dropped.
    return state_ >> 8;
  }

  void startPhrase() {
    // 1.2 to 2.199 s of speech, then 0.4 to 0.999 s of silence.
    phraseLeft_ = static_cast<std::size_t>(kRate * (1.2 + (next() % 1000) / 1000.0));
    pauseLeft_ = static_cast<std::size_t>(kRate * (0.4 + (next() % 600) / 1000.0));
    startSyllable();
  }

  void startSyllable() {
    static constexpr std::array<std::array<double, 3>, 5> kVowels = {{
        {730, 1090, 2440},
        {270, 2290, 3010},
        {530, 1840, 2480},
        {570, 840, 2410},
        {300, 870, 2240},
    }};
    const auto& vowel = kVowels[next() % kVowels.size()];
    formants_[0].set(vowel[0], 90);
    formants_[1].set(vowel[1], 110);
    formants_[2].set(vowel[2], 170);
    // 0.12 to 0.299 s, never zero, which the division in nextSample needs.
    syllableLength_ = static_cast<std::size_t>(kRate * (0.12 + (next() % 180) / 1000.0));
    syllablePos_ = 0;
    pitch_ = basePitch_ * (0.9 + (next() % 200) / 1000.0);
  }

  std::int16_t nextSample() {
    double value = 0.0;
    if (phraseLeft_ > 0) {
      --phraseLeft_;
      if (syllablePos_ >= syllableLength_) startSyllable();
      const double t = static_cast<double>(syllablePos_) / static_cast<double>(syllableLength_);
      // Half a sine, zero at the start of each syllable, hides the jump to a new vowel.
      const double envelope = std::sin(kPi * t);
      ++syllablePos_;
      // A falling glide: over 3200 samples (0.2 s) the pitch drops by about 12%.
      pitch_ *= 0.99996;
      phase_ += pitch_ / kRate;
      double excitation = 0.0;
      if (phase_ >= 1.0) {
        // Keeping the remainder holds the average pulse spacing right, as at 120 Hz, where a
        // period is 133.3 samples.
        phase_ -= 1.0;
        excitation = 1.0;
      }
      excitation += ((next() % 2001) / 1000.0 - 1.0) * 0.02;  // breath
      double shaped = formants_[0].step(excitation) * 1.0 + formants_[1].step(excitation) * 0.6 +
                      formants_[2].step(excitation) * 0.3;
      value = shaped * envelope * gainFix_;
    } else if (pauseLeft_ > 0) {
      --pauseLeft_;
      if (pauseLeft_ == 0) startPhrase();
    }
    const double scaled = std::clamp(value * amplitude_, -1.0, 1.0);
    return static_cast<std::int16_t>(scaled * 32767.0);
  }

  std::uint32_t state_;
  double amplitude_;
  double basePitch_ = 120.0;
  double pitch_ = 120.0;
  double phase_ = 0.0;
  double gainFix_ = 4.0;
  std::array<Resonator, 3> formants_{};
  std::size_t phraseLeft_ = 0;
  std::size_t pauseLeft_ = 0;
  std::size_t syllableLength_ = 1;
  std::size_t syllablePos_ = 0;
};

// `source` delayed by `delaySamples` and scaled by `gain`, as a loudspeaker echo.
inline std::vector<std::int16_t> echo(const std::vector<std::int16_t>& source,
                                      std::size_t delaySamples, double gain) {
  std::vector<std::int16_t> echo(source.size(), 0);
  // The first delaySamples stay silent and the source's tail is cut to keep the length; a delay
  // beyond the end gives silence only.
  for (std::size_t i = delaySamples; i < source.size(); ++i) {
    echo[i] = static_cast<std::int16_t>(source[i - delaySamples] * gain);
  }
  return echo;
}

}  // namespace corvena::activity::testing
