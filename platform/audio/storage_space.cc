// The free space of a volume, from the file system.

#include "platform/audio/audio_platform.h"

#include <sys/statvfs.h>

namespace corvena::audio {

std::optional<uint64_t> AudioPlatform::freeStorageBytes(const std::string& directory) {
  struct statvfs volume {};
  if (::statvfs(directory.c_str(), &volume) != 0) return std::nullopt;
  return static_cast<uint64_t>(volume.f_bavail) * static_cast<uint64_t>(volume.f_frsize);
}

}  // namespace corvena::audio
