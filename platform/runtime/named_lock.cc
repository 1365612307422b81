#include "platform/runtime/named_lock.h"

#include <string>

#include "platform/runtime/internal.h"

namespace corvena::runtime {

namespace {

// The names of the locks this thread holds, innermost last. Fixed storage: audio threads take
// NamedLocks and must not allocate. Deeper nesting than this is still counted, only unnamed.
constexpr int kNamedDepth = 8;
thread_local const char* tHeldNames[kNamedDepth];
thread_local int tHeldRanks[kNamedDepth];
thread_local int tHeldCount = 0;

void noteAcquired(const char* name, int rank) {
  if (tHeldCount < kNamedDepth) {
    tHeldNames[tHeldCount] = name;
    tHeldRanks[tHeldCount] = rank;
  }
  ++tHeldCount;
}

void assertTakenInOrder(const char* name, int rank) {
  if (rank == 0) return;
  const int named = tHeldCount < kNamedDepth ? tHeldCount : kNamedDepth;
  for (int i = 0; i < named; ++i) {
    if (tHeldRanks[i] == 0 || tHeldRanks[i] < rank) continue;
    internal::fatal(std::string("lock order broken: \"") + name + "\" (rank " +
                    std::to_string(rank) + ") taken while \"" + tHeldNames[i] + "\" (rank " +
                    std::to_string(tHeldRanks[i]) + ") is held");
  }
}

// Locks may be released out of order; drop the innermost entry with this name.
void noteReleased(const char* name) {
  int named = tHeldCount < kNamedDepth ? tHeldCount : kNamedDepth;
  for (int i = named - 1; i >= 0; --i) {
    if (tHeldNames[i] != name) continue;
    for (int j = i; j + 1 < named; ++j) {
      tHeldNames[j] = tHeldNames[j + 1];
      tHeldRanks[j] = tHeldRanks[j + 1];
    }
    break;
  }
  --tHeldCount;
}

}  // namespace

void NamedLock::lock() {
  assertTakenInOrder(name_, rank_);
  mutex_.lock();
  noteAcquired(name_, rank_);
}

// A try cannot deadlock, so it is not held to the order.
bool NamedLock::try_lock() {
  if (!mutex_.try_lock()) return false;
  noteAcquired(name_, rank_);
  return true;
}

void NamedLock::unlock() {
  noteReleased(name_);
  mutex_.unlock();
}

int namedLocksHeldByThisThread() {
  return tHeldCount;
}

void assertNoNamedLockHeld(const char* operation) {
  if (tHeldCount == 0) return;
  const char* innermost = tHeldCount <= kNamedDepth ? tHeldNames[tHeldCount - 1] : "(unnamed)";
  internal::fatal(std::string(operation) + " called while the lock \"" + innermost +
                  "\" is held (" + std::to_string(tHeldCount) +
                  " NamedLock(s) held); no lock may be held across a blocking wait");
}

}  // namespace corvena::runtime
