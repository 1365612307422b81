/*
 * Talks to the sound server over libpulse: one connection with its own loop thread, and the record
 * streams opened on it. A caller's thread starts a request under the loop's lock, lets the lock go
 * and sleeps until a callback on the loop thread has filled in the answer. Events, samples, moves
 * and disconnects go the other way, from the loop thread straight into the owner's callbacks.
 * Where two locks are held at once, the loop's lock is taken first and then the one guarding a
 * reply or a state. A record stream shares ownership of its client, so the loop outlives it.
 */
#include "platform/audio/pulse/pulse_client.h"
#include "platform/audio/lock_ranks.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/runtime/named_lock.h"

namespace corvena::audio::pulse {

// These are libpulse's own error numbers, so a failed result's status can be compared with them
// directly, and describe can turn them into text.
const int32_t PulseClient::kNoSuchEntityStatus = PA_ERR_NOENTITY;
const int32_t PulseClient::kTimeoutStatus = PA_ERR_TIMEOUT;
const int32_t PulseClient::kNotConnectedStatus = PA_ERR_CONNECTIONTERMINATED;

namespace {

using Clock = std::chrono::steady_clock;
// Waits for the server re-check the connection this often, so a connection that dies while a
// caller waits ends the wait early.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// Holds the main loop's lock: every libpulse call outside the loop's own callbacks needs it.
class LoopLock {
 public:
  // The loop thread holds this same lock while it runs callbacks, so a caller must release it
  // before waiting for an answer: otherwise the callback that brings the answer could not run.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A device name from the server's answer; placeholders such as "@DEFAULT_SINK@" name none.
std::optional<std::string> deviceName(const char* name) {
  // Null, empty and placeholder names all become nullopt, so a caller of serverDefaults has one
  // test for "no default device".
  if (name == nullptr || name[0] == '\0' || name[0] == '@') return std::nullopt;
  return std::string(name);
}

// Copies everything out of `info`, which libpulse keeps valid only during the callback. A null
// name becomes an empty string.
SourceDescription describeSource(const pa_source_info& info) {
  SourceDescription source;
  source.index = info.index;
  source.name = info.name != nullptr ? info.name : "";
  source.sampleRate = info.sample_spec.rate;
  source.channels = info.sample_spec.channels;
  // The count comes from the channel map, not from the sample spec, so the list can differ in
  // length from `channels`; RecordStream::Impl::connect compares the two before it uses the
  // positions.
  for (uint8_t channel = 0; channel < info.channel_map.channels; ++channel) {
    source.channelPositions.push_back(info.channel_map.map[channel]);
  }
  // A source that records what a sink plays carries that sink's index here; a source of its own,
  // such as a microphone, carries PA_INVALID_INDEX.
  source.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
  return source;
}

// The answer to one asynchronous request, filled on the loop thread and awaited by the caller.
template <class T>
struct Reply {
  // Ranked on its own because the callbacks take it while the loop's lock is already held; the
  // waiting side therefore must not ask for the loop's lock while holding this one.
  runtime::NamedLock lock{"PulseClient.Reply.lock", lockRank::pulseReply};
  std::condition_variable_any changed;
  bool done GUARDED_BY(lock) = false;
  std::optional<T> value GUARDED_BY(lock);
  int32_t status GUARDED_BY(lock) = 0;  // the failure when done without a value

