#pragma once
// How long snapshots that could not be read whole have held back the end of a meeting.
//
// A snapshot with an unreadable process (its /proc entry gone or another user's, a client
// claiming a pid that is not its own) may hide the meeting's provider, so it counts towards no
// absence. But such a stream can stay open for hours, and then a meeting whose provider left
// would never end. So once the active provider has been missing from incomplete snapshots for
// `kBoundNanos`, they count as complete for its absence. 30 s is 15 samplings: a read that
// fails while a process starts or exits, or while the sound server is briefly slow, recovers
// within one or two, and the longest hold the route rules grant a provider that dropped the
// microphone is 15 s (Slack during a route change); twice that is no transient any more. The
// host hears of each run of incomplete snapshots once, when it first holds a meeting back.

#include <cstdint>
#include <optional>

namespace corvena::recorder {

// Value type; fed every snapshot, on the detector's queue.
class IncompleteSnapshotHold {
 public:
  static constexpr uint64_t kBoundNanos = 30'000'000'000;

  struct Verdict {
    // The snapshot counts as complete for the absence of providers.
    bool countsAsComplete = true;
    // The first snapshot of this run that holds a meeting back: tell the host.
    bool report = false;
  };

  // `complete`: every read of the snapshot succeeded. `holdsBack`: a meeting is active and its
  // provider is missing from this snapshot.
  Verdict observe(bool complete, bool holdsBack, uint64_t nowNanos);
  void reset();

 private:
  // When the active provider was first missing from this run's snapshots.
  std::optional<uint64_t> heldSinceNanos_;
  bool reported_ = false;
};

}  // namespace corvena::recorder
