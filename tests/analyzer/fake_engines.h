// Hand-written engines for the classifier's seams: scriptable results, recorded calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "analyzer/speech_classifier.h"

namespace corvena::activity::testing {

// What the fakes saw, kept outside them so that tests can read it after the classifier has
// taken ownership.
struct EchoLog {
  int halves = 0;
  int resets = 0;
  bool fail = false;        // every ProcessHalf fails while set
  std::int16_t offset = 0;  // added to the near end, to prove the output is used
  double gain = 1.0;        // the near end is scaled by it first: the share the canceller keeps
  std::vector<std::int16_t> lastFar;
  std::vector<std::int16_t> lastNear;
  std::vector<std::pair<std::int16_t, std::int16_t>> firstSamples;  // (far, near) of each half
};

class FakeEcho final : public EchoProcessor {
 public:
  explicit FakeEcho(EchoLog* log) : log_(log) {}
  bool ProcessHalf(const std::int16_t* far, const std::int16_t* near, std::int16_t* out) override {
    ++log_->halves;
    log_->lastFar.assign(far, far + kEchoHalfSamples);
    log_->lastNear.assign(near, near + kEchoHalfSamples);
    log_->firstSamples.emplace_back(far[0], near[0]);
    if (log_->fail) return false;
    for (std::size_t i = 0; i < kEchoHalfSamples; ++i) {
      out[i] = static_cast<std::int16_t>(near[i] * log_->gain + log_->offset);
    }
    return true;
  }
  void Reset() override { ++log_->resets; }

 private:
  EchoLog* log_;
};

struct VoiceLog {
  int calls = 0;
  int resets = 0;
  int result = 0;           // returned by Process unless `energyMode` is set
  bool energyMode = false;  // 1 when the frame's mean absolute value exceeds 500
  std::vector<std::int16_t> lastSamples;
};

class FakeVoice final : public VoiceDetector {
 public:
  explicit FakeVoice(VoiceLog* log) : log_(log) {}
  int Process(const std::int16_t* samples) override {
    ++log_->calls;
    log_->lastSamples.assign(samples, samples + kAnalysisFrameSamples);
    if (!log_->energyMode) return log_->result;
    long sum = 0;
    for (std::size_t i = 0; i < kAnalysisFrameSamples; ++i) sum += std::abs(samples[i]);
    return sum / static_cast<long>(kAnalysisFrameSamples) > 500 ? 1 : 0;
  }
  void Reset() override { ++log_->resets; }

 private:
  VoiceLog* log_;
};

struct FakeEngineLogs {
  EchoLog echo;
  VoiceLog microphone;
  VoiceLog system;
};

inline std::unique_ptr<SpeechClassifier> makeFakeClassifier(FakeEngineLogs& logs,
                                                            std::uint32_t warmup) {
  return std::make_unique<SpeechClassifier>(std::make_unique<FakeEcho>(&logs.echo),
                                            std::make_unique<FakeVoice>(&logs.microphone),
                                            std::make_unique<FakeVoice>(&logs.system), warmup);
}

}  // namespace corvena::activity::testing
