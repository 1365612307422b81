#pragma once
// One built system tap and everything around it: the stage-by-stage build with its
// cancellation checks and failure reports, the per-buffer work of its input callback
// (conversion to the recording format, health notes, hand-over to the mix gate), the liveness
// probe and the teardown.

#include "platform/audio/converter.h"
#include "platform/audio/system_tap.h"
#include "platform/runtime/runtime.h"
#include "recorder/system-audio/system_attach_token.h"
#include "recorder/system-audio/system_audio_mix_gate.h"
#include "recorder/system-audio/system_tap_health.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvena::recorder {

// Runs on the attach worker only (build, liveness, destroy). Destroys the tap when released
// without destroy, so that a lease lost on the way cannot leave a capture running.
class SystemTapResources {
 public:
  static constexpr uint64_t callbackTimeoutNanos = 8'000'000'000;

  SystemTapResources(std::shared_ptr<audio::SystemTap> tap, SystemAttachToken token,
                     std::shared_ptr<SystemTapHealth> health);
  ~SystemTapResources();

  // Once; later calls do nothing.
  void destroy();
  SystemTapLiveness liveness();
  const SystemAttachToken& token() const { return token_; }
  const std::shared_ptr<SystemTapHealth>& health() const { return health_; }

 private:
  std::shared_ptr<audio::SystemTap> tap_;
  const SystemAttachToken token_;
  const std::shared_ptr<SystemTapHealth> health_;
  bool destroyed_ = false;
};

// The work of one input callback, on the tap's audio thread: everything it needs was built
// with the tap, and the scratch space for converted samples is allocated once.
class SystemTapInput {
 public:
  SystemTapInput(std::weak_ptr<SystemAudioMixGate> gate, std::shared_ptr<SystemTapHealth> health,
                 std::unique_ptr<audio::AudioConverter> converter, SystemAttachToken token);

  void onSystemAudio(const audio::AudioBuffer& buffer);

 private:
  const std::weak_ptr<SystemAudioMixGate> gate_;
  const std::shared_ptr<SystemTapHealth> health_;
  const std::unique_ptr<audio::AudioConverter> converter_;
  const SystemAttachToken token_;
  const audio::AudioFormat format_;
  const SystemTapFormatFields formatFields_;
  std::vector<float> scratch_;
};

// The buffer when it matches the tap format exactly (one plane per channel buffer of the
// format, at least one frame); nothing otherwise.
std::optional<audio::AudioBuffer> pcmBuffer(const audio::AudioBuffer& buffer,
                                            const audio::AudioFormat& format);

// Whether any sample of the buffer is finite and not zero; nothing without float samples.
std::optional<bool> rawNonzero(const audio::AudioBuffer& buffer);

struct SystemTapBuildRequest {
  runtime::Runtime& runtime;
  std::function<std::shared_ptr<audio::SystemTap>()> makeTap;
  SystemAttachToken token;
  std::shared_ptr<SystemAttachCancellation> cancellation;
  std::weak_ptr<SystemAudioMixGate> gate;
  int64_t processId = 0;
  // On the tap's format queue, after the health record noted the change.
  std::function<void()> onStreamFormatChanged;
  // A failed stage with the platform's status (not called for a cancelled build).
  std::function<void(audio::SystemTapStage stage, int32_t status)> onFailure;
};

// Builds and starts the whole chain; nothing on cancellation or failure, after everything
// created so far was destroyed. On the attach worker.
std::shared_ptr<SystemTapResources> buildSystemTap(const SystemTapBuildRequest& request);

// The unique identifier of the private device that carries one attach attempt's capture.
std::string systemTapAggregateUID(int64_t processId, const SystemAttachToken& token);
inline constexpr const char* kSystemTapAggregateName = "Corvena Meeting Tap";

}  // namespace corvena::recorder
