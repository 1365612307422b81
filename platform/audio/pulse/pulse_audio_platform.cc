#include "platform/audio/pulse/pulse_audio_platform.h"
#include "platform/audio/lock_ranks.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/logind_keep_awake.h"
#include "platform/audio/pulse/device_directory.h"
#include "platform/audio/pulse/pulse_capture_engine.h"
#include "platform/audio/pulse/pulse_system_tap.h"
#include "platform/audio/system_audio_permission.h"
#include "platform/runtime/named_lock.h"

namespace corvena::audio::pulse {

namespace {

using Connection = PulseConnection;

// The default device names as last read; nothing where none was known.
struct DefaultNames {
  std::optional<std::string> source;
  std::optional<std::string> sink;
};

bool roleChanged(DefaultDeviceRole role, const DefaultNames& before, const DefaultNames& now) {
  return role == DefaultDeviceRole::input ? before.source != now.source : before.sink != now.sink;
}

// Safe to call from any thread but the main loop's, and no call waits for a connection: a
// server that accepts and never answers must not hold up the caller (the recorder's control
// queue). Connecting runs on connectQueue_, one attempt at a time, started whenever someone
// needs the server and no live connection exists. Server events are handled on eventQueue_,
// where the defaults are re-read and compared and source events are handed to the engines;
// listeners run on their own queues. lock_ guards connection_, connecting_, engines_, taps_,
// listeners_ and known_; no server call is made while it is held.
class PulseAudioPlatform final : public AudioPlatform,
                                 public Hardware,
                                 public std::enable_shared_from_this<PulseAudioPlatform> {
 public:
  PulseAudioPlatform(runtime::Runtime& runtime, PulseClientOptions options)
      : runtime_(runtime),
        options_(std::move(options)),
        eventQueue_(runtime.makeSerialQueue("pulse.events", runtime::Qos::userInitiated)),
        connectQueue_(runtime.makeSerialQueue("pulse.connect", runtime::Qos::userInitiated)) {}

  // Starts connecting, so that the server is usually reachable by the time it is needed.
  void connectSoon() { connection(); }

  std::shared_ptr<CaptureEngine> makeCaptureEngine() override;
  std::shared_ptr<SystemTap> makeSystemTap() override;
  Hardware& hardware() override { return *this; }
  SystemAudioPermission& systemAudioPermission() override { return permission_; }
  KeepAwake& keepAwake() override { return keepAwake_; }

  HardwareResult<DeviceId> defaultDevice(DefaultDeviceRole role) override;
  HardwareResult<std::string> deviceUID(DeviceId device) override;
  bool addDefaultDeviceListener(DefaultDeviceRole role, std::shared_ptr<runtime::SerialQueue> queue,
                                std::function<void()> onChange) override;

 private:
  struct Listener {
    DefaultDeviceRole role;
    std::shared_ptr<runtime::SerialQueue> queue;
    std::function<void()> onChange;
  };

  // The live connection; without one, nothing now and an attempt to connect starts.
  Connection connection();
  std::optional<Connection> liveConnection();
  // Connect queue.
  void connectNow();
  PulseClientCallbacks callbacksFor(uint64_t serial);

  // Event queue.
  void handleEvent(uint64_t serial, const PulseEvent& event);
  void refreshDefaults();

  runtime::Runtime& runtime_;
  const PulseClientOptions options_;
  const std::shared_ptr<runtime::SerialQueue> eventQueue_;
  const std::shared_ptr<runtime::SerialQueue> connectQueue_;
  const std::shared_ptr<DeviceDirectory> devices_ = std::make_shared<DeviceDirectory>();
  LinuxSystemAudioPermission permission_;
  LogindKeepAwake keepAwake_;

  runtime::NamedLock lock_{"PulseAudioPlatform.lock", lockRank::pulsePlatform};
  Connection connection_ GUARDED_BY(lock_);
  uint64_t lastSerial_ GUARDED_BY(lock_) = 0;
  bool connecting_ GUARDED_BY(lock_) = false;  // an attempt is queued or running
  uint64_t enginesMade_ GUARDED_BY(lock_) = 0;
  std::vector<std::weak_ptr<PulseCaptureEngine>> engines_ GUARDED_BY(lock_);
  std::vector<std::weak_ptr<PulseSystemTap>> taps_ GUARDED_BY(lock_);
  std::vector<Listener> listeners_ GUARDED_BY(lock_);
  std::optional<DefaultNames> known_ GUARDED_BY(lock_);  // unset until first read
};

std::optional<Connection> PulseAudioPlatform::liveConnection() {
  runtime::NamedLockGuard held(lock_);
  if (connection_.client && connection_.client->connected()) return connection_;
  return std::nullopt;
}

PulseClientCallbacks PulseAudioPlatform::callbacksFor(uint64_t serial) {
  // On the loop thread: post only.
  auto post = [queue = eventQueue_, weak = weak_from_this(),
               serial](std::optional<PulseEvent> event) {
    queue->async([weak, serial, event] {
      const auto self = weak.lock();
      if (!self) return;
      if (event) {
        self->handleEvent(serial, *event);
      } else {
        self->refreshDefaults();
      }
    });
  };
  return PulseClientCallbacks{[post](const PulseEvent& event) { post(event); },
                              [post] { post(std::nullopt); }};
}

Connection PulseAudioPlatform::connection() {
  runtime::NamedLockGuard held(lock_);
  if (connection_.client && connection_.client->connected()) return connection_;
  if (!connecting_) {
    connecting_ = true;
    connectQueue_->async([weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->connectNow();
    });
  }
  return Connection{};
}

void PulseAudioPlatform::connectNow() {
  uint64_t serial = 0;
  {
    runtime::NamedLockGuard held(lock_);
    serial = ++lastSerial_;
  }
  auto connected = PulseClient::connect(options_, callbacksFor(serial));
  {
    runtime::NamedLockGuard held(lock_);
    connecting_ = false;
    if (!connected.ok()) return;
    connection_ = Connection{connected.value(), serial};
  }
  // The defaults may have changed while there was no connection.
  eventQueue_->async([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->refreshDefaults();
  });
}

std::shared_ptr<CaptureEngine> PulseAudioPlatform::makeCaptureEngine() {
  uint64_t index = 0;
  {
    runtime::NamedLockGuard held(lock_);
    index = ++enginesMade_;
  }
  const auto connect = [weak = weak_from_this()] {
    const auto self = weak.lock();
    return self ? self->connection() : Connection{};
  };
  auto engine = std::make_shared<PulseCaptureEngine>(
      PulseEngineContext{runtime_, connect, devices_, eventQueue_, index});
  runtime::NamedLockGuard held(lock_);
  std::erase_if(engines_, [](const auto& entry) { return entry.expired(); });
  engines_.push_back(engine);
  return engine;
}

std::shared_ptr<SystemTap> PulseAudioPlatform::makeSystemTap() {
  const auto connect = [weak = weak_from_this()] {
    const auto self = weak.lock();
    return self ? self->connection().client : nullptr;
  };
  runtime::NamedLockGuard held(lock_);
  auto tap = std::make_shared<PulseSystemTap>(runtime_, connect, ++enginesMade_);
  std::erase_if(taps_, [](const auto& entry) { return entry.expired(); });
  taps_.push_back(tap);
  return tap;
}

HardwareResult<DeviceId> PulseAudioPlatform::defaultDevice(DefaultDeviceRole role) {
  const auto client = connection().client;
  if (!client) return HardwareResult<DeviceId>::failure(PulseClient::kNotConnectedStatus);
  const auto defaults = client->serverDefaults();
  if (!defaults.ok()) return HardwareResult<DeviceId>::failure(defaults.status());
  // The server names no default when it has no device of that kind: a complete answer.
  if (role == DefaultDeviceRole::input) {
    const auto& name = defaults.value().source;
    if (!name) return kNoDevice;
    const auto source = client->source(*name);
    if (!source.ok()) return HardwareResult<DeviceId>::failure(source.status());
    // A monitor records what a sink plays: the machine has no microphone to offer.
    if (source.value().isMonitor) return kNoDevice;
    return devices_->idOf(DeviceKind::source, *name);
  }
  // Linux has no separate output for alerts: the default sink serves as both.
  const auto& name = defaults.value().sink;
  if (!name) return kNoDevice;
  const auto sink = client->sink(*name);
  if (!sink.ok()) return HardwareResult<DeviceId>::failure(sink.status());
  return devices_->idOf(DeviceKind::sink, *name);
}

HardwareResult<std::string> PulseAudioPlatform::deviceUID(DeviceId device) {
  const auto entry = devices_->lookup(device);
  if (!entry) return HardwareResult<std::string>::failure(PulseClient::kNoSuchEntityStatus);
  const auto client = connection().client;
  if (!client) return HardwareResult<std::string>::failure(PulseClient::kNotConnectedStatus);
  const int32_t status = entry->kind == DeviceKind::source ? client->source(entry->name).status()
                                                           : client->sink(entry->name).status();
  if (status != 0) return HardwareResult<std::string>::failure(status);
  return entry->name;
}

bool PulseAudioPlatform::addDefaultDeviceListener(DefaultDeviceRole role,
                                                  std::shared_ptr<runtime::SerialQueue> queue,
                                                  std::function<void()> onChange) {
  {
    runtime::NamedLockGuard held(lock_);
    listeners_.push_back(Listener{role, std::move(queue), std::move(onChange)});
  }
  // Listening needs a connection; without a server the listener waits for the next one.
  connection();
  return true;
}

void PulseAudioPlatform::handleEvent(uint64_t serial, const PulseEvent& event) {
  std::vector<std::shared_ptr<PulseCaptureEngine>> engines;
  std::vector<std::shared_ptr<PulseSystemTap>> taps;
  {
    runtime::NamedLockGuard held(lock_);
    if (serial != connection_.serial) return;  // an event of a connection since replaced
    for (const auto& entry : engines_) {
      if (auto engine = entry.lock()) engines.push_back(std::move(engine));
    }
    for (const auto& entry : taps_) {
      if (auto tap = entry.lock()) taps.push_back(std::move(tap));
    }
  }
  std::erase_if(engines,
                [serial](const auto& engine) { return engine->connectionSerial() != serial; });
  switch (event.facility) {
    case PulseFacility::server:
      refreshDefaults();
      for (const auto& tap : taps) tap->handleServerChange();
      break;
    case PulseFacility::source:
      for (const auto& engine : engines) engine->handleSourceEvent(event);
      break;
    case PulseFacility::sink:
      for (const auto& tap : taps) tap->handleSinkEvent(event);
      break;
  }
}

// The server says only that something changed: re-read the defaults and tell each role's
// listeners when its device is another one now. A lost connection knows no defaults.
void PulseAudioPlatform::refreshDefaults() {
  DefaultNames now;
  if (const auto live = liveConnection()) {
    const auto defaults = live->client->serverDefaults();
    if (!defaults.ok()) return;  // unknown is not a change; the next event reads again
    now = DefaultNames{defaults.value().source, defaults.value().sink};
  }
  std::vector<Listener> changed;
  {
    runtime::NamedLockGuard held(lock_);
    const std::optional<DefaultNames> before = std::exchange(known_, now);
    if (!before) return;
    for (const auto& listener : listeners_) {
      if (roleChanged(listener.role, *before, now)) changed.push_back(listener);
    }
  }
  for (const auto& listener : changed) listener.queue->async(listener.onChange);
}

}  // namespace

std::shared_ptr<AudioPlatform> makePulseAudioPlatform(runtime::Runtime& runtime,
                                                      PulseClientOptions options) {
  auto platform = std::make_shared<PulseAudioPlatform>(runtime, std::move(options));
  platform->connectSoon();
  return platform;
}

}  // namespace corvena::audio::pulse
