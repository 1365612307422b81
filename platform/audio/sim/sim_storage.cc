// The free space of the simulated world's volumes, as a test scripts it.

#include "platform/audio/sim/sim_audio_world.h"

#include <mutex>

namespace corvena::audio::sim {

std::optional<uint64_t> SimAudioWorld::freeStorageBytes(const std::string&) {
  std::lock_guard guard(lock_);
  return freeStorageBytes_;
}

void SimAudioWorld::setFreeStorageBytes(std::optional<uint64_t> bytes) {
  std::lock_guard guard(lock_);
  freeStorageBytes_ = bytes;
}

}  // namespace corvena::audio::sim
