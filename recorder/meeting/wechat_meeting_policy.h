#pragma once
// WeChat also records voice messages and previews, so its use of the microphone is no
// evidence of a call. A WeChat process counts as being in a call only after running audio
// input and output together for 2 s without interruption, and a call ends only after 3 s of
// continuous silence seen on a stable, unchanged audio route.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvena::recorder {

// One read of WeChat's processes.
struct WeChatObservation {
  struct Process {
    std::string lifetimeKey;  // the process id and its start time
    bool inputRunning = false;
    bool outputRunning = false;
  };
  std::vector<Process> processes;
  bool complete = false;
};

// Value type: which WeChat processes are in a call, from successive observations.
class WeChatMeetingPolicy {
 public:
  struct State {
    std::optional<int64_t> duplexSince;
    bool admitted = false;
    std::optional<int64_t> absentSince;
  };
  struct Presence {
    bool present = false;
    bool complete = false;
  };

  static constexpr int64_t kDuplexToAdmitMs = 2000;
  static constexpr int64_t kContinuityMs = 3000;
  static constexpr int64_t kAbsenceMs = 3000;
  static constexpr size_t kMaximumStates = 32;
  static constexpr int64_t kFastReadMs = 250;

  Presence observe(bool complete, const std::vector<WeChatObservation::Process>& processes,
                   int64_t nowMs);
  // How long until the earliest process that runs duplex is admitted, between 1 and 250 ms.
  std::optional<int64_t> nextCandidateDelayMs(int64_t nowMs) const;
  int64_t admittedEvidenceSpanMs(int64_t nowMs) const;

  const std::map<std::string, State>& states() const { return states_; }

 private:
  std::map<std::string, State> states_;
  std::optional<int64_t> previousMs_;
};

// Value type: the silence that ends a WeChat call, kept only while it is continuous, complete
// and seen on one stable route.
struct WeChatEndEvidence {
  std::optional<int64_t> absentSince;
  std::optional<int64_t> previousMs;
  std::optional<uint64_t> generation;

  bool pending() const { return absentSince.has_value(); }
  int64_t spanMs(int64_t nowMs) const;
  // True when the call has ended.
  bool observe(bool hasActivity, bool complete, bool routeStable, uint64_t routeGeneration,
               int64_t nowMs, int64_t receivedAtMs);
};

}  // namespace corvena::recorder
