// The free space of the simulated world's volumes, as a test scripts it.

#include "platform/audio/sim/sim_audio_world.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <mutex>

namespace corvena::audio::sim {

namespace {

// Whether `path` is `mountPoint` or lies beneath it, by whole path components.
bool isOnVolume(const std::filesystem::path& path, const std::filesystem::path& mountPoint) {
  // The comparison goes component by component, so "/database/x" is not on "/data", although the
  // string starts with it.
  const auto [mountEnd, pathEnd] =
      std::mismatch(mountPoint.begin(), mountPoint.end(), path.begin(), path.end());
  // A mount point written "/data/" keeps an empty last component after normalising; a mismatch
  // there still means that all its real components matched.
  return mountEnd == mountPoint.end() ||
         (mountEnd->empty() && std::next(mountEnd) == mountPoint.end());
}

}  // namespace

std::optional<uint64_t> SimAudioWorld::freeStorageBytes(const std::string& directory) {
  const auto path = std::filesystem::path(directory).lexically_normal();
  runtime::NamedLockGuard guard(lock_);
  // The longest matching mount point wins, so a volume nested in another hides the outer one. A
  // match without a value returns no value and does not fall back to the default.
  const std::optional<uint64_t>* found = &freeStorageBytes_;
  size_t foundLength = 0;
  for (const auto& [mountPoint, bytes] : volumes_) {
    if (mountPoint.size() > foundLength && isOnVolume(path, mountPoint)) {
      found = &bytes;
      foundLength = mountPoint.size();
    }
  }
  return *found;
}

void SimAudioWorld::setFreeStorageBytes(std::optional<uint64_t> bytes) {
  runtime::NamedLockGuard guard(lock_);
  freeStorageBytes_ = bytes;
}

void SimAudioWorld::setVolumeFreeStorageBytes(const std::string& mountPoint,
                                              std::optional<uint64_t> bytes) {
  runtime::NamedLockGuard guard(lock_);
  // Normalised as in the lookup, so "/data/./x" and "/data/x" share one entry.
  volumes_[std::filesystem::path(mountPoint).lexically_normal().string()] = bytes;
}

}  // namespace corvena::audio::sim
