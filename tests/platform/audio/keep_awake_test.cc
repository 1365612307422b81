/*
 * Checks that a keep-awake activity holds a logind inhibitor lock for as long as the activity
 * object lives, and that it leaves no descriptor behind when the system bus cannot be reached.
 * Both fixtures steer the process through DBUS_SYSTEM_BUS_ADDRESS, which therefore has to be set
 * before an activity begins. With the fake, SetUp starts a private dbus-daemon, learns its address
 * from a pipe and then answers Inhibit on a server thread; the test thread sees the recorded calls
 * and pipe ends through members guarded by a lock. Release is observed from outside, as the
 * hang-up of a pipe whose write end went over the bus.
 */
#include "platform/audio/logind_keep_awake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/named_lock.h"

extern char** environ;

namespace corvena::audio {
namespace {

// The count includes the descriptor that the directory iteration itself opens. Each call adds that
// same one, so compare two counts and don't read one on its own.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Points the system bus at a socket that does not exist for the test's duration.
class WithoutSystemBus : public testing::Test {
 protected:
  void SetUp() override {
    // Stays empty when the variable was not set, so that TearDown can tell "unset it again" from
    // "set it to an empty text".
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvena-test-bus", 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

  std::optional<std::string> saved_;
};

TEST_F(WithoutSystemBus, ActivityHoldsNothingAndEndsQuietly) {
  LogindKeepAwake keepAwake;
  // Taken after the object is constructed, so the comparisons cover only what begin() and the end
  // of the activity do.
  const size_t before = openDescriptors();
  auto activity = keepAwake.begin("Corvena recording in progress");
  ASSERT_NE(activity, nullptr);
  EXPECT_EQ(openDescriptors(), before);
  activity.reset();
  EXPECT_EQ(openDescriptors(), before);
}

// Whether the other end of a pipe has been closed by everyone who held it, waiting up to
// `timeoutMs` for it to happen.
bool writerClosed(int readEnd, int timeoutMs) {
  // POLLHUP is reported whether or not it is asked for. A timeout makes poll return 0, and data
  // without a hang-up leaves the flag clear; both give false. A timeout of 0 just looks at the
  // present state.
  pollfd entry{readEnd, POLLIN, 0};
  return poll(&entry, 1, timeoutMs) == 1 && (entry.revents & POLLHUP) != 0;
}

// A private message bus standing in for the system bus, with a fake logind on it that records
// each Inhibit call and hands out one end of a pipe as the lock, the way logind hands out a
// FIFO: the lock is held while any copy of that end is open.
class FakeLogind : public testing::Test {
 protected:
  struct Call {
    std::string what, who, why, mode;
  };

