/*
 * Builds the whole line, newline included, before locking, so slow serialisation in one thread
 * never delays another's write.
 */
#include "recorder/control/event_channel.h"

#include <mutex>

namespace corvena::recorder {

void LineEventChannel::emit(const Event& event) {
  auto line = serializeEvent(event);
  if (!line) return;
  line->push_back('\n');
  runtime::NamedLockGuard lock(emitLock_);
  std::fwrite(line->data(), 1, line->size(), out_);
  std::fflush(out_);
}

}  // namespace corvena::recorder
