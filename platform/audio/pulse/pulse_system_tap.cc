#include "platform/audio/pulse/pulse_system_tap.h"

#include <mutex>
#include <utility>

namespace corvena::audio::pulse {

namespace {

// 40 ms buffers: long enough that every one yields converted frames (the resampler works in
// blocks), short enough that little waits before it reaches the mix.
constexpr double kBufferSeconds = 0.040;
// The latency asked of the server: what the microphone asks, since the system audio is mixed
// into the microphone's 85 ms blocks; anything shorter only makes the server (PipeWire's whole
// graph) wake more often.
constexpr double kFragmentSeconds = 0.080;
constexpr double kRingSeconds = 2.0;

int32_t negative(int32_t status) {
  return status > 0 ? -status : status;
}

}  // namespace

PulseSystemTap::PulseSystemTap(runtime::Runtime& runtime,
                               std::function<std::shared_ptr<PulseClient>()> connect,
                               uint64_t index)
    : runtime_(runtime),
      connect_(std::move(connect)),
      audioQueue_(runtime.makeSerialQueue("pulse.system-tap-" + std::to_string(index),
                                          runtime::Qos::userInteractive)) {}

PulseSystemTap::~PulseSystemTap() {
  destroy();
}

std::shared_ptr<PulseClient> PulseSystemTap::client() {
  runtime::NamedLockGuard held(stateLock_);
  return client_;
}

int32_t PulseSystemTap::createTap() {
  const auto client = connect_ ? connect_() : nullptr;
  if (!client || !client->connected()) return negative(PulseClient::kNotConnectedStatus);
  const auto defaults = client->serverDefaults();
  if (!defaults.ok()) return negative(defaults.status());
  if (!defaults.value().sink) return negative(PulseClient::kNoSuchEntityStatus);
  const auto sink = client->sink(*defaults.value().sink);
  if (!sink.ok()) return negative(sink.status());
  runtime::NamedLockGuard held(stateLock_);
  client_ = client;
  sink_ = sink.value();
  return 0;
}

int32_t PulseSystemTap::readTapUID() {
  std::string monitorName;
  {
    runtime::NamedLockGuard held(stateLock_);
    if (!sink_ || sink_->monitorSourceName.empty())
      return negative(PulseClient::kNoSuchEntityStatus);
    monitorName = sink_->monitorSourceName;
  }
  const auto monitor = client()->source(monitorName);
  if (!monitor.ok()) return negative(monitor.status());
  runtime::NamedLockGuard held(stateLock_);
  monitor_ = monitor.value();
  return 0;
}

int32_t PulseSystemTap::createAggregate(const std::string& name, const std::string&) {
  // The server needs no device of its own: the monitor stream is the capture. Its name is
  // what the user sees in their mixer.
  runtime::NamedLockGuard held(stateLock_);
  streamName_ = name;
  return 0;
}

int32_t PulseSystemTap::addFormatListener(std::shared_ptr<runtime::SerialQueue> queue,
                                          std::function<void()> onChange) {
  runtime::NamedLockGuard held(stateLock_);
  formatQueue_ = std::move(queue);
  formatListener_ = std::make_shared<std::function<void()>>(std::move(onChange));
  return 0;
}

HardwareResult<AudioFormat> PulseSystemTap::streamFormat() {
  runtime::NamedLockGuard held(stateLock_);
  if (!monitor_)
    return HardwareResult<AudioFormat>::failure(negative(PulseClient::kNoSuchEntityStatus));
  format_ = AudioFormat{monitor_->sampleRate, monitor_->channels, SampleKind::float32, true};
  return format_;
}

int32_t PulseSystemTap::createInputCallback(InputCallback callback) {
  runtime::NamedLockGuard held(stateLock_);
  if (!monitor_ || !format_.isValid()) return negative(PulseClient::kNoSuchEntityStatus);
  input_ = std::make_shared<InputCallback>(std::move(callback));
  const auto bufferFrames =
      std::max<uint32_t>(1, static_cast<uint32_t>(format_.sampleRate * kBufferSeconds));
  scratch_.assign(size_t{bufferFrames} * format_.channels, 0.0f);
  runtime::NamedLockGuard ring(ringLock_);
  ring_.emplace(format_.channels, bufferFrames,
                static_cast<uint32_t>(format_.sampleRate * kRingSeconds));
  lostTime_.emplace(format_.sampleRate);
  return 0;
}

int32_t PulseSystemTap::start() {
  RecordRequest request;
  {
    runtime::NamedLockGuard held(stateLock_);
    if (!monitor_ || !input_) return negative(PulseClient::kNoSuchEntityStatus);
    request.source = *monitor_;
    request.streamName = streamName_;
    request.pinned = true;
    request.fragmentFrames = static_cast<uint32_t>(monitor_->sampleRate * kFragmentSeconds);
    runtime::NamedLockGuard ring(ringLock_);
    accepting_ = true;
  }
  // The stream is destroyed before this tap, and no callback runs after that.
  auto opened = RecordStream::open(
      client(), request,
      RecordCallbacks{[this](std::span<const float> s) { onSamples(s); },
                      [this](size_t n) { onHole(n); },
                      [](const std::optional<SourceDescription>&) {}, [this] { onEnded(); }});
  if (!opened.stream) {
    runtime::NamedLockGuard ring(ringLock_);
    accepting_ = false;
    return negative(
        static_cast<int32_t>(opened.error ? opened.error->code : PulseClient::kNotConnectedStatus));
  }
  {
    runtime::NamedLockGuard held(stateLock_);
    stream_ = std::move(opened.stream);
  }
  // The default sink may have moved while the stream was being set up.
  handleServerChange();
  return 0;
}

bool PulseSystemTap::isAlive() {
  std::optional<std::string> name;
  {
    runtime::NamedLockGuard held(stateLock_);
    if (destroyed_ || ended_ || !stream_ || !sink_) return false;
    name = sink_->name;
  }
  const auto connection = client();
  return connection && connection->connected() && connection->sink(*name).ok();
}

void PulseSystemTap::destroy() {
  std::unique_ptr<RecordStream> stream;
  std::shared_ptr<runtime::SerialQueue> formatQueue;
  {
    runtime::NamedLockGuard held(stateLock_);
    destroyed_ = true;
    stream = std::move(stream_);
    formatListener_.reset();
    formatQueue = formatQueue_;
    input_.reset();
    runtime::NamedLockGuard ring(ringLock_);
    accepting_ = false;
    if (ring_) ring_->clear();
  }
  stream.reset();  // takes the loop's lock: outside ours
  // From here no delivery or listener call starts; one already running is waited for, so its
  // owner may free what the callback uses as soon as destroy returns.
  waitForCallbacksInFlight(audioQueue_);
  if (formatQueue) waitForCallbacksInFlight(formatQueue);
}

// A task of `queue` is either the caller itself (destroy called from inside a callback, or the
// last owner let go there: the callback in flight is on the caller's own stack and nothing
// follows it) or finished once an empty task has run after it. The caller must not hold a lock
// the callback takes: the callback could then never finish.
void PulseSystemTap::waitForCallbacksInFlight(const std::shared_ptr<runtime::SerialQueue>& queue) {
  if (queue->isCurrent()) return;
  runtime::assertNoNamedLockHeld("PulseSystemTap::destroy waiting for a callback in flight");
  queue->sync([] {});
}

std::optional<std::string> PulseSystemTap::capturedSinkName() {
  runtime::NamedLockGuard held(stateLock_);
  if (!stream_ || destroyed_ || !sink_) return std::nullopt;
  return sink_->name;
}

void PulseSystemTap::handleServerChange() {
  const auto captured = capturedSinkName();
  const auto connection = client();
  if (!captured || !connection || !connection->connected()) return;
  const auto defaults = connection->serverDefaults();
  if (!defaults.ok()) return;  // unknown is not a change; the next event reads again
  if (defaults.value().sink != captured) postFormatChange();
}

void PulseSystemTap::handleSinkEvent(const PulseEvent& event) {
  std::optional<SinkDescription> captured;
  {
    runtime::NamedLockGuard held(stateLock_);
    if (!stream_ || destroyed_ || !sink_ || sink_->index != event.index) return;
    captured = sink_;
  }
  if (event.change == PulseChange::removed) {
    postFormatChange();
    return;
  }
  // Volume and mute change a sink too: only a new sample spec is a new format.
  const auto now = client()->sink(captured->name);
  if (now.ok() && now.value().sampleRate == captured->sampleRate &&
      now.value().channels == captured->channels)
    return;
  postFormatChange();
}

// Once per tap: its owner rebuilds it, and a rebuilt tap is a new one.
void PulseSystemTap::postFormatChange() {
  std::shared_ptr<std::function<void()>> listener;
  std::shared_ptr<runtime::SerialQueue> queue;
  {
    runtime::NamedLockGuard held(stateLock_);
    if (changeReported_ || destroyed_ || !formatListener_ || !formatQueue_) return;
    changeReported_ = true;
    listener = formatListener_;
    queue = formatQueue_;
  }
  queue->async([weak = weak_from_this(), listener] {
    const auto self = weak.lock();
    if (self && self->listening()) (*listener)();
  });
}

bool PulseSystemTap::listening() {
  runtime::NamedLockGuard held(stateLock_);
  return !destroyed_;
}

// ---- loop thread: copy and post only ----

void PulseSystemTap::onSamples(std::span<const float> samples) {
  runtime::NamedLockGuard held(ringLock_);
  if (!accepting_ || !ring_) return;
  ring_->append(samples);
  bridgeLostTimeLocked(samples.size(), LostTimeBridge::isQuiet(samples));
  scheduleDrainLocked();
}

void PulseSystemTap::onHole(size_t samples) {
  runtime::NamedLockGuard held(ringLock_);
  if (!accepting_ || !ring_) return;
  ring_->appendSilence(samples);
  bridgeLostTimeLocked(samples, true);
  scheduleDrainLocked();
}

// Time the server dropped before the samples reached us becomes silence, so the system audio
// stays where it was played against the microphone's timeline.
void PulseSystemTap::bridgeLostTimeLocked(size_t samples, bool quiet) {
  if (!lostTime_) return;
  const uint32_t channels = ring_->channels();
  const size_t lost = lostTime_->delivered(runtime_.uptimeSeconds(), samples / channels, quiet);
  if (lost > 0) ring_->appendSilence(lost * channels);
}

void PulseSystemTap::scheduleDrainLocked() {
  if (drainPosted_) return;
  drainPosted_ = true;
  audioQueue_->async([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->drain();
  });
}

void PulseSystemTap::onEnded() {
  {
    runtime::NamedLockGuard held(stateLock_);
    ended_ = true;
    runtime::NamedLockGuard ring(ringLock_);
    accepting_ = false;
  }
  // The sink went away (or the server did): what is captured is not what the user hears.
  postFormatChange();
}

// ---- audio queue ----

void PulseSystemTap::drain() {
  while (true) {
    // Read for every buffer: a callback that destroys the tap ends the delivery after it.
    std::shared_ptr<InputCallback> input;
    {
      runtime::NamedLockGuard held(stateLock_);
      input = input_;
    }
    uint32_t frames = 0;
    {
      runtime::NamedLockGuard held(ringLock_);
      if (!ring_ || !ring_->takeBuffer(scratch_)) {
        drainPosted_ = false;
        return;
      }
      frames = ring_->bufferFrames();
    }
    if (!input) continue;
    const void* plane = scratch_.data();
    (*input)(AudioBuffer{format_, frames, std::span<const void* const>(&plane, 1)});
  }
}

}  // namespace corvena::audio::pulse
