#include "recorder/meeting/incomplete_snapshot_hold.h"

namespace corvena::recorder {

IncompleteSnapshotHold::Verdict IncompleteSnapshotHold::observe(bool complete, bool holdsBack,
                                                                uint64_t nowNanos) {
  if (complete) {
    reset();
    return Verdict{};
  }
  if (!holdsBack) {
    // Nothing is held back while the provider is seen; the run and its report go on.
    heldSinceNanos_.reset();
    return Verdict{false, false};
  }
  if (!heldSinceNanos_ || *heldSinceNanos_ > nowNanos) heldSinceNanos_ = nowNanos;
  Verdict verdict{nowNanos - *heldSinceNanos_ >= kBoundNanos, !reported_};
  reported_ = true;
  return verdict;
}

void IncompleteSnapshotHold::reset() {
  heldSinceNanos_.reset();
  reported_ = false;
}

}  // namespace corvena::recorder