  // Storing does not wake the waiter: an entry and the end of its answer arrive in separate
  // callbacks, and finish marks the end.
  void store(T answer) {
    runtime::NamedLockGuard held(lock);
    value = std::move(answer);
  }
  void finish(int32_t failure) {
    runtime::NamedLockGuard held(lock);
    done = true;
    status = failure;
    changed.notify_all();
  }
};

// The server info comes in a single call with no end marker, so this callback both stores and
// finishes. A null `info` is the failure case.
void onServerInfo(pa_context* context, const pa_server_info* info, void* userdata) {
  auto& reply = *static_cast<Reply<ServerDefaults>*>(userdata);
  if (info == nullptr) {
    reply.finish(pa_context_errno(context));
    return;
  }
  reply.store(
      ServerDefaults{deviceName(info->default_source_name), deviceName(info->default_sink_name)});
  reply.finish(0);
}

void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
  auto& reply = *static_cast<Reply<SourceDescription>*>(userdata);
  if (eol < 0) return reply.finish(pa_context_errno(context));
  // The end marker also follows a source that was found, so this status is set after a successful
  // lookup too. It does no harm there, because query looks at the stored value before the status;
  // it counts only when no entry came.
  if (eol > 0) return reply.finish(PA_ERR_NOENTITY);
  reply.store(describeSource(*info));
}

// Follows the same entry, end and failure protocol as onSourceInfo. The monitor's name is copied
// along, empty when the server gives none.
void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
  auto& reply = *static_cast<Reply<SinkDescription>*>(userdata);
  if (eol < 0) return reply.finish(pa_context_errno(context));
  if (eol > 0) return reply.finish(PA_ERR_NOENTITY);
  reply.store(SinkDescription{info->index, info->name != nullptr ? info->name : "",
                              info->monitor_source_name != nullptr ? info->monitor_source_name : "",
                              static_cast<double>(info->sample_spec.rate),
                              info->sample_spec.channels});
}

PulseChange translateChange(pa_subscription_event_type_t type) {
  // The change and the facility share one number and are masked apart. A removed source arrives as
  // 0x21: this mask leaves 0x20, which is REMOVE, and the facility mask leaves 0x01, which is
  // SOURCE.
  switch (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
    case PA_SUBSCRIPTION_EVENT_NEW: return PulseChange::added;
    case PA_SUBSCRIPTION_EVENT_REMOVE: return PulseChange::removed;
    default: return PulseChange::changed;
  }
}

Properties propertiesOf(const pa_proplist* list) {
  Properties properties;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(list, &state)) {
    // A value that is not valid text comes back null from pa_proplist_gets; such a key is left out
    // instead of being stored empty.
    if (const char* value = pa_proplist_gets(list, key)) properties[key] = value;
  }
  return properties;
}

// A template because libpulse describes capture and playback streams with two unrelated structs
// that share these field names. The device field is the exception (`source` or `sink`), so the
// caller passes it in.
template <class Info>
StreamDescription describeStream(const Info& info, StreamDirection direction, uint32_t device) {
  StreamDescription stream;
  stream.direction = direction;
  stream.index = info.index;
  // A stream that belongs to no client keeps `client` unset, so PA_INVALID_INDEX does not leak out
  // as if it were a real index.
  if (info.client != PA_INVALID_INDEX) stream.client = info.client;
  stream.device = device;
  stream.corked = info.corked != 0;
  stream.float32 = info.sample_spec.format == PA_SAMPLE_FLOAT32LE ||
                   info.sample_spec.format == PA_SAMPLE_FLOAT32BE;
  stream.sampleRate = info.sample_spec.rate;
  stream.channels = info.sample_spec.channels;
  stream.properties = propertiesOf(info.proplist);
  return stream;
}

// Collects the entries of a list answer until its end.
template <class T>
void appendEntry(Reply<std::vector<T>>& reply, pa_context* context, int eol, const T* entry) {
  // Comes before the guard because finish takes reply.lock itself.
  if (eol < 0) return reply.finish(pa_context_errno(context));
  runtime::NamedLockGuard held(reply.lock);
  // Done for the end marker as well as for entries, so a list with nothing in it succeeds as an
  // empty vector instead of failing for want of a value.
  if (!reply.value) reply.value.emplace();
  if (eol > 0) {
    // Sets `done` by hand, since the lock that finish would take is already held; `status` keeps
    // its 0. Until this point the list is incomplete, and query does not hand out a partial one.
    reply.done = true;
    reply.changed.notify_all();
    return;
  }
  reply.value->push_back(*entry);
}

void onSourceOutputInfo(pa_context* context, const pa_source_output_info* info, int eol,
                        void* userdata) {
  auto& reply = *static_cast<Reply<std::vector<StreamDescription>>*>(userdata);
  std::optional<StreamDescription> entry;
  // `info` points at an entry only while eol is 0; at the end or on failure it must not be read,
  // and appendEntry gets a null entry that it does not touch in those cases.
  if (eol == 0) entry = describeStream(*info, StreamDirection::capture, info->source);
  appendEntry(reply, context, eol, entry ? &*entry : nullptr);
}

void onSinkInputInfo(pa_context* context, const pa_sink_input_info* info, int eol, void* userdata) {
  auto& reply = *static_cast<Reply<std::vector<StreamDescription>>*>(userdata);
  std::optional<StreamDescription> entry;
  if (eol == 0) entry = describeStream(*info, StreamDirection::playback, info->sink);
  appendEntry(reply, context, eol, entry ? &*entry : nullptr);
}

