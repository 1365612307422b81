/*
 * Turns reads of WeChat's host processes into a call that starts and ends. A whole snapshot goes
 * through observe, admit and afterSnapshot in that order, because admit may mark the observation
 * incomplete and afterSnapshot uses the policy and evidence that admit updated. Between snapshots
 * one delayed read, held in wake_, feeds the same state: it can end a call by itself, but for a
 * new call it only asks for a whole snapshot through sample_. Health reports share a key and a
 * timestamp, so an unchanged state is not repeated and changes are spaced by a second, except for
 * a confirmation or an end.
 */
#include "recorder/meeting/wechat_call_watcher.h"

#include <algorithm>
#include <chrono>

namespace corvena::recorder {

namespace {

// The flags are joined over all processes, so one that captures and another that plays give
// "duplex" together, and an empty list gives "silent". The policy, in contrast, judges each
// process by itself.
std::string activityReason(const WeChatObservation& observation) {
  bool input = false;
  bool output = false;
  for (const auto& process : observation.processes) {
    input = input || process.inputRunning;
    output = output || process.outputRunning;
  }
  if (input && output) return "duplex";
  if (input) return "input_only";
  if (output) return "output_only";
  return "silent";
}

}  // namespace

WeChatCallWatcher::WeChatCallWatcher(runtime::Runtime& runtime, const MeetingQueue& queue,
                                     audio::ProcessAudio& processAudio,
                                     RecorderDeviceRouteState& routeState, EventSink& events,
                                     MeetingPresence& presence,
                                     MeetingRouteMigration& routeMigration,
                                     std::function<void()> sample)
    : runtime_(runtime),
      queue_(queue),
      processAudio_(processAudio),
      routeState_(routeState),
      events_(events),
      presence_(presence),
      routeMigration_(routeMigration),
      sample_(std::move(sample)) {}

void WeChatCallWatcher::reset() {
  queue_.assertOn();
  cancelWake();
  policy_ = WeChatMeetingPolicy{};
  endEvidence_ = WeChatEndEvidence{};
  // Without the key, the first state after a restart is reported even if it equals the last one
  // before the stop. lastDiagnosticMs_ is kept, so the spacing of the reports carries over.
  diagnosticKey_.clear();
}

// ---- Observation ----

void WeChatCallWatcher::failObservation(const char* reason) {
  // The first failure names the whole read; observe puts the reason back to "complete" before each
  // one.
  if (observationReason_ == "complete") observationReason_ = reason;
}

int64_t WeChatCallWatcher::observedAtMs() const {
  queue_.assertOn();
  return observationAtMs_;
}

// WeChat's host processes with their activity. Only the host counts: its identity is the one
// the platform established for the process (its executable, or a sandbox id the sound server
// checked), never a name the process gave itself.
WeChatObservation WeChatCallWatcher::observe() {
  queue_.assertOn();
  // Taken before the list is read, so that a slow read makes the observation older.
  observationAtMs_ = static_cast<int64_t>(runtime_.monotonicMillis());
  observationReason_ = "complete";
  WeChatObservation observation;
  const auto list = processAudio_.processes();
  if (!list.ok()) {
    failObservation("process_list_unavailable");
    return observation;
  }
  observation.complete = true;
  for (const audio::AudioProcess& process : list.value()) {
    // A process without an identifier could be WeChat, so the silence of the others would prove
    // nothing. The loop goes on because activity that can be read still counts in an incomplete
    // observation.
    if (!process.identifier) {
      failObservation("identity_unavailable");
      observation.complete = false;
      continue;
    }
    if (!isWeChatHostBundle(*process.identifier)) continue;
    // The policy tracks a process by this key; without it a restarted process could pass for the
    // earlier one.
    if (!process.lifetimeKey) {
      failObservation("identity_unavailable");
      observation.complete = false;
      continue;
    }
    if (!process.runningInput || !process.runningOutput) {
      failObservation("activity_unavailable");
      observation.complete = false;
      continue;
    }
    observation.processes.push_back(
        {*process.lifetimeKey, *process.runningInput, *process.runningOutput});
  }
  return observation;
}

WeChatMeetingPolicy::Presence WeChatCallWatcher::admit(const MeetingAudioSnapshot& snapshot,
                                                       WeChatObservation& observation,
                                                       int64_t nowMs, int64_t receivedAtMs) {
  queue_.assertOn();
  const bool silent = std::none_of(observation.processes.begin(), observation.processes.end(),
                                   [](const auto& p) { return p.inputRunning || p.outputRunning; });
  const bool micHasWeChat =
      std::any_of(snapshot.micUsers.begin(), snapshot.micUsers.end(),
                  [](const std::string& user) { return isWeChatHostBundle(user); });
  // The two reads disagree when the snapshot shows WeChat capturing or playing and this
  // observation is silent, or when the snapshot held no process and this observation found
  // activity. Capture seen only here, while the snapshot did list processes, is not a conflict.
  const bool conflict =
      micHasWeChat ? (snapshot.formalEmpty || silent)
                   : (snapshot.formalEmpty
                          ? !silent
                          : silent && snapshot.outputProviders.contains(MeetingProvider::wechat));
  if (conflict) {
    // Replaces the reason a failed read may have left. The processes stay in the observation, so
    // activity of an admitted one still keeps WeChat present.
    observationReason_ = "scanner_conflict";
    observation.complete = false;
  }
  // Runs before the policy is fed: an ended call replaces policy_, so the old admission cannot
  // bring the call back in the next line.
  updateEnd(observation, snapshot.route, nowMs, receivedAtMs);
  return policy_.observe(observation.complete, observation.processes, nowMs);
}

void WeChatCallWatcher::afterSnapshot(const MeetingAudioSnapshot& snapshot,
                                      const WeChatObservation& observation,
                                      std::optional<MeetingProvider> activeBefore,
                                      WeChatMeetingPolicy::Presence presence, int64_t nowMs) {
  queue_.assertOn();
  const bool activeNow = presence_.active() == MeetingProvider::wechat;
  // activeBefore is what was active before the presence logic ran, so a call is confirmed once, by
  // the snapshot that made WeChat active.
  if (activeNow && presence.present && activeBefore != MeetingProvider::wechat)
    reportConfirmed(nowMs);
  if (!activeNow) reportCandidate(observation, snapshot.route, nowMs);
  if (endEvidence_.pending()) {
    scheduleRead(WeChatMeetingPolicy::kFastReadMs);
  } else if (const auto delay = policy_.nextCandidateDelayMs(nowMs)) {
    scheduleRead(*delay);
  } else {
    cancelWake();
  }
}

// ---- The end of a call ----

void WeChatCallWatcher::updateEnd(const WeChatObservation& observation,
                                  const RecorderDeviceRouteState::Snapshot& route, int64_t nowMs,
                                  int64_t receivedAtMs) {
  // Silence belongs to one call; none of it may count against the next.
  if (presence_.active() != MeetingProvider::wechat) {
    endEvidence_ = WeChatEndEvidence{};
    return;
  }
  const bool hasActivity = activityReason(observation) != "silent";
  // A second look at the route, to compare with the caller's. Equal generations show that the
  // route did not change in between, when silence could merely mean that the audio was moving to
  // another device.
  const auto fresh = routeState_.snapshot();
  const bool sameRoute = route.generation == fresh.generation;
  const bool freshSettled = fresh.complete && fresh.stable;
  const bool routeOK = sameRoute && route.complete && route.stable && freshSettled;
  std::string stage;
  std::string reason;
  bool ended = false;
  int64_t span = 0;
  // An observation stamped after its receipt, or more than a second old, clears the evidence: one
  // made at 5000 is still judged at 6000 but not at 6001.
  if (receivedAtMs < nowMs || receivedAtMs - nowMs > 1000) {
    endEvidence_ = WeChatEndEvidence{};
    stage = "unknown";
    reason = "stale_observation";
  } else {
    ended = endEvidence_.observe(hasActivity, observation.complete, routeOK, fresh.generation,
                                 nowMs, receivedAtMs);
    if (!observation.complete) {
      stage = "unknown";
    } else if (hasActivity || !routeOK) {
      // An interruption has just cleared absentSince, so silence on an unsettled route of the same
      // generation is reported as "active".
      stage = !sameRoute ? "unknown" : !endEvidence_.absentSince ? "active" : "end_candidate";
    } else {
      stage = ended ? "ended" : "end_candidate";
    }
    span = endEvidence_.spanMs(nowMs);
    reason = !sameRoute              ? "route_unstable"
             : !observation.complete ? observationReason_
             : !freshSettled         ? "route_unstable"
                                     : activityReason(observation);
  }
  const std::string key = diagnosticKey(stage, reason, observation, freshSettled);
  if (key != diagnosticKey_) {
    // The key of a held-back change is not stored, so a later read reports it if it still stands.
    // An end is not held back, so this return cannot skip endCall.
    if (!ended && stage != "ended" && receivedAtMs - lastDiagnosticMs_ < 1000) return;
    diagnosticKey_ = key;
    lastDiagnosticMs_ = receivedAtMs;
    emitHealth(stage, reason, observation, freshSettled, span);
  }
  if (ended) endCall();
}

void WeChatCallWatcher::endCall() {
  // The watcher's own state is cleared before the presence is told, so nothing that follows from
  // the end finds old evidence here.
  policy_ = WeChatMeetingPolicy{};
  endEvidence_ = WeChatEndEvidence{};
  routeMigration_.reset();
  presence_.endCall(MeetingProvider::wechat);
}

// ---- Reports ----

std::string WeChatCallWatcher::diagnosticKey(const std::string& stage, const std::string& reason,
                                             const WeChatObservation& observation,
                                             bool routeStable) const {
  // The evidence span is left out of the key, since it grows with each silent read and would make
  // every one a new state. Continuing silence gives "end_candidate:silent:false:false:true:true".
  const std::string activity = activityReason(observation);
  const auto text = [](bool value) { return value ? std::string("true") : std::string("false"); };
  const bool input = activity == "duplex" || activity == "input_only";
  const bool output = activity == "duplex" || activity == "output_only";
  return stage + ":" + reason + ":" + text(input) + ":" + text(output) + ":" +
         text(observation.complete) + ":" + text(routeStable);
}

void WeChatCallWatcher::emitHealth(const std::string& stage, const std::string& reason,
                                   const WeChatObservation& observation, bool routeStable,
                                   int64_t evidenceSpanMs) {
  const std::string activity = activityReason(observation);
  Event event = makeEvent("meetingDetectionHealth");
  event["provider"] = "wechat";
  event["stage"] = stage;
  event["reason"] = reason;
  event["inputActive"] = activity == "duplex" || activity == "input_only";
  event["outputActive"] = activity == "duplex" || activity == "output_only";
  event["complete"] = observation.complete;
  event["routeStable"] = routeStable;
  event["evidenceSpanMs"] = std::min<int64_t>(evidenceSpanMs, 60000);
  event["sampleIntervalMs"] = WeChatMeetingPolicy::kFastReadMs;
  events_.emit(event);
}

void WeChatCallWatcher::reportConfirmed(int64_t nowMs) {
  endEvidence_ = WeChatEndEvidence{};
  // Starts the spacing anew, so the first "active" report comes at least a second after the
  // confirmation.
  lastDiagnosticMs_ = nowMs;
  Event confirmed = makeEvent("meetingDetectionHealth");
  confirmed["provider"] = "wechat";
  confirmed["stage"] = "confirmed";
  confirmed["evidenceSpanMs"] = policy_.admittedEvidenceSpanMs(nowMs);
  confirmed["sampleIntervalMs"] = WeChatMeetingPolicy::kFastReadMs;
  events_.emit(confirmed);
}

void WeChatCallWatcher::reportCandidate(const WeChatObservation& observation,
                                        const RecorderDeviceRouteState::Snapshot& route,
                                        int64_t nowMs) {
  const bool routeStable = route.complete && route.stable;
  // "candidate" needs a process that runs duplex and is not yet admitted; one that only records,
  // as for a voice message, leaves the stage at "idle".
  const std::string stage = !observation.complete                 ? "unknown"
                            : policy_.nextCandidateDelayMs(nowMs) ? "candidate"
                                                                  : "idle";
  const std::string reason = !observation.complete ? observationReason_
                             : !routeStable        ? "route_unstable"
                                                   : activityReason(observation);
  const std::string key = diagnosticKey(stage, reason, observation, routeStable);
  if (key == diagnosticKey_ || nowMs - lastDiagnosticMs_ < 1000) return;
  diagnosticKey_ = key;
  lastDiagnosticMs_ = nowMs;
  emitHealth(stage, reason, observation, routeStable, 0);
}

// ---- Fast reads ----

void WeChatCallWatcher::cancelWake() {
  if (wake_) wake_->cancel();
  wake_.reset();
}

void WeChatCallWatcher::scheduleRead(int64_t afterMs) {
  // At most one read is pending and it is not moved: with one due in 200 ms, a request for 50 ms
  // is dropped.
  if (!presence_.isSampling() || wake_) return;
  wake_ = queue_.after(std::chrono::milliseconds(afterMs), [this] {
    if (!presence_.isSampling()) return;
    // Cleared before the read, because scheduleRead refuses while wake_ is set and the chain of
    // reads would stop here.
    wake_.reset();
    readCandidate();
  });
}

void WeChatCallWatcher::readCandidate() {
  queue_.assertOn();
  // Read before the processes, so that the second route read in updateEnd also covers changes made
  // while they were read.
  const auto route = routeState_.snapshot();
  const WeChatObservation observation = observe();
  const int64_t nowMs = observationAtMs_;
  const int64_t now = static_cast<int64_t>(runtime_.monotonicMillis());
  lastFastReadMs_ = now;
  // During a WeChat call a fast read advances only the end evidence; the policy is fed by admit.
  if (presence_.active() == MeetingProvider::wechat) {
    updateEnd(observation, route, nowMs, now);
    if (endEvidence_.pending()) scheduleRead(WeChatMeetingPolicy::kFastReadMs);
    return;
  }
  const auto presence = policy_.observe(observation.complete, observation.processes, nowMs);
  // The admission does not start the call here; the whole snapshot has to confirm it. While
  // another provider is active, none is requested.
  if (presence.present && !presence_.active()) {
    sample_();
  } else if (const auto delay = policy_.nextCandidateDelayMs(nowMs)) {
    scheduleRead(*delay);
  }
}

// Any change of the processes may be WeChat starting or ending a call: read its processes soon,
// at most every 250 ms.
void WeChatCallWatcher::processesChanged() {
  queue_.assertOn();
  if (!presence_.isSampling() || wake_) return;
  // A last read 100 ms ago gives a delay of 150 ms; one 600 ms ago gives -350, which is raised to
  // 1.
  const int64_t sinceLastRead = static_cast<int64_t>(runtime_.monotonicMillis()) - lastFastReadMs_;
  scheduleRead(std::max<int64_t>(WeChatMeetingPolicy::kFastReadMs - sinceLastRead, 1));
}

}  // namespace corvena::recorder
