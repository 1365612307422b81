#pragma once
// Which processes use audio right now: per process, whether its audio input and its audio
// output run, who it is (the identifier the platform reports, the sandbox ids it checked, the
// executables of the process and its ancestors), the devices it uses and a key that changes
// when its process id is reused; and a notification when any of that changes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/hardware.h"
#include "platform/runtime/runtime.h"

namespace corvena::audio {

// One process as one read of the platform saw it. A read that failed is nothing.
struct AudioProcess {
  // The platform's handle of the process; the same for as long as the process runs.
  uint32_t object = 0;
  std::optional<bool> runningInput;
  std::optional<bool> runningOutput;
  // What the platform reports the process as; nothing or empty when it could not tell.
  std::optional<std::string> identifier;
  // Ids of the application packages that enclose the process, checked by the platform (a
  // sandbox's application id; a snap as "snap:<name>"), innermost first.
  std::vector<std::string> relatedIdentifiers;
  // Paths of the executables of the process and its ancestors, the process first; empty when
  // its process id means nothing here (a sandbox's own pid namespace).
  std::vector<std::string> executablePaths;
  // Unique identifiers of the devices it records from or plays to; nothing when unreadable.
  std::optional<std::set<std::string>> deviceUIDs;
  // The process id and its start time, so that a reused process id is another process; nothing
  // when it could not be read.
  std::optional<std::string> lifetimeKey;
};

// Only changes of who records or plays are told; a volume, a device or a property changing
// is not.
enum class ProcessAudioChange {
  // A process started recording (a new capture, or one resumed): a meeting may be starting.
  captureStarted,
  // Anything else of that kind: a stream ended or paused, a playback started.
  other,
};

// Safe to call from any thread; listeners run on the queue they were registered with.
class ProcessAudio {
 public:
  virtual ~ProcessAudio() = default;

  // Every process that runs audio input or output, in the platform's order; the status when
  // the list itself could not be read.
  virtual HardwareResult<std::vector<AudioProcess>> processes() = 0;
  // Runs onChange on `queue` after changes, until removed; a token for removal, or nothing
  // when the platform refused.
  virtual std::optional<uint64_t> addChangeListener(
      std::shared_ptr<runtime::SerialQueue> queue,
      std::function<void(ProcessAudioChange)> onChange) = 0;
  virtual void removeChangeListener(uint64_t token) = 0;
};

}  // namespace corvena::audio
