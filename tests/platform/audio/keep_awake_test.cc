#include "platform/audio/logind_keep_awake.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace corvena::audio {
namespace {

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Points the system bus at a socket that does not exist for the test's duration.
class WithoutSystemBus : public testing::Test {
 protected:
  void SetUp() override {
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
  const size_t before = openDescriptors();
  auto activity = keepAwake.begin("Corvena recording in progress");
  ASSERT_NE(activity, nullptr);
  EXPECT_EQ(openDescriptors(), before);
  activity.reset();
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace corvena::audio
