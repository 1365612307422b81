#pragma once
// Device ids for the sound server's devices. The server numbers sources and sinks separately
// and renumbers a device that comes back, while its name survives; so each (kind, name) gets
// one id of ours for the life of the process, starting at 1 (0 is "no device").

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/hardware.h"
#include "platform/audio/lock_ranks.h"
#include "platform/runtime/named_lock.h"

namespace corvena::audio::pulse {

enum class DeviceKind { source, sink };

// Safe to call from any thread; lock_ guards both maps.
class DeviceDirectory {
 public:
  struct Entry {
    DeviceKind kind;
    std::string name;
    auto operator<=>(const Entry&) const = default;
  };

  // The device's id, assigned on first sight.
  DeviceId idOf(DeviceKind kind, const std::string& name);
  // The device an id was assigned to, if any.
  std::optional<Entry> lookup(DeviceId id) const;

 private:
  mutable runtime::NamedLock lock_{"DeviceDirectory.lock", lockRank::pulseDeviceDirectory};
  std::map<Entry, DeviceId> ids_ GUARDED_BY(lock_);
  std::vector<Entry> entries_ GUARDED_BY(lock_);  // entries_[id - 1]
};

}  // namespace corvena::audio::pulse
