#pragma once

#include <cstdint>

namespace corvena::recorder {

// Names one session of one recorder process; work stamped with a fence that no longer matches
// is discarded.
struct SessionFence {
  uint64_t helperGeneration = 0;
  uint64_t sessionGeneration = 0;
  bool operator==(const SessionFence&) const = default;
};

}  // namespace corvena::recorder
