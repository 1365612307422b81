#pragma once
// Keeps the machine awake through systemd-logind: each activity holds an idle inhibitor lock
// (the file descriptor logind hands out) until it is destroyed. Where no system bus or no
// logind answers, as in containers and CI, the activity holds nothing and nothing is reported.

#include <memory>
#include <string>

#include "platform/audio/keep_awake.h"

namespace corvena::audio {

// Safe to call from any thread; each call opens its own short-lived bus connection.
class LogindKeepAwake final : public KeepAwake {
 public:
  std::unique_ptr<KeepAwakeActivity> begin(const std::string& reason) override;
};

}  // namespace corvena::audio