void onClientInfo(pa_context* context, const pa_client_info* info, int eol, void* userdata) {
  auto& reply = *static_cast<Reply<std::vector<ClientDescription>>*>(userdata);
  std::optional<ClientDescription> entry;
  if (eol == 0) entry = ClientDescription{info->index, propertiesOf(info->proplist)};
  appendEntry(reply, context, eol, entry ? &*entry : nullptr);
}

// Accepts the facilities that translateEvent rejects, and the reverse, so one server event becomes
// a StreamEvent, a PulseEvent or nothing, but not both.
std::optional<StreamEvent> translateStreamEvent(pa_subscription_event_type_t type, uint32_t index) {
  StreamEvent event;
  event.index = index;
  switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT: event.facility = StreamFacility::sourceOutput; break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT: event.facility = StreamFacility::sinkInput; break;
    case PA_SUBSCRIPTION_EVENT_CLIENT: event.facility = StreamFacility::client; break;
    default: return std::nullopt;
  }
  event.change = translateChange(type);
  return event;
}

void onSuccess(pa_context* context, int success, void* userdata) {
  auto& reply = *static_cast<Reply<bool>*>(userdata);
  // Finishing without a value is what marks failure: query falls through to the status when
  // nothing was stored.
  if (success) reply.store(true);
  reply.finish(success ? 0 : pa_context_errno(context));
}

std::optional<PulseEvent> translateEvent(pa_subscription_event_type_t type, uint32_t index) {
  PulseEvent event;
  event.index = index;
  switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SERVER: event.facility = PulseFacility::server; break;
    case PA_SUBSCRIPTION_EVENT_SOURCE: event.facility = PulseFacility::source; break;
    case PA_SUBSCRIPTION_EVENT_SINK: event.facility = PulseFacility::sink; break;
    default: return std::nullopt;
  }
  event.change = translateChange(type);
  return event;
}

// Waits until `done` holds, the deadline passes or `alive` fails, in short slices. `done` runs
// with `lock` held, which the analysis cannot see through the template: its lambdas opt out.
template <class Done, class Alive>
bool waitUntil(runtime::NamedLock& lock, std::condition_variable_any& changed,
               Clock::time_point deadline, Done done, Alive alive) {
  // The condition variable releases this lock while it sleeps, which lets the loop thread store
  // its answer. Both predicates run with it held, so `alive` has to stay off the loop's lock; the
  // callers here read an atomic or return true.
  runtime::NamedLockGuard held(lock);
  while (!done() && alive()) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Each sleep is the shorter of one slice and the time left. With 120 ms to go it sleeps at
    // most 50, 50 and 20 ms, checking both conditions in between, so a lost connection is noticed
    // within about 50 ms although nobody signals this variable for it.
    changed.wait_until(held, std::min(deadline, now + kWaitSlice));
  }
  // Asks once more, so an answer that arrived just as the deadline passed or the connection
  // dropped still counts.
  return done();
}

}  // namespace

// ---- PulseClient ----

// Threading: the loop thread runs the static callbacks; everything else runs on callers'
// threads and takes the loop's lock around libpulse calls. stateLock guards state.
struct PulseClient::Impl {
  Impl(PulseClientOptions opts, PulseClientCallbacks cbs, StreamEventCallback streams)
      : options(std::move(opts)), callbacks(std::move(cbs)), onStreamEvent(std::move(streams)) {}
  ~Impl();

  int32_t start();
  int32_t subscribe();
  // A blocking call made on the loop's own thread waits for an answer only that thread can
  // deliver, so it would hang for ever: it aborts instead, in every build.
  void assertNotLoopThread(const char* operation) const {
    if (!pa_threaded_mainloop_in_thread(loop)) return;
    std::fprintf(stderr, "corvena pulse: %s called on the PulseAudio loop thread\n", operation);
    std::abort();
  }

  // Starts a request under the loop's lock and waits for its answer up to the query timeout.
  template <class T, class Start>
  HardwareResult<T> query(Start startRequest);

