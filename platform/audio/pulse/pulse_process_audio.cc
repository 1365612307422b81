#include "platform/audio/pulse/pulse_process_audio.h"
#include "platform/audio/lock_ranks.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/linux_process_info.h"
#include "platform/audio/pulse/stream_activity.h"
#include "platform/audio/pulse/stream_filter.h"
#include "platform/runtime/named_lock.h"

namespace corvena::audio::pulse {

namespace {

// Handles of processes the server knows only by a sandbox's application id; host processes
// are handled by their process id, which is below this.
constexpr uint32_t kSandboxedObjectBase = 0x80000000u;

std::optional<std::string> propertyOf(const Properties& first, const Properties& second,
                                      const char* key) {
  for (const Properties* properties : {&first, &second}) {
    const auto found = properties->find(key);
    if (found != properties->end() && !found->second.empty()) return found->second;
  }
  return std::nullopt;
}

std::optional<int64_t> parsePid(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    size_t used = 0;
    const int64_t pid = std::stoll(*text, &used);
    if (used != text->size() || pid <= 0) return std::nullopt;
    return pid;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One process's streams as they are being gathered.
struct Gathered {
  AudioProcess process;
  bool devicesReadable = true;
  std::set<std::string> devices;
};

// Without a server, connecting again waits this long, so that a caller sampling every 2 s is
// not held up by a connection attempt every time.
constexpr uint64_t kReconnectBackoffNanos = 10'000'000'000;

// Safe to call from any thread but the main loop's. One caller connects at a time; the others
// find no connection meanwhile. lock_ guards client_, connecting_, lastFailedConnectNanos_,
// listeners_, lastToken_ and the refresh flags; no server call is made while it is held. The
// trackers are confined to watch_, where the server's stream events are sorted.
class PulseProcessAudio final : public ProcessAudio,
                                public std::enable_shared_from_this<PulseProcessAudio> {
 public:
  PulseProcessAudio(runtime::Runtime& runtime, PulseClientOptions options)
      : runtime_(runtime),
        options_(std::move(options)),
        watch_(runtime.makeSerialQueue("audio.process-watch", runtime::Qos::utility)) {
    options_.watchStreams = true;
  }

  HardwareResult<std::vector<AudioProcess>> processes() override;
  std::optional<uint64_t> addChangeListener(
      std::shared_ptr<runtime::SerialQueue> queue,
      std::function<void(ProcessAudioChange)> onChange) override;
  void removeChangeListener(uint64_t token) override;

 private:
  struct Listener {
    std::shared_ptr<runtime::SerialQueue> queue;
    std::function<void(ProcessAudioChange)> onChange;
  };

  std::shared_ptr<PulseClient> connection();
  void notify(const StreamEvent& event);
  // On watch_: reads one direction's streams again and tells the listeners what changed.
  void refresh(StreamDirection direction);
  void prime(std::shared_ptr<PulseClient> client);
  void tell(ProcessAudioChange change);
  // The identity of the process behind a stream; nothing when it has none that can be told.
  std::optional<Gathered> identify(const StreamDescription& stream, const Properties& client) const;

  runtime::Runtime& runtime_;
  PulseClientOptions options_;
  const LinuxProcessInfo proc_;
  runtime::NamedLock lock_{"PulseProcessAudio.lock", lockRank::pulseProcessAudio};
  std::shared_ptr<PulseClient> client_ GUARDED_BY(lock_);
  bool connecting_ GUARDED_BY(lock_) = false;
  std::optional<uint64_t> lastFailedConnectNanos_ GUARDED_BY(lock_);
  std::map<uint64_t, Listener> listeners_ GUARDED_BY(lock_);
  uint64_t lastToken_ GUARDED_BY(lock_) = 0;
  bool captureRefreshPending_ GUARDED_BY(lock_) = false;
  bool playbackRefreshPending_ GUARDED_BY(lock_) = false;
  const std::shared_ptr<runtime::SerialQueue> watch_;
  StreamActivityTracker captures_;   // on watch_
  StreamActivityTracker playbacks_;  // on watch_
};

std::shared_ptr<PulseClient> PulseProcessAudio::connection() {
  {
    runtime::NamedLockGuard held(lock_);
    if (client_ && client_->connected()) return client_;
    if (connecting_) return nullptr;
    if (lastFailedConnectNanos_ &&
        runtime_.monotonicNanos() - *lastFailedConnectNanos_ < kReconnectBackoffNanos) {
      return nullptr;
    }
    connecting_ = true;
  }
  // On the loop thread: post only. A strong reference taken there could be the last one, and
  // the connection would then be torn down on its own loop thread.
  auto connected =
      PulseClient::connect(options_, PulseClientCallbacks{},
                           [weak = weak_from_this(), watch = watch_](const StreamEvent& event) {
                             // A client's streams have events of their own.
                             if (event.facility == StreamFacility::client) return;
                             watch->async([weak, event] {
                               if (const auto self = weak.lock()) self->notify(event);
                             });
                           });
  runtime::NamedLockGuard held(lock_);
  connecting_ = false;
  if (!connected.ok()) {
    lastFailedConnectNanos_ = runtime_.monotonicNanos();
    return nullptr;
  }
  lastFailedConnectNanos_.reset();
  client_ = connected.value();
  watch_->async([weak = weak_from_this(), client = client_] {
    if (const auto self = weak.lock()) self->prime(client);
  });
  return client_;
}

// On watch_, for a stream's event. The event names no detail, so the stream list is read again;
// one read per direction is pending at a time, and it covers every event before it.
void PulseProcessAudio::notify(const StreamEvent& event) {
  const StreamDirection direction = event.facility == StreamFacility::sourceOutput
                                        ? StreamDirection::capture
                                        : StreamDirection::playback;
  {
    runtime::NamedLockGuard held(lock_);
    bool& pending =
        direction == StreamDirection::capture ? captureRefreshPending_ : playbackRefreshPending_;
    if (pending) return;
    pending = true;
  }
  watch_->async([weak = weak_from_this(), direction] {
    if (const auto self = weak.lock()) self->refresh(direction);
  });
}

void PulseProcessAudio::refresh(StreamDirection direction) {
  const bool capture = direction == StreamDirection::capture;
  std::shared_ptr<PulseClient> client;
  {
    runtime::NamedLockGuard held(lock_);
    (capture ? captureRefreshPending_ : playbackRefreshPending_) = false;
    client = client_;
  }
  if (!client || !client->connected()) return;
  const auto streams = capture ? client->sourceOutputs() : client->sinkInputs();
  // Unread, the change may have been anything.
  if (!streams.ok()) return tell(ProcessAudioChange::other);
  const OwnStreams own{client->ownClientIndex(), static_cast<int64_t>(::getpid())};
  const auto change = (capture ? captures_ : playbacks_).update(streams.value(), own);
  if (change) tell(*change);
}

// A new connection's streams are where its events start from; none of them is news.
void PulseProcessAudio::prime(std::shared_ptr<PulseClient> client) {
  const OwnStreams own{client->ownClientIndex(), static_cast<int64_t>(::getpid())};
  const auto captures = client->sourceOutputs();
  captures_.prime(captures.ok() ? captures.value() : std::vector<StreamDescription>{}, own);
  const auto playbacks = client->sinkInputs();
  playbacks_.prime(playbacks.ok() ? playbacks.value() : std::vector<StreamDescription>{}, own);
}

void PulseProcessAudio::tell(ProcessAudioChange change) {
  runtime::NamedLockGuard held(lock_);
  for (const auto& [token, listener] : listeners_) {
    listener.queue->async([onChange = listener.onChange, change] { onChange(change); });
  }
}

std::optional<uint64_t> PulseProcessAudio::addChangeListener(
    std::shared_ptr<runtime::SerialQueue> queue, std::function<void(ProcessAudioChange)> onChange) {
  uint64_t token = 0;
  {
    runtime::NamedLockGuard held(lock_);
    token = ++lastToken_;
    listeners_[token] = Listener{std::move(queue), std::move(onChange)};
  }
  connection();  // events flow only through a live connection
  return token;
}

void PulseProcessAudio::removeChangeListener(uint64_t token) {
  runtime::NamedLockGuard held(lock_);
  listeners_.erase(token);
}

std::optional<Gathered> PulseProcessAudio::identify(const StreamDescription& stream,
                                                    const Properties& client) const {
  Gathered gathered;
  AudioProcess& process = gathered.process;
  const auto pid = parsePid(propertyOf(client, stream.properties, "application.process.id"));
  // Checked by the server from the sandbox's own metadata: the one identity a client cannot forge.
  if (const auto appId = propertyOf(client, stream.properties, "pipewire.access.portal.app_id")) {
    process.object = kSandboxedObjectBase | (stream.client.value_or(0) & ~kSandboxedObjectBase);
    process.identifier = *appId;
    process.relatedIdentifiers.push_back(*appId);
    process.lifetimeKey = *appId + ":" + std::to_string(stream.client.value_or(0));
    return gathered;
  }
  if (!pid) return std::nullopt;
  process.object = static_cast<uint32_t>(*pid);
  if (const auto snap = propertyOf(client, stream.properties, "pipewire.snap.id")) {
    process.relatedIdentifiers.push_back("snap:" + *snap);
  }
  process.executablePaths = proc_.executableChain(*pid);
  if (!process.executablePaths.empty() && proc_.executablePath(*pid)) {
    process.identifier = std::filesystem::path(process.executablePaths.front()).filename().string();
  }
  process.lifetimeKey = proc_.lifetimeKey(*pid);
  return gathered;
}

HardwareResult<std::vector<AudioProcess>> PulseProcessAudio::processes() {
  using Result = HardwareResult<std::vector<AudioProcess>>;
  const auto client = connection();
  if (!client) return Result::failure(PulseClient::kNotConnectedStatus);
  const auto captures = client->sourceOutputs();
  if (!captures.ok()) return Result::failure(captures.status());
  const auto playbacks = client->sinkInputs();
  if (!playbacks.ok()) return Result::failure(playbacks.status());
  const auto clientList = client->clients();
  if (!clientList.ok()) return Result::failure(clientList.status());

  std::map<uint32_t, Properties> clientProperties;
  for (const ClientDescription& entry : clientList.value())
    clientProperties[entry.index] = entry.properties;
  const OwnStreams own{client->ownClientIndex(), static_cast<int64_t>(::getpid())};
  std::map<uint32_t, std::optional<SourceDescription>> sources;
  std::map<uint32_t, std::optional<std::string>> sinks;

  std::vector<uint32_t> order;
  std::map<uint32_t, Gathered> byObject;
  std::vector<StreamDescription> streams = captures.value();
  streams.insert(streams.end(), playbacks.value().begin(), playbacks.value().end());
  for (const StreamDescription& stream : streams) {
    const bool capture = stream.direction == StreamDirection::capture;
    std::optional<std::string> deviceName;
    bool isMonitor = false;
    bool deviceRead = true;
    if (capture) {
      if (!sources.contains(stream.device)) {
        const auto source = client->source(stream.device);
        sources[stream.device] = source.ok() ? std::optional(source.value()) : std::nullopt;
      }
      deviceRead = sources[stream.device].has_value();
      if (deviceRead) {
        deviceName = sources[stream.device]->name;
        isMonitor = sources[stream.device]->isMonitor;
      }
    } else {
      if (!sinks.contains(stream.device)) {
        const auto sink = client->sink(stream.device);
        sinks[stream.device] = sink.ok() ? std::optional(sink.value().name) : std::nullopt;
      }
      deviceName = sinks[stream.device];
      deviceRead = deviceName.has_value();
    }
    if (classifyStream(stream, isMonitor, own) != StreamVerdict::counts) continue;
    const auto owner =
        stream.client ? clientProperties.find(*stream.client) : clientProperties.end();
    auto identified =
        identify(stream, owner != clientProperties.end() ? owner->second : Properties{});
    if (!identified) continue;
    const uint32_t object = identified->process.object;
    if (!byObject.contains(object)) {
      order.push_back(object);
      identified->process.runningInput = false;
      identified->process.runningOutput = false;
      byObject[object] = std::move(*identified);
    }
    Gathered& gathered = byObject[object];
    // A record stream whose source vanished meanwhile may have been a monitor: unknown input.
    if (capture && !deviceRead) {
      gathered.process.runningInput.reset();
    } else if (capture && gathered.process.runningInput) {
      gathered.process.runningInput = true;
    } else if (!capture) {
      gathered.process.runningOutput = true;
    }
    if (deviceName) {
      gathered.devices.insert(*deviceName);
    } else {
      gathered.devicesReadable = false;
    }
  }
  std::vector<AudioProcess> result;
  for (const uint32_t object : order) {
    Gathered& gathered = byObject[object];
    if (gathered.devicesReadable) gathered.process.deviceUIDs = std::move(gathered.devices);
    result.push_back(std::move(gathered.process));
  }
  return result;
}

}  // namespace

std::shared_ptr<ProcessAudio> makePulseProcessAudio(runtime::Runtime& runtime,
                                                    PulseClientOptions options) {
  return std::make_shared<PulseProcessAudio>(runtime, std::move(options));
}

}  // namespace corvena::audio::pulse
