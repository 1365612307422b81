#include "platform/audio/sim/sim_process_audio.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace corvena::audio::sim {

namespace {

// Per process, whether its input and its output run.
using Activity = std::map<uint32_t, std::pair<bool, bool>>;

Activity activityOf(const std::vector<AudioProcess>& processes) {
  Activity activity;
  for (const AudioProcess& process : processes) {
    auto& [input, output] = activity[process.object];
    input = input || process.runningInput.value_or(false);
    output = output || process.runningOutput.value_or(false);
  }
  return activity;
}

// What a listener hears of a new list, as the platform tells it: a capture start when some
// process now runs input that did not before, another change when who runs what changed
// otherwise, nothing when only something else did (a volume, a device).
std::optional<ProcessAudioChange> changeBetween(const std::vector<AudioProcess>& before,
                                                const std::vector<AudioProcess>& after) {
  const Activity was = activityOf(before);
  const Activity now = activityOf(after);
  for (const auto& [object, running] : now) {
    const auto previous = was.find(object);
    if (running.first && (previous == was.end() || !previous->second.first))
      return ProcessAudioChange::captureStarted;
  }
  if (was != now) return ProcessAudioChange::other;
  return std::nullopt;
}

}  // namespace

HardwareResult<std::vector<AudioProcess>> SimProcessAudio::processes() {
  runtime::NamedLockGuard held(lock_);
  ++reads_;
  if (listStatus_ != 0) return HardwareResult<std::vector<AudioProcess>>::failure(listStatus_);
  return processes_;
}

std::optional<uint64_t> SimProcessAudio::addChangeListener(
    std::shared_ptr<runtime::SerialQueue> queue, std::function<void(ProcessAudioChange)> onChange) {
  runtime::NamedLockGuard held(lock_);
  listeners_[++lastToken_] = Listener{std::move(queue), std::move(onChange)};
  return lastToken_;
}

void SimProcessAudio::removeChangeListener(uint64_t token) {
  runtime::NamedLockGuard held(lock_);
  listeners_.erase(token);
}

void SimProcessAudio::setProcesses(std::vector<AudioProcess> processes) {
  std::vector<Listener> listeners;
  std::optional<ProcessAudioChange> change;
  {
    runtime::NamedLockGuard held(lock_);
    change = changeBetween(processes_, processes);
    processes_ = std::move(processes);
    if (change) {
      for (const auto& [token, listener] : listeners_) listeners.push_back(listener);
    }
  }
  for (const Listener& listener : listeners) {
    listener.queue->async([onChange = listener.onChange, change = *change] { onChange(change); });
  }
}

void SimProcessAudio::setListStatus(int32_t status) {
  runtime::NamedLockGuard held(lock_);
  listStatus_ = status;
}

size_t SimProcessAudio::listenerCount() const {
  runtime::NamedLockGuard held(lock_);
  return listeners_.size();
}

uint64_t SimProcessAudio::reads() const {
  runtime::NamedLockGuard held(lock_);
  return reads_;
}

}  // namespace corvena::audio::sim
