#include "platform/audio/pulse/pulse_capture_engine.h"

#include <mutex>
#include <utility>

namespace corvena::audio::pulse {

namespace {

// The latency asked of the server: the level meter's 80 ms, no less. A 4096-frame tap buffer
// (85 ms at 48 kHz) then fills from about one fragment instead of waiting for the server's
// default of about 2 s, and the server is not made to wake more often than that (PipeWire runs
// its whole graph at the shortest latency any stream asks for, and changes it, dropping a block
// from every capture stream, whenever that shortest latency changes).
constexpr double kFragmentSeconds = 0.080;
// Samples waiting for a tap that fell behind are kept up to this long, then dropped.
constexpr double kRingSeconds = 5.0;

AudioFormat deliveredFormat(const SourceDescription& source) {
  return AudioFormat{source.sampleRate, source.channels, SampleKind::float32, true};
}

bool sameFormat(const SourceDescription& a, const SourceDescription& b) {
  return a.sampleRate == b.sampleRate && a.channels == b.channels && a.isMonitor == b.isMonitor;
}

}  // namespace

PulseCaptureEngine::PulseCaptureEngine(PulseEngineContext context)
    : runtime_(context.runtime),
      liveConnection_(std::move(context.connection)),
      devices_(std::move(context.devices)),
      notifyQueue_(std::move(context.notifyQueue)),
      audioQueue_(runtime_.makeSerialQueue("pulse.capture-" + std::to_string(context.index),
                                           runtime::Qos::userInteractive)) {}

PulseCaptureEngine::~PulseCaptureEngine() {
  stop();
}

std::shared_ptr<PulseClient> PulseCaptureEngine::client() {
  runtime::NamedLockGuard held(stateLock_);
  if (!connection_.client && liveConnection_) connection_ = liveConnection_();
  return connection_.client;
}

uint64_t PulseCaptureEngine::connectionSerial() {
  runtime::NamedLockGuard held(stateLock_);
  return connection_.serial;
}

std::optional<SourceDescription> PulseCaptureEngine::defaultMicrophone() {
  const auto client = this->client();
  if (!client || !client->connected()) return std::nullopt;
  const auto defaults = client->serverDefaults();
  if (!defaults.ok() || !defaults.value().source) return std::nullopt;
  auto source = client->source(*defaults.value().source);
  if (!source.ok() || source.value().isMonitor) return std::nullopt;
  if (!deliveredFormat(source.value()).isValid()) return std::nullopt;
  return source.value();
}

AudioFormat PulseCaptureEngine::inputFormat() {
  const auto microphone = defaultMicrophone();
  return microphone ? deliveredFormat(*microphone) : AudioFormat{};
}

void PulseCaptureEngine::installTap(uint32_t bufferFrames, TapCallback callback) {
  runtime::NamedLockGuard held(stateLock_);
  if (bufferFrames != 0) bufferFrames_ = bufferFrames;
  tap_ = std::make_shared<TapCallback>(std::move(callback));
}

void PulseCaptureEngine::removeTap() {
  runtime::NamedLockGuard held(stateLock_);
  tap_.reset();
}

std::optional<NativeError> PulseCaptureEngine::notConnectedError() {
  const auto client = this->client();
  if (client && client->connected()) return std::nullopt;
  return NativeError{kPulseErrorDomain, PulseClient::kNotConnectedStatus,
                     "no sound server is reachable"};
}

std::optional<NativeError> PulseCaptureEngine::prepare() {
  return notConnectedError();
}

RecordCallbacks PulseCaptureEngine::streamCallbacks() {
  // The stream is destroyed before this engine, and no callback runs after that.
  return RecordCallbacks{
      [this](std::span<const float> samples) { onSamples(samples); },
      [this](size_t samples) { onHole(samples); },
      [this](const std::optional<SourceDescription>& source) { onMoved(source); },
      [this] { onEnded(); },
  };
}

std::optional<NativeError> PulseCaptureEngine::start() {
  if (auto error = notConnectedError()) return error;
  const auto microphone = defaultMicrophone();
  if (!microphone) {
    return NativeError{kPulseErrorDomain, PulseClient::kNoSuchEntityStatus,
                       "the default source is not a microphone"};
  }
  uint64_t generation = 0;
  {
    runtime::NamedLockGuard held(stateLock_);
    if (running_ || streaming_) return std::nullopt;
    streaming_ = true;
    generation = runGeneration_;
    runtime::NamedLockGuard ring(ringLock_);
    ring_.emplace(microphone->channels, bufferFrames_,
                  static_cast<uint32_t>(microphone->sampleRate * kRingSeconds));
    ringFormat_ = deliveredFormat(*microphone);
    lostTime_.emplace(ringFormat_.sampleRate);
    accepting_ = true;
  }
  const auto fragmentFrames = static_cast<uint32_t>(microphone->sampleRate * kFragmentSeconds);
  auto opened =
      RecordStream::open(client(), RecordRequest{*microphone, fragmentFrames}, streamCallbacks());
  std::unique_ptr<RecordStream> discarded;  // destroyed outside the locks
  {
    runtime::NamedLockGuard held(stateLock_);
    if (opened.stream && runGeneration_ == generation) {
      bound_ = opened.stream->source();
      stream_ = std::move(opened.stream);
      running_ = true;
      return std::nullopt;
    }
    discarded = std::move(opened.stream);  // stopped while it was opening
    if (runGeneration_ == generation) streaming_ = false;
    runtime::NamedLockGuard ring(ringLock_);
    accepting_ = false;
  }
  if (opened.error) return opened.error;
  return NativeError{kPulseErrorDomain, PulseClient::kNotConnectedStatus, "stopped while starting"};
}

void PulseCaptureEngine::stop() {
  std::unique_ptr<RecordStream> stream;
  {
    runtime::NamedLockGuard held(stateLock_);
    ++runGeneration_;
    running_ = false;
    streaming_ = false;
    stream = std::move(stream_);
  }
  {
    runtime::NamedLockGuard held(ringLock_);
    accepting_ = false;
    if (ring_) ring_->clear();
  }
  stream.reset();  // takes the loop's lock: outside ours
  waitForDeliveryInFlight();
}

// Once stop returns the recorder may retire what the tap writes into. From inside the tap (or
// when the last owner lets go there) the delivery in flight is the caller's own, and drain
// delivers nothing after it; anywhere else an empty task on the audio queue runs only after
// it. The caller must not hold a lock the tap takes: the tap could then never finish.
void PulseCaptureEngine::waitForDeliveryInFlight() {
  if (audioQueue_->isCurrent()) return;
  runtime::assertNoNamedLockHeld("PulseCaptureEngine::stop waiting for a delivery in flight");
  audioQueue_->sync([] {});
}

void PulseCaptureEngine::setConfigurationChangeHandler(std::function<void()> handler) {
  runtime::NamedLockGuard held(stateLock_);
  changeHandler_ = handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
}

std::optional<DeviceId> PulseCaptureEngine::boundDeviceId() {
  {
    runtime::NamedLockGuard held(stateLock_);
    if (running_) {
      if (!bound_ || bound_->isMonitor) return std::nullopt;
      return devices_->idOf(DeviceKind::source, bound_->name);
    }
  }
  const auto microphone = defaultMicrophone();
  if (!microphone) return std::nullopt;
  return devices_->idOf(DeviceKind::source, microphone->name);
}

// ---- the stream's callbacks, on the loop thread ----

void PulseCaptureEngine::onSamples(std::span<const float> samples) {
  runtime::NamedLockGuard held(ringLock_);
  if (!accepting_ || !ring_) return;
  ring_->append(samples);
  bridgeLostTimeLocked(samples.size(), LostTimeBridge::isQuiet(samples));
  scheduleDrainLocked();
}

void PulseCaptureEngine::onHole(size_t samples) {
  runtime::NamedLockGuard held(ringLock_);
  if (!accepting_ || !ring_) return;
  ring_->appendSilence(samples);
  bridgeLostTimeLocked(samples, true);
  scheduleDrainLocked();
}

// Time the server dropped before the samples reached us becomes silence, so the microphone's
// timeline keeps the wall clock.
void PulseCaptureEngine::bridgeLostTimeLocked(size_t samples, bool quiet) {
  if (!lostTime_) return;
  const uint32_t channels = ring_->channels();
  const size_t lost = lostTime_->delivered(runtime_.uptimeSeconds(), samples / channels, quiet);
  if (lost > 0) ring_->appendSilence(lost * channels);
}

void PulseCaptureEngine::onMoved(const std::optional<SourceDescription>& source) {
  rebind(source);
  postConfigurationChange();
}

void PulseCaptureEngine::onEnded() {
  rebind(std::nullopt);
  postConfigurationChange();
}

void PulseCaptureEngine::rebind(const std::optional<SourceDescription>& source) {
  runtime::NamedLockGuard held(stateLock_);
  bound_ = source;
  runtime::NamedLockGuard ring(ringLock_);
  accepting_ = streaming_ && source && !source->isMonitor;
  // Another source delivers on its own schedule: its timing starts over.
  if (lostTime_) lostTime_.emplace(ringFormat_.sampleRate);
}

void PulseCaptureEngine::postConfigurationChange() {
  std::shared_ptr<std::function<void()>> handler;
  {
    runtime::NamedLockGuard held(stateLock_);
    if (!running_) return;
    handler = changeHandler_;
  }
  if (handler) notifyQueue_->async([handler] { (*handler)(); });
}

// ---- source events, on the notify queue ----

void PulseCaptureEngine::handleSourceEvent(const PulseEvent& event) {
  std::optional<SourceDescription> bound;
  {
    runtime::NamedLockGuard held(stateLock_);
    if (!running_ || !bound_ || bound_->index != event.index) return;
    bound = bound_;
  }
  if (event.change == PulseChange::removed) {
    rebind(std::nullopt);
    postConfigurationChange();
    return;
  }
  // Volume, mute and suspension change a source too: only a new format is a new configuration.
  const auto now = client()->source(event.index);
  if (now.ok() && sameFormat(now.value(), *bound)) return;
  rebind(now.ok() ? std::optional(now.value()) : std::nullopt);
  postConfigurationChange();
}

// ---- delivery, on the audio queue ----

void PulseCaptureEngine::scheduleDrainLocked() {
  if (drainPosted_) return;
  drainPosted_ = true;
  audioQueue_->async([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->drain();
  });
}

void PulseCaptureEngine::drain() {
  while (true) {
    // Read for every buffer: a tap that stops the engine ends the delivery after it.
    std::shared_ptr<TapCallback> tap;
    {
      runtime::NamedLockGuard held(stateLock_);
      if (streaming_) tap = tap_;
    }
    std::optional<std::vector<float>> samples;
    AudioFormat format;
    uint32_t frames = 0;
    {
      runtime::NamedLockGuard held(ringLock_);
      if (ring_) samples = ring_->takeBuffer();
      if (!samples) {
        drainPosted_ = false;
        return;
      }
      format = ringFormat_;
      frames = ring_->bufferFrames();
    }
    if (!tap) continue;
    const void* plane = samples->data();
    (*tap)(AudioBuffer{format, frames, std::span<const void* const>(&plane, 1)});
  }
}

}  // namespace corvena::audio::pulse
