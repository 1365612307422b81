/*
 * Assigns ids by appending to entries_ and taking the new size as the id; entries are never
 * erased, so an assigned id stays valid.
 */
#include "platform/audio/pulse/device_directory.h"

#include <mutex>

namespace corvena::audio::pulse {

DeviceId DeviceDirectory::idOf(DeviceKind kind, const std::string& name) {
  runtime::NamedLockGuard held(lock_);
  Entry entry{kind, name};
  if (const auto found = ids_.find(entry); found != ids_.end()) return found->second;
  entries_.push_back(entry);
  const auto id = static_cast<DeviceId>(entries_.size());
  ids_.emplace(std::move(entry), id);
  return id;
}

std::optional<DeviceDirectory::Entry> DeviceDirectory::lookup(DeviceId id) const {
  runtime::NamedLockGuard held(lock_);
  // Ids start at 1, so one equal to the size is still valid.
  if (id == kNoDevice || id > entries_.size()) return std::nullopt;
  return entries_[id - 1];
}

}  // namespace corvena::audio::pulse