  static void onContextState(pa_context* context, void* userdata);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                             void* userdata);

  const PulseClientOptions options;
  const PulseClientCallbacks callbacks;
  const StreamEventCallback onStreamEvent;
  // `loop` and `context` are set once in start and stay the same until the destructor, so the
  // pointers can be read without a lock; calls through them still need the loop's lock.
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // Atomic so that waits can poll it without the loop's lock. It turns true when the context is
  // READY and false at the first failed or terminated state after that.
  std::atomic<bool> connected{false};

  runtime::NamedLock stateLock{"PulseClient.stateLock", lockRank::pulseClientState};
  std::condition_variable_any stateChanged;
  pa_context_state_t state GUARDED_BY(stateLock) = PA_CONTEXT_UNCONNECTED;
};

// Also cleans up after a start that failed half way, which is why a null loop and a null context
// are both accepted.
PulseClient::Impl::~Impl() {
  if (loop == nullptr) return;
  if (context != nullptr) {
    LoopLock guard(loop);
    // The callbacks go first, so that our own disconnect below is not reported to the owner as a
    // lost connection.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  // Stopping joins the loop thread, so the loop's lock must be free by now, or a callback waiting
  // for it could never finish. For the same reason the last owner must not let go of the client on
  // the loop thread.
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
}

void PulseClient::Impl::onContextState(pa_context* context, void* userdata) {
  auto& self = *static_cast<Impl*>(userdata);
  const pa_context_state_t now = pa_context_get_state(context);
  // Connected before the state is published, so a caller woken by READY sees it.
  if (now == PA_CONTEXT_READY) self.connected = true;
  {
    runtime::NamedLockGuard held(self.stateLock);
    self.state = now;
    self.stateChanged.notify_all();
  }
  // The exchange reports a loss once: a connection that never became READY stays silent here,
  // because start returns that failure, and a second bad state finds `connected` already false.
  // The callback runs after stateLock is released, but still on the loop thread, so it must not
  // make blocking queries.
  if (!PA_CONTEXT_IS_GOOD(now) && self.connected.exchange(false) && self.callbacks.onDisconnected) {
    self.callbacks.onDisconnected();
  }
}

void PulseClient::Impl::onSubscription(pa_context*, pa_subscription_event_type_t type,
                                       uint32_t index, void* userdata) {
  auto& self = *static_cast<Impl*>(userdata);
  const auto event = translateEvent(type, index);
  if (event && self.callbacks.onEvent) self.callbacks.onEvent(*event);
  const auto streamEvent = translateStreamEvent(type, index);
  if (streamEvent && self.onStreamEvent) self.onStreamEvent(*streamEvent);
}

// Returns 0 or a libpulse error. Nothing is undone on failure; the destructor does that.
int32_t PulseClient::Impl::start() {
  loop = pa_threaded_mainloop_new();
  if (loop == nullptr) return PA_ERR_INTERNAL;
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, options.applicationName.c_str());
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, options.applicationId.c_str());
  context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop),
                                         options.applicationName.c_str(), properties);
  pa_proplist_free(properties);
  if (context == nullptr) return PA_ERR_INTERNAL;
  // Both callbacks are in place before the loop thread starts, so no state change can be missed
  // and no lock is needed yet.
  pa_context_set_state_callback(context, onContextState, this);
  pa_context_set_subscribe_callback(context, onSubscription, this);
  if (pa_threaded_mainloop_start(loop) < 0) return PA_ERR_INTERNAL;
  {
    LoopLock guard(loop);
    const char* server = options.server ? options.server->c_str() : nullptr;
    // NOAUTOSPAWN keeps libpulse from launching a server of its own when none is running; the
    // attempt fails instead.
    if (pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return pa_context_errno(context);
    }
  }
  const auto settled = [this]() NO_THREAD_SAFETY_ANALYSIS {
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  };
  // `alive` is constantly true here: `connected` is still false while connecting and would end the
  // wait at once. A refused connection ends it through `settled`.
  waitUntil(stateLock, stateChanged, Clock::now() + options.connectTimeout, settled,
            [] { return true; });
  // Either the context failed, and its error says why, or it was still connecting when time ran
  // out, which leaves no error and is reported as a timeout.
  if (!connected) {
    LoopLock guard(loop);
    const int32_t status = pa_context_errno(context);
    return status != 0 ? status : PA_ERR_TIMEOUT;
  }
  // A context has to be READY before it can subscribe. If the server refuses, the whole connect
  // fails, so a client that is handed out does receive events.
  return subscribe();
}

