#include "platform/audio/sim/sim_process_audio.h"

#include <mutex>
#include <set>

namespace corvena::audio::sim {

namespace {

std::set<uint32_t> capturing(const std::vector<AudioProcess>& processes) {
  std::set<uint32_t> objects;
  for (const AudioProcess& process : processes) {
    if (process.runningInput.value_or(false)) objects.insert(process.object);
  }
  return objects;
}

}  // namespace

HardwareResult<std::vector<AudioProcess>> SimProcessAudio::processes() {
  std::lock_guard held(lock_);
  ++reads_;
  if (listStatus_ != 0) return HardwareResult<std::vector<AudioProcess>>::failure(listStatus_);
  return processes_;
}

std::optional<uint64_t> SimProcessAudio::addChangeListener(
    std::shared_ptr<runtime::SerialQueue> queue, std::function<void(ProcessAudioChange)> onChange) {
  std::lock_guard held(lock_);
  listeners_[++lastToken_] = Listener{std::move(queue), std::move(onChange)};
  return lastToken_;
}

void SimProcessAudio::removeChangeListener(uint64_t token) {
  std::lock_guard held(lock_);
  listeners_.erase(token);
}

void SimProcessAudio::setProcesses(std::vector<AudioProcess> processes) {
  std::vector<Listener> listeners;
  ProcessAudioChange change = ProcessAudioChange::other;
  {
    std::lock_guard held(lock_);
    const std::set<uint32_t> before = capturing(processes_);
    for (const uint32_t object : capturing(processes)) {
      if (!before.contains(object)) change = ProcessAudioChange::captureStarted;
    }
    processes_ = std::move(processes);
    for (const auto& [token, listener] : listeners_) listeners.push_back(listener);
  }
  for (const Listener& listener : listeners) {
    listener.queue->async([onChange = listener.onChange, change] { onChange(change); });
  }
}

void SimProcessAudio::setListStatus(int32_t status) {
  std::lock_guard held(lock_);
  listStatus_ = status;
}

size_t SimProcessAudio::listenerCount() const {
  std::lock_guard held(lock_);
  return listeners_.size();
}

uint64_t SimProcessAudio::reads() const {
  std::lock_guard held(lock_);
  return reads_;
}

}  // namespace corvena::audio::sim
