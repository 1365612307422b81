/*
 * Builds test signals and renders any stretch of them on demand. The factories only store
 * parameters or a shared recording; render computes each sample from its index, so no position is
 * kept between calls. Tones and noise are calculated directly, while a recording is first
 * converted to the requested rate. That converted copy is cached behind a lock and shared by
 * copies of the waveform.
 */
#include "platform/audio/sim/waveform.h"
#include "platform/audio/lock_ranks.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>

#include "platform/runtime/named_lock.h"

namespace corvena::audio::sim {

// The samples of a recording, and copies resampled by libsoxr to each rate a device asked for.
struct Waveform::Recording {
  Recording(std::vector<float> mono, double rate, bool loop)
      : rate(rate),
        loop(loop),
        original(std::make_shared<const std::vector<float>>(std::move(mono))) {}

  // The original never changes and needs no lock. Other rates are resampled while the lock is
  // held, so simultaneous callers wait for one copy instead of each making their own. The returned
  // pointer stays valid after unlocking.
  std::shared_ptr<const std::vector<float>> at(double targetRate) {
    if (targetRate == rate) return original;
    runtime::NamedLockGuard guard(lock);
    auto& copy = resampled[targetRate];
    if (!copy) copy = resample(targetRate);
    return copy;
  }

  std::shared_ptr<const std::vector<float>> resample(double targetRate) const {
    // Room for the rounded-up length plus one: 44100 samples taken from 44100 to 48000 Hz get
    // 48001 places, later cut to what was produced.
    auto out = std::make_shared<std::vector<float>>(
        static_cast<size_t>(std::ceil(original->size() * targetRate / rate)) + 1);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    size_t produced = 0;
    // soxr returns null on success. After an error the copy is empty, which renders as silence,
    // and at keeps it without trying again.
    if (soxr_oneshot(rate, targetRate, 1, original->data(), original->size(), nullptr, out->data(),
                     out->size(), &produced, &io, &quality, &runtime) != nullptr) {
      produced = 0;
    }
    out->resize(produced);
    return out;
  }

  const double rate;
  const bool loop;
  const std::shared_ptr<const std::vector<float>> original;
  runtime::NamedLock lock{"Waveform.Recording.lock", lockRank::simWaveform};
  std::map<double, std::shared_ptr<const std::vector<float>>> resampled GUARDED_BY(lock);
};

namespace {

uint64_t mix(uint64_t value) {  // splitmix64's finaliser
  // The added constant keeps an input of 0 from mixing to 0.
  value += 0x9e3779b97f4a7c15ULL;
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
  return value ^ (value >> 31);
}

}  // namespace

Waveform::Waveform() = default;

Waveform Waveform::silence() {
  return Waveform();
}

Waveform Waveform::tone(double frequencyHz, double amplitude) {
  Waveform waveform;
  waveform.kind_ = Kind::tone;
  waveform.frequencyHz_ = frequencyHz;
  waveform.amplitude_ = amplitude;
  return waveform;
}

Waveform Waveform::noise(double amplitude, uint64_t seed) {
  Waveform waveform;
  waveform.kind_ = Kind::noise;
  waveform.amplitude_ = amplitude;
  waveform.seed_ = seed;
  return waveform;
}

Waveform Waveform::samples(std::vector<float> mono, double sampleRate, bool loop) {
  Waveform waveform;
  waveform.kind_ = Kind::samples;
  waveform.recording_ = std::make_shared<Recording>(std::move(mono), sampleRate, loop);
  return waveform;
}

std::variant<Waveform, std::string> Waveform::fromWavFile(const std::string& path, bool loop) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  // There is no handle after a failed open, so the null argument asks libsndfile for its last
  // general error.
  if (file == nullptr) return "cannot read WAV file " + path + ": " + sf_strerror(nullptr);
  std::vector<float> interleaved(static_cast<size_t>(info.frames) * info.channels);
  const sf_count_t read = sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  if (read != info.frames || info.channels <= 0 || info.samplerate <= 0) {
    return "cannot read WAV file " + path + ": truncated or empty";
  }
  std::vector<float> mono(static_cast<size_t>(info.frames));
  for (size_t frame = 0; frame < mono.size(); ++frame) {
    float sum = 0;
    for (int channel = 0; channel < info.channels; ++channel) {
      sum += interleaved[frame * info.channels + channel];
    }
    // Dividing by the channel count keeps the mix in the range of the inputs: 0.5 and -0.5 give 0.
    mono[frame] = sum / static_cast<float>(info.channels);
  }
  return samples(std::move(mono), info.samplerate, loop);
}

void Waveform::render(uint64_t firstIndex, double rate, std::span<float> out) const {
  switch (kind_) {
    case Kind::silence: std::fill(out.begin(), out.end(), 0.0f); return;
    case Kind::tone:
      for (size_t i = 0; i < out.size(); ++i) {
        // Whole periods are dropped before the sine so that late samples keep their precision.
        const double cycles = std::fmod(static_cast<double>(firstIndex + i) * frequencyHz_, rate);
        // For 1000 Hz at a rate of 48000, index 12 gives 12000 / 48000, a quarter period and the
        // peak; index 48 wraps to 0.
        out[i] = static_cast<float>(amplitude_ * std::sin(2 * std::numbers::pi * cycles / rate));
      }
      return;
    case Kind::noise:
      for (size_t i = 0; i < out.size(); ++i) {
        // The top 53 bits fill a double exactly and scale to [0, 1), which the next line maps to
        // [-1, 1). The rate plays no part.
        const double unit = static_cast<double>(mix(seed_ ^ mix(firstIndex + i)) >> 11) * 0x1.0p-53;
        out[i] = static_cast<float>(amplitude_ * (2 * unit - 1));
      }
      return;
    case Kind::samples: {
      const auto samples = recording_->at(rate);
      for (size_t i = 0; i < out.size(); ++i) {
        uint64_t index = firstIndex + i;
        // Wraps at the length of the converted copy; the check for an empty one avoids a modulo by
        // zero.
        if (recording_->loop && !samples->empty()) index %= samples->size();
        out[i] = index < samples->size() ? (*samples)[index] : 0.0f;
      }
      return;
    }
  }
}

}  // namespace corvena::audio::sim
