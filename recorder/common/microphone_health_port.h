#pragma once
// What the source health monitor sees of the microphone: its generation, whether it captures,
// when its engine last called back and converted, the repair bookkeeping the "sourceHealth"
// events report, and the repairs the monitor asks it for. The monitor never edits the
// microphone's state itself; it reports and asks.
//
// Every method runs on the control queue. The callback times are the microphone's but guarded
// by the session's source commit lock: the monitor reads and resets them only while it holds
// that lock.

#include <cstdint>
#include <optional>

namespace corvena::recorder {

// When the microphone's engine last called back and converted a buffer (seconds of uptime);
// nothing until its first buffer.
struct MicCallbackTimes {
  std::optional<double> lastCallback;
  std::optional<double> lastConverted;
};

// The repair bookkeeping the "sourceHealth" events report.
struct MicRepairStatus {
  bool inFlight = false;
  int64_t attempt = 0;
  // When the next repair may run after a cooldown (seconds of uptime).
  std::optional<double> retryAt;
};

class MicrophoneHealthPort {
 public:
  virtual uint64_t currentMicGeneration() = 0;
  // The capture device delivers (it is not being recovered).
  virtual bool micCaptureActive() const = 0;
  // The host supplies the microphone's audio.
  virtual bool externalMicSource() const = 0;

  // The callback times (source commit lock held).
  virtual MicCallbackTimes micCallbackTimes() const = 0;
  virtual void forgetMicCallbackTimes() = 0;
  virtual void setMicCallbackTimes(double now) = 0;

  virtual MicRepairStatus micRepairStatus() const = 0;

  // The microphone's data stopped (`reason`): it repairs itself, by rebuilding the engine of
  // `generation` or retiring the host's stream.
  virtual void repairStalledMic(const char* reason, uint64_t generation) = 0;
  // Switched off, its data stopped: it is rebuilt (or the host's stream retired) without a
  // repair being counted or reported, since it still paces the file.
  virtual void repairSwitchedOffMic(uint64_t generation, double now) = 0;
  // The repair in flight ends with the session.
  virtual void endMicRepairWithSession() = 0;
  // Pause or switching the microphone off cancelled the repair in flight; the host's next
  // repair is due at `now`.
  virtual void cancelMicRepair(double now) = 0;
  // The microphone was switched off: no data repair is pending for it.
  virtual void dropMicDataRepair() = 0;
  // The repaired microphone committed its first frames.
  virtual void confirmMicRepair() = 0;
  // The host's repaired stream sent no first frame in time: that attempt is fenced off.
  virtual void failMicRepairAttempt() = 0;
  // The host's microphone tries its repair (again).
  virtual void retryMicRepair() = 0;

 protected:
  ~MicrophoneHealthPort() = default;
};

}  // namespace corvena::recorder
