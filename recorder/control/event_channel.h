#pragma once
// The process's event channel: the recorder's events as JSON lines on standard output.

#include "platform/runtime/named_lock.h"
#include "recorder/common/event_sink.h"
#include "recorder/lock_ranks.h"

#include <cstdio>

namespace corvena::recorder {

// Writes each event as one compact JSON line and flushes it. An event that cannot be
// serialised is dropped silently. Serialisation happens outside `emitLock`, which is held
// only for the write and the flush, so lines from different threads never interleave.
class LineEventChannel final : public EventSink {
 public:
  explicit LineEventChannel(std::FILE* out) : out_(out) {}
  void emit(const Event& event) override;

 private:
  std::FILE* const out_;
  runtime::NamedLock emitLock_{"emitLock", lockRank::eventChannel};  // serialises writes to out_
};

}  // namespace corvena::recorder
