#include "platform/audio/logind_keep_awake.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>

namespace corvena::audio {

namespace {

// Blocks idling, so the machine does not drift into sleep while it records; a suspend the user
// asks for still goes through. The lock is logind's file descriptor, released by closing it.
constexpr const char* kInhibitWhat = "idle";
constexpr const char* kInhibitWho = "corvena-recorder";
constexpr const char* kInhibitMode = "block";
// A bus that is there but whose logind does not answer must not hold up a recording's start.
constexpr uint64_t kCallTimeoutMicros = 2'000'000;

class InhibitorLock final : public KeepAwakeActivity {
 public:
  explicit InhibitorLock(int fd) : fd_(fd) {}
  ~InhibitorLock() override {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_;
};

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// The inhibitor's file descriptor, owned by the caller, or -1.
int takeInhibitor(const std::string& reason) {
  sd_bus* rawBus = nullptr;
  if (sd_bus_open_system(&rawBus) < 0) return -1;
  Bus bus(rawBus);

  sd_bus_message* rawCall = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.login1",
                                     "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "Inhibit") < 0) {
    return -1;
  }
  Message call(rawCall);
  if (sd_bus_message_append(call.get(), "ssss", kInhibitWhat, kInhibitWho, reason.c_str(),
                            kInhibitMode) < 0) {
    return -1;
  }

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* rawReply = nullptr;
  const int called = sd_bus_call(bus.get(), call.get(), kCallTimeoutMicros, &error, &rawReply);
  sd_bus_error_free(&error);
  if (called < 0) return -1;
  Message reply(rawReply);

  int fd = -1;
  if (sd_bus_message_read(reply.get(), "h", &fd) < 0) return -1;
  // The reply owns the descriptor it carries; keep a copy of our own.
  return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace

std::unique_ptr<KeepAwakeActivity> LogindKeepAwake::begin(const std::string& reason) {
  return std::make_unique<InhibitorLock>(takeInhibitor(reason));
}

}  // namespace corvena::audio
