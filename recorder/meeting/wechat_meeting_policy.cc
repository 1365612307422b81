/*
 * Judges calls purely from timed readings, without a clock or audio access of its own.
 * WeChatMeetingPolicy::observe keeps a state per process lifetime and moves it from duplex to
 * admitted to absent, and the const queries answer from what the last reading left.
 * WeChatEndEvidence is fed separately and times the silence of an active call. Both measure only
 * across readings at most 3 s apart, so callers must pass times of one monotonic clock and read
 * often enough.
 */
#include "recorder/meeting/wechat_meeting_policy.h"

#include <algorithm>

namespace corvena::recorder {

namespace {

struct Seen {
  bool input = false;
  bool output = false;
};

}  // namespace

WeChatMeetingPolicy::Presence WeChatMeetingPolicy::observe(
    bool complete, const std::vector<WeChatObservation::Process>& processes, int64_t nowMs) {
  std::map<std::string, Seen> seen;
  for (const auto& process : processes) {
    Seen& entry = seen[process.lifetimeKey];
    entry.input = entry.input || process.inputRunning;
    entry.output = entry.output || process.outputRunning;
  }
  bool full = complete && seen.size() <= kMaximumStates;
  const bool first = !previousMs_;
  const bool continuous =
      previousMs_ && nowMs >= *previousMs_ && nowMs - *previousMs_ <= kContinuityMs;
  previousMs_ = nowMs;

  // New processes are added before silent ones are dropped below, so with 32 states held another
  // process goes untracked and the reading counts as incomplete.
  for (const auto& [key, ignored] : seen) {
    if (states_.contains(key)) continue;
    if (states_.size() < kMaximumStates) {
      states_[key] = State{};
    } else {
      full = false;
    }
  }

  bool present = false;
  const auto duplexRule = [&](State& state) {
    // Duplex first seen at 10000 is not admitted at 11999 but is at 12000.
    state.duplexSince = state.duplexSince.value_or(nowMs);
    state.admitted = nowMs - *state.duplexSince >= kDuplexToAdmitMs;
    state.absentSince.reset();
    if (state.admitted) present = true;
  };
  for (auto it = states_.begin(); it != states_.end();) {
    State& state = it->second;
    const auto found = seen.find(it->first);
    const bool input = found != seen.end() && found->second.input;
    const bool output = found != seen.end() && found->second.output;
    bool drop = false;
    if (continuous && full) {
      // After 3 s of silence the admission has lapsed. duplexSince was cleared when the silence
      // began, so duplex must run its full 2 s again.
      if (state.absentSince && nowMs - *state.absentSince >= kAbsenceMs) {
        if (input && output) {
          duplexRule(state);
        } else if (input || output) {
          state = State{};
        } else {
          drop = true;
        }
      } else if ((input || output) && state.admitted) {
        present = true;
        state.absentSince.reset();
      } else if (input && output) {
        duplexRule(state);
      } else if (input || output) {
        // A single direction discards the duplex time gathered so far; only unbroken duplex leads
        // to admission.
        state = State{};
      } else if (state.admitted) {
        // Silence ends the presence at once but keeps the admission, so activity in either
        // direction within 3 s restores it without a new wait.
        state.absentSince = state.absentSince.value_or(nowMs);
        state.duplexSince.reset();
      } else {
        drop = true;
      }
    } else if (full) {
      // After a gap the time in between is unknown: spans start again from this reading, while an
      // earlier admission stays.
      if (input) {
        if (state.admitted) {
          present = true;
          state = State{std::nullopt, true, std::nullopt};
        } else if (output) {
          state.duplexSince = nowMs;
          state.admitted = false;
        } else {
          state = State{};
        }
      } else if (output) {
        state.duplexSince.reset();
        state.absentSince.reset();
        if (state.admitted) present = true;
      } else if (state.admitted) {
        state = State{std::nullopt, true, nowMs};
      } else {
        drop = true;
      }
    } else {
      // An incomplete reading cannot prove silence, so an admitted process missing from it stays
      // admitted and its absence is no longer timed.
      if (input || output) {
        state.duplexSince.reset();
        state.absentSince.reset();
        if (state.admitted) present = true;
      } else if (state.admitted) {
        state = State{std::nullopt, true, std::nullopt};
      } else {
        drop = true;
      }
    }
    it = drop ? states_.erase(it) : std::next(it);
  }
  // After a gap, finding no call is reported as incomplete; the very first reading is exempt.
  return Presence{present, full && (continuous || present || first)};
}

std::optional<int64_t> WeChatMeetingPolicy::nextCandidateDelayMs(int64_t nowMs) const {
  std::optional<int64_t> earliest;
  for (const auto& [key, state] : states_) {
    if (state.admitted || !state.duplexSince) continue;
    const int64_t admission = *state.duplexSince + kDuplexToAdmitMs;
    earliest = earliest ? std::min(*earliest, admission) : admission;
  }
  if (!earliest) return std::nullopt;
  // With duplex since 10000, the delay is 250 at 10600, 100 at 11900 and 1 at 12100.
  return std::clamp<int64_t>(*earliest - nowMs, 1, kFastReadMs);
}

int64_t WeChatMeetingPolicy::admittedEvidenceSpanMs(int64_t nowMs) const {
  int64_t span = 0;
  for (const auto& [key, state] : states_) {
    if (state.admitted && state.duplexSince)
      span = std::max(span, std::max<int64_t>(nowMs - *state.duplexSince, 0));
  }
  return span;
}

int64_t WeChatEndEvidence::spanMs(int64_t nowMs) const {
  return absentSince ? std::max<int64_t>(nowMs - *absentSince, 0) : 0;
}

bool WeChatEndEvidence::observe(bool hasActivity, bool complete, bool routeStable,
                                uint64_t routeGeneration, int64_t nowMs, int64_t receivedAtMs) {
  if (receivedAtMs < nowMs || receivedAtMs - nowMs > 1000) {
    *this = WeChatEndEvidence{};
    return false;
  }
  const bool interrupted = hasActivity || !complete || !routeStable;
  const bool keep = previousMs && nowMs >= *previousMs && nowMs - *previousMs <= 3000 &&
                    generation && *generation == routeGeneration && !interrupted;
  if (!keep) absentSince.reset();
  previousMs = nowMs;
  generation = routeGeneration;
  if (interrupted) return false;
  absentSince = absentSince.value_or(nowMs);
  // Silence first seen at 5000 ends the call at 8000, if no reading in between interrupted it.
  return nowMs - *absentSince >= 3000;
}

}  // namespace corvena::recorder