int32_t PulseClient::Impl::subscribe() {
  auto bits = PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK;
  if (options.watchStreams) {
    bits |= PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SINK_INPUT |
            PA_SUBSCRIPTION_MASK_CLIENT;
  }
  const auto mask = static_cast<pa_subscription_mask_t>(bits);
  return query<bool>([mask](pa_context* context, Reply<bool>* reply) {
           return pa_context_subscribe(context, mask, onSuccess, reply);
         })
      .status();
}

template <class T, class Start>
HardwareResult<T> PulseClient::Impl::query(Start startRequest) {
  assertNotLoopThread("a server query");
  if (!connected) return HardwareResult<T>::failure(PA_ERR_CONNECTIONTERMINATED);
  // libpulse holds the address of this local while the request runs. After startRequest has
  // returned an operation, no path may leave this function until the operation has ended or been
  // cancelled.
  Reply<T> reply;
  pa_operation* operation = nullptr;
  {
    LoopLock guard(loop);
    operation = startRequest(context, &reply);
    if (operation == nullptr) return HardwareResult<T>::failure(pa_context_errno(context));
  }
  // The loop's lock is free during the wait, which is what allows the answer to be delivered.
  waitUntil(
      reply.lock, reply.changed, Clock::now() + options.queryTimeout,
      [&]() NO_THREAD_SAFETY_ANALYSIS { return reply.done; }, [this] { return connected.load(); });
  {
    // Once cancelled under the lock the callback cannot run any more, so `reply` may go.
    LoopLock guard(loop);
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  runtime::NamedLockGuard held(reply.lock);
  // An answer that slipped in between the end of the wait and the cancel is still used. Without
  // one, the connection's state tells a slow server from a lost one.
  if (!reply.done)
    return HardwareResult<T>::failure(connected ? PA_ERR_TIMEOUT : PA_ERR_CONNECTIONTERMINATED);
  if (reply.value) return std::move(*reply.value);
  // A request that failed while the context reports no error would otherwise come out as a failure
  // with status 0, which start takes for success.
  return HardwareResult<T>::failure(reply.status != 0 ? reply.status : PA_ERR_UNKNOWN);
}

// Blocks for up to the connect timeout and then the query timeout of the subscription. The
// callbacks can already run on the loop thread before this returns, so they must not rely on the
// caller having the client.
HardwareResult<std::shared_ptr<PulseClient>> PulseClient::connect(
    const PulseClientOptions& options, PulseClientCallbacks callbacks,
    StreamEventCallback onStreamEvent) {
  auto impl = std::make_unique<Impl>(options, std::move(callbacks), std::move(onStreamEvent));
  if (const int32_t status = impl->start(); status != 0) {
    return HardwareResult<std::shared_ptr<PulseClient>>::failure(status);
  }
  return std::shared_ptr<PulseClient>(new PulseClient(std::move(impl)));
}

PulseClient::PulseClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PulseClient::~PulseClient() = default;

bool PulseClient::connected() const {
  return impl_->connected;
}
const PulseClientOptions& PulseClient::options() const {
  return impl_->options;
}

HardwareResult<ServerDefaults> PulseClient::serverDefaults() {
  return impl_->query<ServerDefaults>([](pa_context* context, Reply<ServerDefaults>* reply) {
    return pa_context_get_server_info(context, onServerInfo, reply);
  });
}

HardwareResult<SourceDescription> PulseClient::source(const std::string& name) {
  // Capturing the name by reference is enough, since query calls the lambda before it returns.
  return impl_->query<SourceDescription>(
      [&name](pa_context* context, Reply<SourceDescription>* reply) {
        return pa_context_get_source_info_by_name(context, name.c_str(), onSourceInfo, reply);
      });
}

HardwareResult<SourceDescription> PulseClient::source(uint32_t index) {
  return impl_->query<SourceDescription>(
      [index](pa_context* context, Reply<SourceDescription>* reply) {
        return pa_context_get_source_info_by_index(context, index, onSourceInfo, reply);
      });
}

HardwareResult<SinkDescription> PulseClient::sink(const std::string& name) {
  return impl_->query<SinkDescription>([&name](pa_context* context, Reply<SinkDescription>* reply) {
    return pa_context_get_sink_info_by_name(context, name.c_str(), onSinkInfo, reply);
  });
}

HardwareResult<SinkDescription> PulseClient::sink(uint32_t index) {
  return impl_->query<SinkDescription>([index](pa_context* context, Reply<SinkDescription>* reply) {
    return pa_context_get_sink_info_by_index(context, index, onSinkInfo, reply);
  });
}

HardwareResult<std::vector<StreamDescription>> PulseClient::sourceOutputs() {
  using List = std::vector<StreamDescription>;
  return impl_->query<List>([](pa_context* context, Reply<List>* reply) {
    return pa_context_get_source_output_info_list(context, onSourceOutputInfo, reply);
  });
}

HardwareResult<std::vector<StreamDescription>> PulseClient::sinkInputs() {
  using List = std::vector<StreamDescription>;
  return impl_->query<List>([](pa_context* context, Reply<List>* reply) {
    return pa_context_get_sink_input_info_list(context, onSinkInputInfo, reply);
  });
}

HardwareResult<std::vector<ClientDescription>> PulseClient::clients() {
  using List = std::vector<ClientDescription>;
  return impl_->query<List>([](pa_context* context, Reply<List>* reply) {
    return pa_context_get_client_info_list(context, onClientInfo, reply);
  });
}

// Read from the context without asking the server, so it does not wait for an answer. The
// connection can drop between the check and the lock; the invalid index then also means "none".
std::optional<uint32_t> PulseClient::ownClientIndex() {
  if (!impl_->connected) return std::nullopt;
  LoopLock guard(impl_->loop);
  const uint32_t index = pa_context_get_index(impl_->context);
  if (index == PA_INVALID_INDEX) return std::nullopt;
  return index;
}

std::string PulseClient::describe(int32_t status) {
  const char* text = pa_strerror(status);
  return text != nullptr ? text : "unknown error";
}

// ---- RecordStream ----

// Threading: the static callbacks run on the loop thread; `opened`, `describing`,
// `movePending` and `pendingSource` belong to it (touched elsewhere only under the loop's lock).
// lock guards state, source and fragmentBytes, which the opening caller reads.
struct RecordStream::Impl {
  // `connection` is taken from the member `client`, not from the moved-from `owner`, so `client`
  // must stay declared before it.
  Impl(std::shared_ptr<PulseClient> owner, RecordCallbacks cbs)
      : client(std::move(owner)), connection(client->impl()), callbacks(std::move(cbs)) {}
  ~Impl();

  std::optional<NativeError> connect(const RecordRequest& request);
  std::optional<NativeError> awaitRecording();
  NativeError errorLocked(const char* what) const;

  static void onState(pa_stream* stream, void* userdata);
  static void onReadable(pa_stream* stream, size_t bytes, void* userdata);
  static void onMoved(pa_stream* stream, void* userdata);
  static void onMovedSource(pa_context* context, const pa_source_info* info, int eol,
                            void* userdata);

  const std::shared_ptr<PulseClient> client;  // the connection outlives the stream
  PulseClient::Impl& connection;
  const RecordCallbacks callbacks;
  pa_stream* stream = nullptr;

  // Set under the loop's lock in the same step that finds the stream READY. A failure is therefore
  // returned by open or passed to onEnded, and cannot fall between the two.
  bool opened = false;                 // loop: failures after this go to onEnded
  pa_operation* describing = nullptr;  // loop: the read of the source the stream moved to
  bool movePending = false;            // loop: samples count as silence until it answers
  std::optional<SourceDescription> pendingSource;  // loop

  mutable runtime::NamedLock lock{"RecordStream.lock", lockRank::pulseRecordStream};
  std::condition_variable_any changed;
  pa_stream_state_t state GUARDED_BY(lock) = PA_STREAM_UNCONNECTED;
  std::optional<SourceDescription> source GUARDED_BY(lock);
  uint32_t fragmentBytes GUARDED_BY(lock) = 0;
};

// Holding the loop's lock means no callback is running, and after the steps below none can start,
// so the owner's callbacks may capture a raw pointer. The guard ends with this body, before the
// `client` member goes: if that was the last reference, the loop is stopped with its lock free.
RecordStream::Impl::~Impl() {
  LoopLock guard(connection.loop);
  if (describing != nullptr) {
    pa_operation_cancel(describing);
    pa_operation_unref(describing);
  }
  if (stream == nullptr) return;
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_moved_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

void RecordStream::Impl::onState(pa_stream* stream, void* userdata) {
  auto& self = *static_cast<Impl*>(userdata);
  const pa_stream_state_t now = pa_stream_get_state(stream);
  {
    runtime::NamedLockGuard held(self.lock);
    self.state = now;
    self.changed.notify_all();
  }
  if (self.opened && !PA_STREAM_IS_GOOD(now) && self.callbacks.onEnded) self.callbacks.onEnded();
}

// Runs as soon as the server sends data, which can be before open has returned. onSamples and
// onHole are called without a test for empty, so both must be set.
void RecordStream::Impl::onReadable(pa_stream* stream, size_t, void* userdata) {
  auto& self = *static_cast<Impl*>(userdata);
  while (true) {
    const void* data = nullptr;
    size_t bytes = 0;
    // Zero bytes means the buffer is drained, and nothing may be dropped then. Null data with a
    // size above zero is a hole and does need the drop below.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // Counts floats over all channels, not frames: 30720 bytes are 7680 samples, or 3840 stereo
    // frames.
    const size_t samples = bytes / sizeof(float);
    if (data == nullptr || self.movePending) {
      self.callbacks.onHole(samples);
    } else {
      self.callbacks.onSamples({static_cast<const float*>(data), samples});
    }
    // Frees the memory behind `data`, so onSamples has to copy what it wants to keep.
    pa_stream_drop(stream);
  }
}

void RecordStream::Impl::onMoved(pa_stream* stream, void* userdata) {
  auto& self = *static_cast<Impl*>(userdata);
  // A second move before the first was described makes the older answer stale; once cancelled, it
  // can no longer arrive and be taken for the new source.
  if (self.describing != nullptr) {
    pa_operation_cancel(self.describing);
    pa_operation_unref(self.describing);
  }
  self.pendingSource.reset();
  // Asked without waiting: this is the loop thread, where PulseClient::source would abort.
  self.describing = pa_context_get_source_info_by_index(
      pa_stream_get_context(stream), pa_stream_get_device_index(stream), onMovedSource, userdata);
  self.movePending = self.describing != nullptr;
  // With no request under way no answer will come, so the failure path is run by hand and the
  // owner hears of a move to an unknown source.
  if (!self.movePending) onMovedSource(nullptr, nullptr, -1, userdata);
}

// Called with eol 0 for the source and again with another eol for the end or a failure. The first
// call just keeps the description; the second one reports the move, with nullopt if no description
// came.
void RecordStream::Impl::onMovedSource(pa_context*, const pa_source_info* info, int eol,
                                       void* userdata) {
  auto& self = *static_cast<Impl*>(userdata);
  if (eol == 0) {
    self.pendingSource = describeSource(*info);
    return;
  }
  if (self.describing != nullptr) {
    pa_operation_unref(self.describing);
    self.describing = nullptr;
  }
  self.movePending = false;
  const std::optional<SourceDescription> moved = std::move(self.pendingSource);
  // Moving from an optional leaves it engaged with an emptied value, so it has to be reset
  // explicitly.
  self.pendingSource.reset();
  {
    runtime::NamedLockGuard held(self.lock);
    // Updated before the callback, so source() already agrees with what onMoved is told.
    self.source = moved;
  }
  if (self.callbacks.onMoved) self.callbacks.onMoved(moved);
}

// The caller holds the loop's lock. The context keeps just its latest error, so this has to be
// read before another call replaces it.
NativeError RecordStream::Impl::errorLocked(const char* what) const {
  const int32_t status = pa_context_errno(connection.context);
  return NativeError{kPulseErrorDomain, status,
                     std::string(what) + ": " + PulseClient::describe(status)};
}

std::optional<NativeError> RecordStream::Impl::connect(const RecordRequest& request) {
  const SourceDescription& device = request.source;
  // Native-endian floats let onReadable cast the server's bytes to float; the server converts if
  // the source records in another format.
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(device.sampleRate),
                            static_cast<uint8_t>(device.channels)};
  if (!pa_sample_spec_valid(&spec)) {
    return NativeError{kPulseErrorDomain, PA_ERR_INVALID, "the source has no usable format"};
  }
  // The source's own channel map, so the server passes the channels through unmixed.
  pa_channel_map map;
  pa_channel_map_init(&map);
  // On a length mismatch the map keeps the zero channels that init gave it. It is then invalid,
  // and the check below replaces it with a default layout for the channel count.
  if (device.channelPositions.size() == spec.channels) {
    map.channels = spec.channels;
    for (uint8_t channel = 0; channel < spec.channels; ++channel) {
      map.map[channel] = static_cast<pa_channel_position_t>(device.channelPositions[channel]);
    }
  }
  if (!pa_channel_map_valid(&map))
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

  LoopLock guard(connection.loop);
  // From here on a failure leaves `stream` set, and the destructor disconnects and releases it.
  stream = pa_stream_new(connection.context, request.streamName.c_str(), &spec, &map);
  if (stream == nullptr) return errorLocked("could not create the record stream");
  pa_stream_set_state_callback(stream, onState, this);
  pa_stream_set_read_callback(stream, onReadable, this);
  pa_stream_set_moved_callback(stream, onMoved, this);
  pa_buffer_attr attributes;
  // The value -1 leaves a field to the server; tlength, prebuf and minreq matter for playback
  // alone.
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.tlength = static_cast<uint32_t>(-1);
  attributes.prebuf = static_cast<uint32_t>(-1);
  attributes.minreq = static_cast<uint32_t>(-1);
  // In bytes: the capture engine's 80 ms at 48 kHz are 3840 frames, and at 8 bytes per stereo
  // frame that makes 30720. ADJUST_LATENCY has the server fit the device's latency to this size.
  attributes.fragsize = static_cast<uint32_t>(request.fragmentFrames * pa_frame_size(&spec));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                    (request.pinned ? PA_STREAM_DONT_MOVE : 0));
  // Names the source that the format was taken from, so a default that changes in the meantime
  // does not pair this format with another device.
  if (pa_stream_connect_record(stream, device.name.c_str(), &attributes, flags) < 0) {
    return errorLocked("could not connect the record stream");
  }
  return std::nullopt;
}

