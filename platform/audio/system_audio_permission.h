#pragma once
// Consent to capture the audio that other applications play.

#include <functional>

namespace corvena::audio {

// Safe to call from any thread; a request's completion may run on a thread of the platform.
class SystemAudioPermission {
 public:
  virtual ~SystemAudioPermission() = default;

  // 0: capture allowed (or the platform has no consent service); 1 and 2: not allowed, as the
  // platform's consent service answered.
  virtual int status() = 0;
  // Asks the user when the platform can; completion is called once with the answer, or never
  // when the user does not answer.
  virtual void request(std::function<void(bool granted)> completion) = 0;
};

// Linux has no consent service for audio capture: capture is always allowed and a request is
// granted at once, on the caller's thread.
class LinuxSystemAudioPermission final : public SystemAudioPermission {
 public:
  int status() override { return 0; }
  void request(std::function<void(bool granted)> completion) override { completion(true); }
};

}  // namespace corvena::audio
