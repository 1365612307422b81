/*
 * Builds a system tap stage by stage, then turns its buffers into samples for the mix gate. Until
 * the device has started, a guard owns the tap and destroys it on an early return; after that
 * SystemTapResources owns it. Buffers arrive in SystemTapInput, which notes the callback, checks
 * and converts the buffer, reports to the gate and then appends the samples. The health record is
 * shared: the input and the format listener write it, and liveness reads it.
 */
#include "recorder/system-audio/system_tap_resources.h"

#include <cmath>

namespace corvena::recorder {

namespace {

using audio::SystemTapStage;

// NaN and infinity count as no signal, so a corrupt sample cannot pass for sound.
bool hasSignal(float sample) {
  return std::isfinite(sample) && sample != 0.0f;
}

}  // namespace

// ---- SystemTapResources ----

SystemTapResources::SystemTapResources(std::shared_ptr<audio::SystemTap> tap,
                                       SystemAttachToken token,
                                       std::shared_ptr<SystemTapHealth> health)
    : tap_(std::move(tap)), token_(token), health_(std::move(health)) {}

SystemTapResources::~SystemTapResources() {
  destroy();
}

void SystemTapResources::destroy() {
  // The destructor calls this again after an explicit destroy, so the flag keeps the tap from
  // being torn down twice.
  if (destroyed_) return;
  destroyed_ = true;
  if (tap_) tap_->destroy();
}

SystemTapLiveness SystemTapResources::liveness() {
  // The device is asked first because the health record cannot see its loss, and the order of the
  // tests keeps a destroyed tap from being queried.
  if (destroyed_ || !tap_ || !tap_->isAlive()) return SystemTapLiveness::deviceLost;
  return health_->liveness(callbackTimeoutNanos);
}

// ---- the input callback ----

std::optional<audio::AudioBuffer> pcmBuffer(const audio::AudioBuffer& buffer,
                                            const audio::AudioFormat& format) {
  if (buffer.format != format || buffer.frameLength == 0) return std::nullopt;
  if (buffer.planes.size() != format.planeCount()) return std::nullopt;
  for (const void* plane : buffer.planes) {
    if (plane == nullptr) return std::nullopt;
  }
  return buffer;
}

std::optional<bool> rawNonzero(const audio::AudioBuffer& buffer) {
  // An empty answer means the samples were not examined, which differs from false, the answer for
  // silence.
  if (buffer.format.sampleKind != audio::SampleKind::float32) return std::nullopt;
  for (size_t plane = 0; plane < buffer.planes.size(); ++plane) {
    for (const float sample : buffer.floatPlane(plane)) {
      if (hasSignal(sample)) return true;
    }
  }
  return false;
}

// Members are initialised in the order the class declares them, so converter_ must stay ahead of
// format_, and format_ ahead of formatFields_. The converter must not be null, as its input format
// is read here.
SystemTapInput::SystemTapInput(std::weak_ptr<SystemAudioMixGate> gate,
                               std::shared_ptr<SystemTapHealth> health,
                               std::unique_ptr<audio::AudioConverter> converter,
                               SystemAttachToken token)
    : gate_(std::move(gate)),
      health_(std::move(health)),
      converter_(std::move(converter)),
      token_(token),
      format_(converter_->inputFormat()),
      formatFields_(systemTapFormatFields(format_)) {}

void SystemTapInput::onSystemAudio(const audio::AudioBuffer& buffer) {
  const auto gate = gate_.lock();
  if (!gate) return;
  // Noted before the buffer is checked, so a tap that delivers unusable buffers still counts as
  // calling back; the gate hears of the bad buffer through observe.
  health_->noteCallback();
  const auto pcm = pcmBuffer(buffer, format_);
  if (!pcm) {
    gate->observe(token_, std::nullopt, 0, std::nullopt, formatFields_, "invalid_buffer", false);
    return;
  }
  const auto raw = rawNonzero(*pcm);

  // Grows only when a callback brings more frames than any before it.
  const auto capacity = audio::AudioConverter::outputCapacity(format_, pcm->frameLength);
  if (capacity && scratch_.size() < *capacity) scratch_.resize(*capacity);
  std::optional<int64_t> errorCode;
  size_t frames = 0;
  if (capacity) {
    const auto result = converter_->convert(*pcm, std::span<float>(scratch_.data(), *capacity));
    if (result.status == audio::ConversionStatus::error) {
      // A conversion error without a code becomes -1, so that errorCode is set for a failed
      // conversion and the gate gets the matching reason.
      errorCode = result.errorCode.value_or(-1);
    } else {
      frames = result.frames;
    }
  } else {
    errorCode = -1;
  }
  // This views scratch_, which the next callback overwrites, so the samples hold good for the
  // present call only. After an error the view is empty.
  const std::span<const float> converted(scratch_.data(), frames);
  bool outputNonzero = false;
  for (const float sample : converted) outputNonzero = outputNonzero || hasSignal(sample);

  // The no-output text is passed whenever there was no error, even if frames came out; the frame
  // count tells the two cases apart.
  gate->observe(token_, raw, static_cast<int64_t>(frames), errorCode, formatFields_,
                errorCode ? "conversion_error" : "conversion_no_output", outputNonzero);
  if (frames > 0) gate->append(converted, token_);
}

// ---- the build ----

std::string systemTapAggregateUID(int64_t processId, const SystemAttachToken& token) {
  // Process 412, session 3 and attach 7 end in ".412.3.7", so a rebuild with a new attach
  // generation gets a different identifier.
  return "corvena.meeting.tap." + std::to_string(processId) + "." +
         std::to_string(token.session.sessionGeneration) + "." +
         std::to_string(token.attachGeneration);
}

namespace {

// Destroys what a build created unless the build hands it over.
struct TapUnderConstruction {
  std::shared_ptr<audio::SystemTap> tap;
  ~TapUnderConstruction() {
    if (tap) tap->destroy();
  }
};

}  // namespace

std::shared_ptr<SystemTapResources> buildSystemTap(const SystemTapBuildRequest& request) {
  auto& cancellation = *request.cancellation;
  if (cancellation.isCancelled()) return nullptr;
  auto health = std::make_shared<SystemTapHealth>(request.runtime);
  TapUnderConstruction building{request.makeTap()};
  audio::SystemTap& tap = *building.tap;
  // A failed stage is reported; a cancelled build ends silently.
  const auto failed = [&](SystemTapStage stage, int32_t status) {
    // Zero is success. The true result for a failure lets the stages below return at once.
    if (status == 0) return false;
    if (request.onFailure) request.onFailure(stage, status);
    return true;
  };

  // Cancellation is tested again after the call, so a request that came in while it ran stops the
  // build before the next stage.
  if (failed(SystemTapStage::tapCreate, tap.createTap()) || cancellation.isCancelled())
    return nullptr;
  if (failed(SystemTapStage::tapUid, tap.readTapUID()) || cancellation.isCancelled())
    return nullptr;
  if (failed(SystemTapStage::aggregateCreate,
             tap.createAggregate(kSystemTapAggregateName,
                                 systemTapAggregateUID(request.processId, request.token))) ||
      cancellation.isCancelled()) {
    return nullptr;
  }

  const auto formatQueue = request.runtime.makeSerialQueue(
      "recorder.system-format." + std::to_string(request.token.attachGeneration),
      runtime::Qos::userInitiated);
  // The weak pointer keeps the listener from prolonging the record's life; once the record is
  // gone, a change is ignored. The note comes before the reaction, so a probe started by the
  // reaction already sees the change.
  const auto onChange = [weakHealth = std::weak_ptr(health),
                         react = request.onStreamFormatChanged] {
    const auto noted = weakHealth.lock();
    if (!noted) return;
    noted->noteStreamFormatChanged();
    if (react) react();
  };
  // Listening starts before the format is read, so a change between the two steps is noted and not
  // missed.
  if (failed(SystemTapStage::formatListener, tap.addFormatListener(formatQueue, onChange)))
    return nullptr;

  const auto format = tap.streamFormat();
  if (failed(SystemTapStage::streamFormat, format.status())) return nullptr;
  std::unique_ptr<audio::AudioConverter> converter;
  // An invalid format leaves the converter null and so shares the failure path of a converter that
  // could not be created.
  if (format.value().isValid()) converter = audio::AudioConverter::create(format.value());
  if (!converter) {
    failed(SystemTapStage::converterCreate, audio::kUnusableTapFormatStatus);
    return nullptr;
  }

  if (cancellation.isCancelled()) return nullptr;
  // The callback's lambda holds this object, so the converter and scratch space live as long as
  // the callback does.
  auto input =
      std::make_shared<SystemTapInput>(request.gate, health, std::move(converter), request.token);
  if (failed(SystemTapStage::ioprocCreate,
             tap.createInputCallback(
                 [input](const audio::AudioBuffer& buffer) { input->onSystemAudio(buffer); })) ||
      cancellation.isCancelled()) {
    return nullptr;
  }
  if (failed(SystemTapStage::deviceStart, tap.start()) || cancellation.isCancelled())
    return nullptr;
  // Moving the tap out leaves the guard empty, so its destructor does not destroy the running tap.
  return std::make_shared<SystemTapResources>(std::move(building.tap), request.token,
                                              std::move(health));
}

}  // namespace corvena::recorder
