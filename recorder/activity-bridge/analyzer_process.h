#pragma once
// A child program started with its three standard streams, as the activity bridge needs it:
// launch, is-running, a polite termination request, the exit status, and a termination handler
// that runs exactly once after the child has ended.

#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "recorder/lock_ranks.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvena::recorder {

// Thread-safe; lock_ guards ended_ and status_. A reaper task on a queue of its own waits for
// the child and runs the termination handler on that queue. The child is reaped under lock_,
// so a termination request can never reach another process that inherited its id.
class AnalyzerProcess : public std::enable_shared_from_this<AnalyzerProcess> {
 public:
  // Descriptors that become the child's standard input, output and error.
  struct Streams {
    int input = -1;
    int output = -1;
    int error = -1;
  };

  // Starts `executable` (no search path, no shell) with `arguments` after its own name; the
  // child inherits the environment and no other descriptor of ours. Nothing when it cannot
  // be started.
  static std::shared_ptr<AnalyzerProcess> launch(runtime::Runtime& runtime,
                                                 const std::string& executable,
                                                 const std::vector<std::string>& arguments,
                                                 Streams streams,
                                                 std::function<void()> onTerminated);

  bool isRunning();
  // Asks a running child to end (SIGTERM); does nothing once it has ended.
  void terminate();
  // After the end: the exit status of a normal exit, 128 + the signal for a killed child, -1
  // when the end could not be observed.
  int terminationStatus();

 private:
  explicit AnalyzerProcess(pid_t pid) : pid_(pid) {}
  void reap(const std::function<void()>& onTerminated);

  const pid_t pid_;
  runtime::NamedLock lock_{"AnalyzerProcess.lock", lockRank::analyzerProcess};
  bool ended_ GUARDED_BY(lock_) = false;
  int status_ GUARDED_BY(lock_) = 0;
};

}  // namespace corvena::recorder
