/*
 * Separates the calls that start, stop and change a recording from the class that carries them
 * out. RecordingSession holds a reference to this interface, so a write failure or an upgrade
 * request raised inside a session reaches stop or upgradeToMeeting without knowing the concrete
 * recorder. An empty optional argument lets a caller say that it has no reason or epoch to give.
 */
#pragma once
// The recorder's operations as the command dispatcher calls them; all run on the control queue.

#include "recorder/common/recording_mode.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvena::recorder {

class RecorderOperations {
 public:
  virtual ~RecorderOperations() = default;

  virtual void start(StartMode mode, const std::string& path,
                     std::function<bool()> shouldContinue) = 0;
  virtual void stop(std::optional<std::string> reason) = 0;
  virtual void cancel() = 0;
  virtual void shutdown() = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void upgradeToMeeting() = 0;
  virtual void setMicrophoneRecordingEnabled(bool on) = 0;
  virtual void setSystemAudioRecordingEnabled(bool on) = 0;
  virtual void repairMicrophone() = 0;
  virtual void repairSystemAudio() = 0;
  virtual void setHealthSession(const std::string& id) = 0;
  virtual void appendExternalMicPCM(std::vector<uint8_t> data, double sampleRate,
                                    std::optional<uint64_t> expectedEpoch) = 0;
  virtual void handleHardwareRouteChange(uint32_t deviceId) = 0;
};

}  // namespace corvena::recorder
