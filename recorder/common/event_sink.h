#pragma once
// Where the recorder's events go: the interface every subsystem emits through. The process
// writes them as JSON lines on standard output (control/event_channel.h); tests collect them.

#include "common/event.h"

namespace corvena::recorder {

// Safe to call from any thread; never fails towards the caller.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const Event& event) = 0;
};

}  // namespace corvena::recorder
