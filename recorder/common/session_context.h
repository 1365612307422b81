#pragma once
// What a source component sees of the session it records into: the session's fence and state,
// the services of the process (runtime, control queue, sound platform, events), the default
// output route, and the few steps of the session's health accounting a source drives. The
// session implements it; a component keeps a reference and never reaches past it.
//
// Every method runs on the control queue, except the services' getters and `paused()`, which
// any thread may call (a capture thread drops its buffer while the session is paused).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvena {
namespace runtime {
class Runtime;
class SerialQueue;
}  // namespace runtime
namespace audio {
class AudioPlatform;
}  // namespace audio
}  // namespace corvena

namespace corvena::recorder {

class EventSink;
struct SessionFence;
enum class SourceHealthKind;
enum class SystemHealthPhase;

// Which sources the recording takes, and the generation that fences a change of them off.
struct RecordedSources {
  uint64_t sourceGeneration = 0;
  bool microphoneRecordingEnabled = true;
  bool systemAudioRecordingEnabled = false;
};

// The default output route as a tap build needs it.
struct OutputRouteSnapshot {
  uint64_t outputGeneration = 0;
  // Every default device could be read, and they have settled.
  bool complete = false;
  bool stable = false;
  // There is a default output (or system output) to capture.
  bool hasOutput = false;
};

class SessionContext {
 public:
  // The session outlives the work it hands out only while this is alive: a delayed step or a
  // callback locks it first and does nothing once the session is gone.
  virtual std::weak_ptr<const void> lifetime() const = 0;

  // Services (any thread).
  virtual runtime::Runtime& runtime() const = 0;
  virtual const std::shared_ptr<runtime::SerialQueue>& controlQueue() const = 0;
  virtual audio::AudioPlatform& audio() const = 0;
  virtual EventSink& events() const = 0;

  // The session.
  virtual SessionFence currentFence() const = 0;
  virtual bool recording() const = 0;
  virtual bool paused() const = 0;
  // The host asked for a meeting recording (microphone and system audio).
  virtual bool meetingRequested() const = 0;
  // The system audio is confirmed in the recording (the effective mode is "meeting").
  virtual bool meeting() const = 0;
  virtual void setMeeting(bool meeting) = 0;
  virtual bool degraded() const = 0;
  virtual void setDegradedReason(std::optional<std::string> reason) = 0;
  // A health session is open: automatic repairs' cooldowns hold manual ones too.
  virtual bool healthSessionActive() const = 0;
  // The host's health session ("" when none).
  virtual const std::string& healthSessionId() const = 0;
  // The sources' enable flags and generation, each read under the source commit lock (only the
  // control queue changes them).
  virtual bool systemAudioRecordingEnabled() = 0;
  virtual bool microphoneRecordingEnabled() = 0;
  virtual uint64_t currentSourceGeneration() = 0;
  // Runs a change of the recorded sources' state under the microphone's recovery write clock and
  // then the source commit lock, so it never interleaves with a tick or a claim of the clock.
  virtual void changeSources(const std::function<void()>& body) = 0;
  // Switches the session to meeting recording as the host's SWITCH does.
  virtual void upgradeToMeeting() = 0;

  // Events of the session.
  virtual void emitRecordingState(bool upgraded) = 0;
  // One "audioRoute" event of the default output, naming its endpoint.
  virtual void emitOutputRouteEvent(const char* phase, const char* reason) = 0;

  // The default output route.
  virtual uint64_t currentOutputGeneration() = 0;
  virtual bool defaultOutputKnown() = 0;
  virtual OutputRouteSnapshot outputRoute() = 0;

  // The system source's health accounting.
  virtual void startSystemSourceHealth() = 0;
  virtual void resetSystemSourceHealthForRepair() = 0;
  // A "systemAudioHealth" phase was reported; the health accounting reports its counterpart.
  virtual void reportSystemHealthPhase(SystemHealthPhase phase) = 0;
  // The system source committed a frame since its health was last reset.
  virtual bool systemSignalSeenFrame() = 0;
  // One "sourceHealth" event of the system source.
  virtual void emitSystemSourceHealth(SourceHealthKind kind,
                                      const std::optional<std::string>& reason = std::nullopt,
                                      const std::optional<std::string>& outcome = std::nullopt) = 0;

 protected:
  ~SessionContext() = default;
};

}  // namespace corvena::recorder
