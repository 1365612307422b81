#pragma once
// The audio hardware queries the device routes rely on: which device is the default input,
// output and system output, a device's unique identifier, and a notification when a default
// changes. A device id is a number that is only meaningful while the device exists; the unique
// identifier survives reconnects and is what the recorder reports.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "platform/runtime/runtime.h"

namespace corvena::audio {

using DeviceId = uint32_t;
inline constexpr DeviceId kNoDevice = 0;

enum class DefaultDeviceRole { input, output, systemOutput };

// A hardware query's outcome: the value, or the platform's non-zero status. Callers never
// retry a failed query; they treat what they were building as incomplete.
template <class T>
class HardwareResult {
 public:
  HardwareResult(T value) : state_(std::move(value)) {}  // NOLINT: a value is success
  static HardwareResult failure(int32_t status) { return HardwareResult(Failure{status}); }

  bool ok() const { return std::holds_alternative<T>(state_); }
  // 0 on success.
  int32_t status() const { return ok() ? 0 : std::get<Failure>(state_).status; }
  const T& value() const { return std::get<T>(state_); }

 private:
  struct Failure {
    int32_t status;
  };
  explicit HardwareResult(Failure failure) : state_(failure) {}

  std::variant<T, Failure> state_;
};

// Safe to call from any thread; listeners run on the queue they were registered with.
class Hardware {
 public:
  virtual ~Hardware() = default;

  // The default device of the role; kNoDevice when there is none.
  virtual HardwareResult<DeviceId> defaultDevice(DefaultDeviceRole role) = 0;
  virtual HardwareResult<std::string> deviceUID(DeviceId device) = 0;
  // Runs onChange on `queue` after every change of the role's default device, for the life
  // of this object. False when the platform refused the registration.
  virtual bool addDefaultDeviceListener(DefaultDeviceRole role,
                                        std::shared_ptr<runtime::SerialQueue> queue,
                                        std::function<void()> onChange) = 0;
};

}  // namespace corvena::audio
