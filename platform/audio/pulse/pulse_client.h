#pragma once
// The one place that talks to libpulse: a connection to the sound server (a threaded main loop
// with its context), snapshot reads of the server's defaults and devices with a deadline, the
// server's change events, and record streams. libpulse's errors become statuses and NativeError
// values here; nothing outside this file's implementation sees a libpulse type.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/capture_engine.h"
#include "platform/audio/hardware.h"
#include "platform/audio/pulse/stream_list.h"

namespace corvena::audio::pulse {

// Domain of every NativeError this backend reports.
inline constexpr const char* kPulseErrorDomain = "pulseaudio";

struct PulseClientOptions {
  std::string applicationName = "corvena-recorder";
  std::string applicationId = "corvena-recorder";
  // The server to reach; nothing: the one libpulse finds itself (PULSE_SERVER, the user's
  // runtime directory). A server is never spawned.
  std::optional<std::string> server;
  std::chrono::milliseconds connectTimeout{2000};
  std::chrono::milliseconds queryTimeout{1000};
  std::chrono::milliseconds streamTimeout{3000};
  // Also subscribe to the events of clients' streams and of clients (onStreamEvent).
  bool watchStreams = false;
};

// What the server says about one source (a capture device or the monitor of a sink).
struct SourceDescription {
  uint32_t index = 0;
  std::string name;
  double sampleRate = 0;
  uint32_t channels = 0;
  std::vector<int32_t> channelPositions;  // the server's channel map, one position per channel
  bool isMonitor = false;                 // it records what a sink plays: not a microphone
};

struct SinkDescription {
  uint32_t index = 0;
  std::string name;
  std::string monitorSourceName;  // the source that records what the sink plays
  double sampleRate = 0;
  uint32_t channels = 0;
};

// The server's default device names; nothing when the server named none, or only a
// placeholder that does not name a device.
struct ServerDefaults {
  std::optional<std::string> source;
  std::optional<std::string> sink;
};

enum class PulseFacility { server, source, sink };
enum class PulseChange { added, changed, removed };

// One change event of the server. The server sends no detail: re-read what changed.
struct PulseEvent {
  PulseFacility facility = PulseFacility::server;
  PulseChange change = PulseChange::changed;
  uint32_t index = 0;
};

enum class StreamFacility { sourceOutput, sinkInput, client };

// One change of a client's stream, or of a client, when the connection watches streams.
struct StreamEvent {
  StreamFacility facility = StreamFacility::sourceOutput;
  PulseChange change = PulseChange::changed;
  uint32_t index = 0;
};

// Callbacks a connection makes on the main-loop thread. They must only copy and post: they run
// with the loop's lock held, and a wait there would stall every stream of the connection.
struct PulseClientCallbacks {
  std::function<void(const PulseEvent&)> onEvent;
  // The connection failed or was closed by the server; it is final.
  std::function<void()> onDisconnected;
};

// Called on the main-loop thread for each change of a stream or a client; only copies and posts.
using StreamEventCallback = std::function<void(const StreamEvent&)>;

// Safe to call from any thread except the main-loop thread (asserted for the blocking calls).
// The loop thread runs the callbacks; every other libpulse call is made under the loop's lock.
class PulseClient {
 public:
  // Connects and subscribes to server, source and sink events; the status when the server
  // cannot be reached within the options' connect timeout.
  static HardwareResult<std::shared_ptr<PulseClient>> connect(
      const PulseClientOptions& options, PulseClientCallbacks callbacks,
      StreamEventCallback onStreamEvent = {});
  ~PulseClient();
  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;

  // False once the connection failed: then every query fails and a new client is needed.
  bool connected() const;
  const PulseClientOptions& options() const;

  // Snapshot reads, each bounded by the query timeout. A device that is gone fails with
  // kNoSuchEntityStatus.
  HardwareResult<ServerDefaults> serverDefaults();
  HardwareResult<SourceDescription> source(const std::string& name);
  HardwareResult<SourceDescription> source(uint32_t index);
  HardwareResult<SinkDescription> sink(const std::string& name);
  HardwareResult<SinkDescription> sink(uint32_t index);
  // Every record stream (source output), playback stream (sink input) and client of the server.
  HardwareResult<std::vector<StreamDescription>> sourceOutputs();
  HardwareResult<std::vector<StreamDescription>> sinkInputs();
  HardwareResult<std::vector<ClientDescription>> clients();
  // This connection's own client index, once connected.
  std::optional<uint32_t> ownClientIndex();

  // libpulse's description of a status.
  static std::string describe(int32_t status);
  static const int32_t kNoSuchEntityStatus;
  static const int32_t kTimeoutStatus;
  static const int32_t kNotConnectedStatus;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit PulseClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a record stream asks for: fixed 32-bit float samples at the source's rate, channel count
// and channel map, so the server never mixes channels, and fragments of the given length.
struct RecordRequest {
  SourceDescription source;
  uint32_t fragmentFrames = 0;
  std::string streamName = "Microphone";
  // Never moved to another source: when the source goes, the stream fails instead.
  bool pinned = false;
};

// Callbacks a record stream makes on the main-loop thread; they must only copy and post.
struct RecordCallbacks {
  // Interleaved samples, valid only during the call.
  std::function<void(std::span<const float> samples)> onSamples;
  // Samples the server lost or that arrived while the new device was not yet known: silence.
  std::function<void(size_t samples)> onHole;
  // The server moved the stream to another source: its description, or nothing when it could
  // not be read (the source vanished again).
  std::function<void(const std::optional<SourceDescription>& source)> onMoved;
  // The stream failed or the server ended it (device killed, connection lost).
  std::function<void()> onEnded;
};

// A record stream from one source. Constructed and destroyed on any thread but the loop's;
// after the destructor returns no callback runs any more.
class RecordStream {
 public:
  struct Opened;
  // Connects and waits, up to the stream timeout, until the stream records.
  static Opened open(std::shared_ptr<PulseClient> client, const RecordRequest& request,
                     RecordCallbacks callbacks);
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // The source the stream records from, as described when it connected or last moved.
  std::optional<SourceDescription> source() const;
  // The fragment the server granted, in bytes.
  uint32_t grantedFragmentBytes() const;

  struct Impl;

 private:
  explicit RecordStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct RecordStream::Opened {
  std::unique_ptr<RecordStream> stream;  // null on failure
  std::optional<NativeError> error;
};

}  // namespace corvena::audio::pulse