std::optional<NativeError> RecordStream::Impl::awaitRecording() {
  const auto settled = [this]() NO_THREAD_SAFETY_ANALYSIS {
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  };
  waitUntil(lock, changed, Clock::now() + connection.options.streamTimeout, settled,
            [this] { return connection.connected.load(); });
  LoopLock guard(connection.loop);
  // Read afresh from the stream, because the state may have changed between the end of the wait
  // and taking the loop's lock.
  const pa_stream_state_t now = pa_stream_get_state(stream);
  if (now != PA_STREAM_READY) {
    if (!PA_STREAM_IS_GOOD(now)) return errorLocked("the record stream failed");
    return NativeError{kPulseErrorDomain, PA_ERR_TIMEOUT,
                       "the record stream did not start in time"};
  }
  opened = true;
  runtime::NamedLockGuard held(lock);
  // The server may grant another size than the one asked for. It is recorded here once and not
  // updated when the stream moves.
  if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream))
    fragmentBytes = granted->fragsize;
  return std::nullopt;
}

// On each failure `impl` is destroyed on return, which takes the half-open stream down. The result
// holds either a stream or an error.
RecordStream::Opened RecordStream::open(std::shared_ptr<PulseClient> client,
                                        const RecordRequest& request, RecordCallbacks callbacks) {
  if (!client || !client->connected()) {
    return {nullptr, NativeError{kPulseErrorDomain, PA_ERR_CONNECTIONTERMINATED,
                                 PulseClient::describe(PA_ERR_CONNECTIONTERMINATED)}};
  }
  client->impl().assertNotLoopThread("opening a record stream");
  auto impl = std::make_unique<Impl>(std::move(client), std::move(callbacks));
  if (auto error = impl->connect(request)) return {nullptr, std::move(error)};
  if (auto error = impl->awaitRecording()) return {nullptr, std::move(error)};
  {
    runtime::NamedLockGuard held(impl->lock);
    if (!impl->source) impl->source = request.source;  // a move since then described it already
  }
  return {std::unique_ptr<RecordStream>(new RecordStream(std::move(impl))), std::nullopt};
}

RecordStream::RecordStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecordStream::~RecordStream() = default;

// Empty after a move to a source that could not be described.
std::optional<SourceDescription> RecordStream::source() const {
  runtime::NamedLockGuard held(impl_->lock);
  return impl_->source;
}

uint32_t RecordStream::grantedFragmentBytes() const {
  runtime::NamedLockGuard held(impl_->lock);
  return impl_->fragmentBytes;
}

}  // namespace corvena::audio::pulse
