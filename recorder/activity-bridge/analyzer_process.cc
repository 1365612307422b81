#include "recorder/activity-bridge/analyzer_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace corvena::recorder {

namespace {

// posix_spawn attributes: the child starts with every signal unblocked and a broken pipe at
// its default action, whatever the spawning thread and this process chose for themselves.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Our descriptors are opened close-on-exec; dup2 onto 0, 1 and 2 clears that for the three.
class SpawnStreams {
 public:
  explicit SpawnStreams(const AnalyzerProcess::Streams& streams) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_adddup2(&actions_, streams.input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, streams.output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, streams.error, STDERR_FILENO);
  }
  ~SpawnStreams() { posix_spawn_file_actions_destroy(&actions_); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::shared_ptr<AnalyzerProcess> AnalyzerProcess::launch(runtime::Runtime& runtime,
                                                         const std::string& executable,
                                                         const std::vector<std::string>& arguments,
                                                         Streams streams,
                                                         std::function<void()> onTerminated) {
  std::vector<std::string> argumentStrings{executable};
  argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argumentStrings) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const SpawnAttributes attributes;
  const SpawnStreams actions(streams);
  pid_t pid = -1;
  if (posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(),
                  environ) != 0) {
    return nullptr;
  }
  auto process = std::shared_ptr<AnalyzerProcess>(new AnalyzerProcess(pid));
  // The reaper holds the queue and the process until the child has ended, so dropping the
  // handle never waits for a child that is still running.
  auto reaper = runtime.makeSerialQueue("recorder.activity-reaper", runtime::Qos::utility);
  reaper->async(
      [process, reaper, onTerminated = std::move(onTerminated)] { process->reap(onTerminated); });
  return process;
}

// On the reaper's queue: waits for the end without reaping, then reaps under the lock.
void AnalyzerProcess::reap(const std::function<void()>& onTerminated) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  {
    runtime::NamedLockGuard lock(lock_);
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped != pid_) {
      status_ = -1;  // reaped elsewhere: how it ended is unknown
    } else {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ended_ = true;
  }
  if (onTerminated) onTerminated();
}

bool AnalyzerProcess::isRunning() {
  runtime::NamedLockGuard lock(lock_);
  return !ended_;
}

void AnalyzerProcess::terminate() {
  runtime::NamedLockGuard lock(lock_);
  if (!ended_) ::kill(pid_, SIGTERM);
}

int AnalyzerProcess::terminationStatus() {
  runtime::NamedLockGuard lock(lock_);
  return status_;
}

}  // namespace corvena::recorder