  void SetUp() override {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
    dir_ = std::filesystem::temp_directory_path() / ("corvena-bus-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    startDaemon();
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    serve();
  }

  void TearDown() override {
    // The server thread uses bus_ and readEnds_, so it has to be joined before either is closed;
    // after that the list can be read without the lock. TearDown also runs when SetUp skipped or
    // failed, hence the checks for a thread, bus or daemon that never came to be.
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
    for (int fd : readEnds_) close(fd);
    // A pid of 0 means that nothing was started; kill(0, ...) would signal the test's own process
    // group.
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
    if (saved_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    std::filesystem::remove_all(dir_);
  }

  // Starts dbus-daemon and reads the address it prints once it listens.
  void startDaemon() {
    int out[2];
    // A plain pipe without close-on-exec: the daemon must inherit the write end under the same
    // number that --print-address names.
    ASSERT_EQ(pipe(out), 0);
    const std::string listen = "--address=unix:path=" + (dir_ / "bus").string();
    const std::string printTo = "--print-address=" + std::to_string(out[1]);
    const char* argv[] = {"dbus-daemon",  "--session",     "--nofork", "--nosyslog",
                          listen.c_str(), printTo.c_str(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&daemon_, "/usr/bin/dbus-daemon", &quiet, nullptr,
                                    const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&quiet);
    // With the parent's copy closed, a daemon that exits early ends the read loop below with
    // end-of-file instead of leaving it blocked.
    close(out[1]);
    ASSERT_EQ(spawned, 0);
    char buffer[512];
    ssize_t got = 0;
    // The address can arrive in pieces, so reading goes on until its newline, end-of-file or an
    // error.
    while (address_.find('\n') == std::string::npos &&
           (got = read(out[0], buffer, sizeof buffer)) > 0) {
      address_.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    address_ = address_.substr(0, address_.find('\n'));
    ASSERT_FALSE(address_.empty());
  }

  static int inhibit(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* fake = static_cast<FakeLogind*>(self);
    const char *what, *who, *why, *mode;
    if (int r = sd_bus_message_read(message, "ssss", &what, &who, &why, &mode); r < 0) return r;
    int lock[2];
    if (pipe2(lock, O_CLOEXEC) != 0) return -errno;
    {
      // Recorded before the reply goes out, so a caller that has its reply already finds the call
      // in calls().
      std::lock_guard guard(fake->lock_);
      fake->calls_.push_back(Call{what, who, why, mode});
      fake->readEnds_.push_back(lock[0]);
    }
    const int r = sd_bus_reply_method_return(message, "h", lock[1]);
    // The reply carries its own duplicate of the descriptor. If this copy stayed open, the pipe
    // would never hang up, however soon the client let go.
    close(lock[1]);
    return r;
  }

  void serve() {
    // Static because sd-bus keeps using the table after registration.
    static const sd_bus_vtable kManager[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    ASSERT_GE(sd_bus_new(&bus_), 0);
    ASSERT_GE(sd_bus_set_address(bus_, address_.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(bus_, 1), 0);
    ASSERT_GE(sd_bus_start(bus_), 0);
    ASSERT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", kManager, this),
              0);
    // The name is requested after the object is registered, so whoever finds the name also finds
    // Inhibit. All setup is finished before the thread starts, which leaves the connection to one
    // thread at a time.
    ASSERT_GE(sd_bus_request_name(bus_, "org.freedesktop.login1", 0), 0);
    server_ = std::thread([this] {
      while (!stop_) {
        // A positive result means that something was handled and more may be queued, so it tries
        // again at once. Otherwise it waits at most 50,000 microseconds, which bounds how long a
        // set stop_ goes unnoticed to about 50 ms.
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 50'000);
      }
    });
  }

  std::vector<Call> calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }

  std::filesystem::path dir_;
  pid_t daemon_ = 0;
  std::string address_;
  std::optional<std::string> saved_;
  sd_bus* bus_ = nullptr;
  std::thread server_;
  std::atomic<bool> stop_ = false;
  runtime::NamedLock lock_{"FakeLogind.lock", 0};
  std::vector<Call> calls_;    // guarded by lock_
  std::vector<int> readEnds_;  // guarded by lock_
};

TEST_F(FakeLogind, ActivityHoldsASleepInhibitorUntilDestroyed) {
  LogindKeepAwake keepAwake;
  auto activity = keepAwake.begin("Corvena recording in progress");
  ASSERT_EQ(calls().size(), 1u);
  const Call call = calls()[0];
  EXPECT_EQ(call.what, "idle");
  EXPECT_EQ(call.who, "corvena-recorder");
  EXPECT_EQ(call.why, "Corvena recording in progress");
  EXPECT_EQ(call.mode, "block");

  int readEnd = -1;
  {
    std::lock_guard guard(lock_);
    readEnd = readEnds_[0];
  }
  // Checked without waiting while the activity lives; after the reset the hang-up gets up to ten
  // seconds, since the closing has to show on the pipe first.
  EXPECT_FALSE(writerClosed(readEnd, 0));
  activity.reset();
  EXPECT_TRUE(writerClosed(readEnd, 10'000));
}

}  // namespace
}  // namespace corvena::audio
