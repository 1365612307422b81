#pragma once
// Keeps the machine from sleeping while something long-running (a recording) goes on.

#include <memory>
#include <string>

namespace corvena::audio {

// Holds the machine awake until destroyed. Destroy it on any thread.
class KeepAwakeActivity {
 public:
  virtual ~KeepAwakeActivity() = default;
};

// Safe to call from any thread.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;

  // Best effort: always returns an activity, which holds nothing when the platform refused.
  virtual std::unique_ptr<KeepAwakeActivity> begin(const std::string& reason) = 0;
};

}  // namespace corvena::audio
