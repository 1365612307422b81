#pragma once
// The session's periodic checks (control queue): the heartbeat every 4 s (a file that stopped
// growing, the system tap's liveness) and the storage guard every 15 s (ending the session before
// the disk fills). Each check keeps the handle of its pending tick; the session's end cancels
// them, and a tick that ended the session schedules no other.

#include "platform/runtime/runtime.h"
#include "recorder/control/heartbeat.h"

#include <functional>

namespace corvena::recorder {

class MicrophoneSession;
class MicrophoneSource;
class SessionContext;
class SourceHealthMonitor;
class SystemAudioSource;

class SessionChecks {
 public:
  // `stopForLowStorage` ends the session when its volume fills up.
  SessionChecks(SessionContext& session, MicrophoneSession& files, MicrophoneSource& microphone,
                SystemAudioSource& systemAudio, SourceHealthMonitor& health,
                std::function<void()> stopForLowStorage);
  SessionChecks(const SessionChecks&) = delete;
  SessionChecks& operator=(const SessionChecks&) = delete;

  // A session starts recording: the sources' health tracking starts afresh, and the checks
  // with it.
  void start();
  // The session ended: the pending ticks are cancelled.
  void stop();

 private:
  void scheduleHeartbeat();
  void runHeartbeat();
  void scheduleStorageGuard();
  void runStorageGuard();

  SessionContext& session_;
  MicrophoneSession& files_;
  MicrophoneSource& microphone_;
  SystemAudioSource& systemAudio_;
  SourceHealthMonitor& health_;
  const std::function<void()> stopForLowStorage_;
  runtime::SerialQueue& controlQueue_;

  HeartbeatState heartbeat_ GUARDED_BY(controlQueue_);
  runtime::DelayedWork heartbeatTick_ GUARDED_BY(controlQueue_);
  runtime::DelayedWork storageGuardTick_ GUARDED_BY(controlQueue_);
};

}  // namespace corvena::recorder
