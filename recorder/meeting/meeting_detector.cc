#include "recorder/meeting/meeting_detector.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <filesystem>

namespace corvena::recorder {

namespace {

using namespace std::chrono_literals;

constexpr auto kSamplingPeriod = 2s;
constexpr auto kRouteChangeResample = 500ms;
constexpr auto kGracePeriod = 3s;
// Applications that start together (a meeting link opening the conferencing client beside the
// chat it came from) open their streams within moments of each other; one snapshot after this
// settle sees them all, so the preferred one is announced once.
constexpr auto kCaptureStartSettle = 250ms;

// Providers known to stop and restart capture when the audio route changes.
bool isRouteMigrationProtected(MeetingProvider provider) {
  return provider == MeetingProvider::teams || provider == MeetingProvider::safari ||
         provider == MeetingProvider::chrome;
}

std::string joinedMicUsers(const std::set<std::string>& micUsers) {
  if (micUsers.empty()) return "(none)";
  std::string joined;
  for (const std::string& user : micUsers) {
    if (!joined.empty()) joined += ",";
    joined += user;
  }
  return joined;
}

// An executable's name is its file name without the extension; where that drops a part of the
// name (Linux executables have no extensions, "com.alibabainc.dingtalk"), the whole file name
// counts too.
void appendExecutableNames(const std::string& path, std::vector<std::string>& names) {
  const std::filesystem::path file(path);
  const std::string stem = file.stem().string();
  const std::string whole = file.filename().string();
  if (!stem.empty()) names.push_back(stem);
  if (whole != stem && !whole.empty()) names.push_back(whole);
}

}  // namespace

std::shared_ptr<MeetingDetector> MeetingDetector::create(runtime::Runtime& runtime,
                                                         audio::ProcessAudio& processAudio,
                                                         RecorderDeviceRouteState& routeState,
                                                         RecorderActivityState& recorderActivity,
                                                         EventSink& events) {
  return std::shared_ptr<MeetingDetector>(
      new MeetingDetector(runtime, processAudio, routeState, recorderActivity, events));
}

MeetingDetector::MeetingDetector(runtime::Runtime& runtime, audio::ProcessAudio& processAudio,
                                 RecorderDeviceRouteState& routeState,
                                 RecorderActivityState& recorderActivity, EventSink& events)
    : runtime_(runtime),
      processAudio_(processAudio),
      routeState_(routeState),
      recorderActivity_(recorderActivity),
      events_(events),
      q_(runtime.makeSerialQueue("meeting.detect", runtime::Qos::utility)) {}

MeetingProcessIdentity MeetingDetector::processIdentity(const audio::AudioProcess& process) {
  MeetingProcessIdentity identity;
  identity.reportedBundleIdentifier = process.identifier.value_or("");
  identity.relatedBundleIdentifiers = process.relatedIdentifiers;
  for (const std::string& path : process.executablePaths)
    appendExecutableNames(path, identity.executableNames);
  identity.deviceUIDs = process.deviceUIDs;
  return identity;
}

// ---- Lifecycle ----

void MeetingDetector::start() {
  q_->async([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->startOnQueue();
  });
}

void MeetingDetector::stop() {
  q_->async([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->stopOnQueue();
  });
}

void MeetingDetector::routeChanged() {
  q_->async([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self || !self->timer_) return;
    self->tick();
    self->q_->asyncAfter(kRouteChangeResample, [weak] {
      const auto again = weak.lock();
      if (again && again->timer_) again->tick();
    });
  });
}

void MeetingDetector::noteSystemAudioMigration() {
  q_->async([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->noteSystemAudioMigrationOnQueue();
  });
}

MeetingDetectorStatus MeetingDetector::status() {
  MeetingDetectorStatus status;
  q_->sync([&] {
    status = MeetingDetectorStatus{
        timer_ != nullptr,     active_, phase_, notifiedProviders_, observedRouteGeneration_,
        graceWork_.has_value()};
  });
  return status;
}

void MeetingDetector::startOnQueue() {
  runtime::assertOnQueue(*q_);
  if (timer_) return;
  timer_ = runtime_.makeRepeatingTimer(q_, kSamplingPeriod, [weak = weak_from_this()] {
    const auto self = weak.lock();
    // A capture start's sampling follows within moments and sees what this one would; taken
    // now, it could split the start's moment in two.
    if (self && !self->earlyWake_) self->tick();
  });
  processListener_ = processAudio_.addChangeListener(
      q_, [weak = weak_from_this()](audio::ProcessAudioChange change) {
        if (const auto self = weak.lock()) self->handleProcessAudioChange(change);
      });
  tick();
}

void MeetingDetector::stopOnQueue() {
  runtime::assertOnQueue(*q_);
  timer_.reset();
  cancelWeChatWake();
  wechatPolicy_ = WeChatMeetingPolicy{};
  wechatEndEvidence_ = WeChatEndEvidence{};
  wechatDiagnosticKey_.clear();
  if (processListener_) processAudio_.removeChangeListener(*processListener_);
  processListener_.reset();
  if (earlyWake_) earlyWake_->cancel();
  earlyWake_.reset();
  incompleteHold_.reset();
  cancelGrace();
  active_.reset();
  notifiedProviders_.clear();
  providerAbsenceObservations_.clear();
  activeAbsenceObservations_ = 0;
  phase_ = PresencePhase::idle;
  lastObservationWasCompleteAbsence_ = false;
}

// A process that opens the microphone while no meeting is active is sampled after a short
// settle, so the host hears of a meeting within moments rather than within 2 s, and the starts
// of one moment share one snapshot. One such sampling is pending at a time. Nothing else is
// sampled early: with no active meeting no absence is being counted and no end is pending, so
// the early snapshot cannot shorten any timed rule.
void MeetingDetector::handleProcessAudioChange(audio::ProcessAudioChange change) {
  runtime::assertOnQueue(*q_);
  wakeForWeChat();
  if (change != audio::ProcessAudioChange::captureStarted || !timer_ || active_ || earlyWake_)
    return;
  earlyWake_ = q_->asyncAfter(kCaptureStartSettle, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->earlyWake_.reset();
    if (self->timer_ && !self->active_) self->tick();
  });
}

// ---- Sampling ----

void MeetingDetector::tick() {
  runtime::assertOnQueue(*q_);
  WeChatObservation wechat = observeWeChatAudio();
  const int64_t nowMs = wechatObservationAtMs_;
  bool formalEmpty = false;
  const AudioSnapshot snapshot = readSnapshot(formalEmpty);
  finishAudioSnapshot(snapshot, std::move(wechat), formalEmpty, nowMs);
}

MeetingDetector::AudioSnapshot MeetingDetector::readSnapshot(bool& formalEmpty) {
  AudioSnapshot snapshot;
  snapshot.route = routeState_.snapshot();
  snapshot.recordingActive = recorderActivity_.isActive();
  const auto list = processAudio_.processes();
  if (!list.ok()) {
    snapshot.incompleteReason = "process_list_unavailable";
    return snapshot;
  }
  if (list.value().empty()) {
    snapshot.enumerationComplete = true;
    formalEmpty = true;
    return snapshot;
  }
  const auto fail = [&snapshot](const char* reason) {
    if (snapshot.incompleteReason.empty()) snapshot.incompleteReason = reason;
  };
  for (const audio::AudioProcess& process : list.value()) {
    if (!process.runningInput || !process.runningOutput) fail("activity_unavailable");
    const bool inputRuns = process.runningInput.value_or(false);
    const bool outputCounts = process.runningOutput.value_or(false);
    if (!inputRuns && !outputCounts) continue;
    if (!process.identifier || process.identifier->empty()) {
      fail("identity_unavailable");
      continue;
    }
    MeetingProcessIdentity identity = processIdentity(process);
    const auto provider = providerResolver_.resolve(identity);
    // The devices belong to the identity; the route rules cannot judge without them.
    if (provider && !identity.deviceUIDs) fail("identity_unavailable");
    if (inputRuns) {
      snapshot.micUsers.insert(*process.identifier);
      snapshot.identities.push_back(std::move(identity));
    }
    if (outputCounts && provider) snapshot.outputProviders.insert(*provider);
  }
  snapshot.enumerationComplete = snapshot.incompleteReason.empty();
  return snapshot;
}

// Glues the generic snapshot and WeChat's own evidence; WeChat enters the presence logic only
// through what its policy says.
void MeetingDetector::finishAudioSnapshot(const AudioSnapshot& snapshot, WeChatObservation wechat,
                                          bool formalEmpty, int64_t nowMs) {
  const int64_t receivedAtMs = static_cast<int64_t>(runtime_.monotonicMillis());
  const std::optional<MeetingProvider> activeBefore = active_;
  const bool silent = std::none_of(wechat.processes.begin(), wechat.processes.end(),
                                   [](const auto& p) { return p.inputRunning || p.outputRunning; });
  const bool micHasWeChat =
      std::any_of(snapshot.micUsers.begin(), snapshot.micUsers.end(),
                  [](const std::string& user) { return isWeChatHostBundle(user); });
  const bool conflict =
      micHasWeChat
          ? (formalEmpty || silent)
          : (formalEmpty ? !silent
                         : silent && snapshot.outputProviders.contains(MeetingProvider::wechat));
  if (conflict) {
    wechatObservationReason_ = "scanner_conflict";
    wechat.complete = false;
  }
  updateWeChatEnd(wechat, snapshot.route, nowMs, receivedAtMs);
  const WeChatPresence presence = wechatPolicy_.observe(wechat.complete, wechat.processes, nowMs);
  handleSnapshot(snapshot, presence);
  if (active_ == MeetingProvider::wechat && presence.present &&
      activeBefore != MeetingProvider::wechat) {
    wechatEndEvidence_ = WeChatEndEvidence{};
    wechatLastDiagnosticMs_ = nowMs;
    Event confirmed = makeEvent("meetingDetectionHealth");
    confirmed["provider"] = "wechat";
    confirmed["stage"] = "confirmed";
    confirmed["evidenceSpanMs"] = wechatPolicy_.admittedEvidenceSpanMs(nowMs);
    confirmed["sampleIntervalMs"] = WeChatMeetingPolicy::kFastReadMs;
    events_.emit(confirmed);
  }
  if (active_ != MeetingProvider::wechat) reportWeChatCandidate(wechat, snapshot.route, nowMs);
  if (wechatEndEvidence_.pending()) {
    scheduleWeChatCandidate(WeChatMeetingPolicy::kFastReadMs);
  } else if (const auto delay = wechatPolicy_.nextCandidateDelayMs(nowMs)) {
    scheduleWeChatCandidate(*delay);
  } else {
    cancelWeChatWake();
  }
}

void MeetingDetector::emitWithApp(const char* name, MeetingProvider provider) {
  Event event = makeEvent(name);
  event["app"] = std::string(displayName(provider));
  events_.emit(event);
}

// ---- Presence ----

void MeetingDetector::handleSnapshot(const AudioSnapshot& snapshot,
                                     std::optional<WeChatPresence> wechatPresence) {
  if (active_ == MeetingProvider::wechat && !snapshot.enumerationComplete) {
    activeAbsenceObservations_ = 0;
    providerAbsenceObservations_[MeetingProvider::wechat] = 0;
  }

  std::set<MeetingProvider> present;
  if (wechatPresence && wechatPresence->present) present.insert(MeetingProvider::wechat);
  for (const MeetingProcessIdentity& identity : snapshot.identities) {
    const auto provider = providerResolver_.resolve(identity);
    if (!provider || *provider == MeetingProvider::wechat) continue;
    // Teams keeps the microphone open outside calls; only its playback says it is in one.
    if (*provider == MeetingProvider::teams && active_ != MeetingProvider::teams &&
        !snapshot.outputProviders.contains(MeetingProvider::teams)) {
      continue;
    }
    present.insert(*provider);
  }

  if (snapshot.micUsers != lastMicUsers_) {
    lastMicUsers_ = snapshot.micUsers;
    Event event = makeEvent("micUsers");
    event["bundles"] = joinedMicUsers(snapshot.micUsers);
    events_.emit(event);
  }

  if (active_ == MeetingProvider::wechat && (!wechatPresence || !wechatPresence->present)) return;

  const bool complete = countsAsComplete(snapshot, present);
  for (auto it = notifiedProviders_.begin(); it != notifiedProviders_.end();) {
    const MeetingProvider notified = *it;
    if (present.contains(notified)) {
      providerAbsenceObservations_[notified] = 0;
    } else if (complete && ++providerAbsenceObservations_[notified] >= 2) {
      providerAbsenceObservations_.erase(notified);
      it = notifiedProviders_.erase(it);
      continue;
    }
    ++it;
  }

  const std::optional<MeetingProvider> prev = active_;
  bool activeWasAbsent = false;
  if (!active_ || present.contains(*active_)) {
    activeAbsenceObservations_ = 0;
  } else {
    activeWasAbsent = true;
    if (complete) ++activeAbsenceObservations_;
    if (activeAbsenceObservations_ < 2) {
      selectProvider(snapshot, *active_, prev, activeWasAbsent);
      return;
    }
    if (!present.empty()) {
      emitWithApp("meetingEnd", *active_);
      notifiedProviders_.erase(*active_);
      providerAbsenceObservations_.erase(*active_);
      active_.reset();
    }
  }

  std::set<MeetingProvider> fresh;
  for (const MeetingProvider provider : present) {
    if (!notifiedProviders_.contains(provider)) fresh.insert(provider);
  }
  std::optional<MeetingProvider> h = preferredProvider(fresh);
  // The others that started in the same moment are noted with it: announced at the next
  // snapshot, the less preferred one would take the meeting over.
  for (const MeetingProvider provider : fresh) {
    if (provider == h) continue;
    notifiedProviders_.insert(provider);
    providerAbsenceObservations_[provider] = 0;
  }
  if (!h && active_ && present.contains(*active_)) h = active_;
  if (!h) h = preferredProvider(present);
  if (!h) {
    if (!active_) {
      phase_ = PresencePhase::idle;
      lastObservationWasCompleteAbsence_ = false;
    } else {
      handleActiveAbsence(snapshot, complete);
    }
    return;
  }
  selectProvider(snapshot, *h, prev, activeWasAbsent);
}

// Whether the snapshot counts towards absences: when it is complete, or when incomplete ones
// have held the active provider's absence back for longer than any transient failure lasts.
bool MeetingDetector::countsAsComplete(const AudioSnapshot& snapshot,
                                       const std::set<MeetingProvider>& present) {
  const bool holdsBack =
      active_ && *active_ != MeetingProvider::wechat && !present.contains(*active_);
  const auto verdict =
      incompleteHold_.observe(snapshot.enumerationComplete, holdsBack, runtime_.monotonicNanos());
  if (verdict.report) reportIncompleteSnapshot(snapshot, *active_);
  return verdict.countsAsComplete;
}

// Tells the host why a meeting whose provider is gone does not end yet.
void MeetingDetector::reportIncompleteSnapshot(const AudioSnapshot& snapshot,
                                               MeetingProvider provider) {
  const bool inputActive = std::any_of(
      snapshot.identities.begin(), snapshot.identities.end(),
      [&](const auto& identity) { return providerResolver_.resolve(identity) == provider; });
  Event event = makeEvent("meetingDetectionHealth");
  event["provider"] = std::string(rawValue(provider));
  event["stage"] = "unknown";
  event["reason"] = snapshot.incompleteReason;
  event["inputActive"] = inputActive;
  event["outputActive"] = snapshot.outputProviders.contains(provider);
  event["complete"] = false;
  event["routeStable"] = snapshot.route.complete && snapshot.route.stable;
  event["evidenceSpanMs"] = 0;
  event["sampleIntervalMs"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(kSamplingPeriod).count();
  events_.emit(event);
}

void MeetingDetector::selectProvider(const AudioSnapshot& snapshot, MeetingProvider h,
                                     std::optional<MeetingProvider> prev, bool activeWasAbsent) {
  const bool recording = snapshot.recordingActive;
  cancelGrace();
  lastObservationWasCompleteAbsence_ = false;
  if (active_ != h && !notifiedProviders_.contains(h)) {
    if (!(recording && active_)) emitWithApp(recording ? "meetingWhileRecording" : "meeting", h);
    notifiedProviders_.insert(h);
    providerAbsenceObservations_[h] = 0;
  }
  if (recording) {
    notifiedProviders_.insert(h);
    providerAbsenceObservations_[h] = 0;
  }
  if (!(activeWasAbsent && h == active_)) activeAbsenceObservations_ = 0;
  // While a recording runs the active meeting is never replaced by another one; it can only end.
  if (!recording || !active_) active_ = h;
  phase_ = PresencePhase::active;
  routeBookkeeping(snapshot, h, prev);
}

// ---- Meeting end and route migration ----

void MeetingDetector::handleActiveAbsence(const AudioSnapshot& snapshot, bool enumerationComplete) {
  const MeetingProvider a = *active_;
  const uint64_t g = snapshot.route.generation;
  const uint64_t t = snapshot.route.routeChangedAtNanos;
  const uint64_t now = runtime_.monotonicNanos();
  const bool routePending =
      g != observedRouteGeneration_ || phase_ == PresencePhase::routeMigrating;

  if (a == MeetingProvider::safari && observedRouteGeneration_ != g && g != 0 && t != 0 &&
      safariRouteMigrationGeneration_ != g) {
    safariRouteMigrationGeneration_ = g;
    safariRouteMigrationStartedAtNanos_ = t;
  }
  const bool safariWindowOpen =
      a == MeetingProvider::safari && safariRouteMigrationGeneration_ == g &&
      safariRouteMigrationStartedAtNanos_ && now >= *safariRouteMigrationStartedAtNanos_ &&
      now - *safariRouteMigrationStartedAtNanos_ < safariRouteMigrationWindowNanos_;
  if (isRouteMigrationProtected(a)) {
    routeRecoveryObservationGeneration_ = g;
    routeRecoveryStableInputObservations_ = 0;
  }
  if (a == MeetingProvider::slack) {
    const bool isProtected =
        t != 0 && t <= now && now - t < slackCompleteGapProtectionNanos_ && routePending;
    const bool slackOutput = snapshot.outputProviders.contains(MeetingProvider::slack);
    const bool slackHold = slackOutput && routePending;
    const bool holds = slackOutputMaintainsActiveMeeting_
                           ? (isProtected || slackHold || slackOutput)
                           : (slackHold || isProtected);
    if (holds) {
      cancelGrace();
      lastObservationWasCompleteAbsence_ = false;
      phase_ = enumerationComplete && snapshot.route.complete ? PresencePhase::routeMigrating
                                                              : PresencePhase::unknown;
      if (slackHold) slackOutputMaintainsActiveMeeting_ = true;
      return;
    }
  }
  if (!enumerationComplete || !snapshot.route.complete) {
    cancelGrace();
    lastObservationWasCompleteAbsence_ = false;
    phase_ = g == observedRouteGeneration_ ? PresencePhase::unknown : PresencePhase::routeMigrating;
    return;
  }
  if (!snapshot.route.stable) return migrate();
  // Safari's migration lasts its window; after it, Safari's gap ends like any other, or a
  // meeting whose system audio once moved could never end.
  if (isRouteMigrationProtected(a) && routePending &&
      (a != MeetingProvider::safari || safariWindowOpen)) {
    return migrate();
  }
  if (a == MeetingProvider::safari && !safariWindowOpen) {
    safariRouteMigrationGeneration_.reset();
    safariRouteMigrationStartedAtNanos_.reset();
  }
  if (g != observedRouteGeneration_) {
    if (phase_ != PresencePhase::routeMigrating) return migrate();
    observedRouteGeneration_ = g;
  }
  lastObservationWasCompleteAbsence_ = true;
  phase_ = PresencePhase::endCandidate;
  if (!graceWork_) scheduleGrace(a, g);
}

void MeetingDetector::migrate() {
  cancelGrace();
  lastObservationWasCompleteAbsence_ = false;
  phase_ = PresencePhase::routeMigrating;
}

void MeetingDetector::cancelGrace() {
  if (graceWork_) graceWork_->cancel();
  graceWork_.reset();
}

void MeetingDetector::scheduleGrace(MeetingProvider provider, uint64_t generation) {
  graceWork_ = q_->asyncAfter(kGracePeriod, [weak = weak_from_this(), provider, generation] {
    if (const auto self = weak.lock()) self->runGrace(provider, generation);
  });
}

void MeetingDetector::runGrace(MeetingProvider provider, uint64_t generation) {
  runtime::assertOnQueue(*q_);
  const auto fresh = routeState_.snapshot();
  if (active_ == provider && phase_ == PresencePhase::endCandidate &&
      lastObservationWasCompleteAbsence_ && fresh.complete && fresh.stable &&
      fresh.generation == generation) {
    active_.reset();
    notifiedProviders_.clear();
    providerAbsenceObservations_.clear();
    phase_ = PresencePhase::idle;
    lastObservationWasCompleteAbsence_ = false;
    safariRouteMigrationGeneration_.reset();
    safariRouteMigrationStartedAtNanos_.reset();
    graceWork_.reset();
    events_.emit(makeEvent("meetingEnd"));
    return;
  }
  graceWork_.reset();
  if (active_) phase_ = PresencePhase::routeMigrating;
}

void MeetingDetector::routeBookkeeping(const AudioSnapshot& snapshot, MeetingProvider h,
                                       std::optional<MeetingProvider> prev) {
  const uint64_t g = snapshot.route.generation;
  const uint64_t t = snapshot.route.routeChangedAtNanos;
  if (h != MeetingProvider::slack) slackOutputMaintainsActiveMeeting_ = false;
  if (h == MeetingProvider::safari) {
    if (observedRouteGeneration_ != g && g != 0 && t != 0 && safariRouteMigrationGeneration_ != g) {
      safariRouteMigrationGeneration_ = g;
      safariRouteMigrationStartedAtNanos_ = t;
    }
  } else {
    safariRouteMigrationGeneration_.reset();
    safariRouteMigrationStartedAtNanos_.reset();
  }
  if (!prev || *prev != h || observedRouteGeneration_ == g) return acceptRoute(g, h);

  const bool settled = snapshot.route.complete && snapshot.route.stable;
  if (isRouteMigrationProtected(h)) {
    if (routeRecoveryObservationGeneration_ != g) {
      routeRecoveryObservationGeneration_ = g;
      routeRecoveryStableInputObservations_ = 0;
    }
    if (!settled) {
      routeRecoveryStableInputObservations_ = 0;
      phase_ = PresencePhase::routeMigrating;
      return;
    }
    if (++routeRecoveryStableInputObservations_ >= routeRecoveryRequiredStableInputObservations_) {
      acceptRoute(g, h);
    } else {
      phase_ = PresencePhase::routeMigrating;
    }
    return;
  }
  if (!snapshot.route.defaultInputUID || !settled) return;
  std::set<std::string> devices;
  for (const MeetingProcessIdentity& identity : snapshot.identities) {
    if (providerResolver_.resolve(identity) != h) continue;
    if (!identity.deviceUIDs) return;
    devices.insert(identity.deviceUIDs->begin(), identity.deviceUIDs->end());
  }
  if (devices.contains(*snapshot.route.defaultInputUID)) acceptRoute(g, h);
}

void MeetingDetector::acceptRoute(uint64_t generation, MeetingProvider h) {
  observedRouteGeneration_ = generation;
  routeRecoveryObservationGeneration_.reset();
  routeRecoveryStableInputObservations_ = 0;
  if (h == MeetingProvider::slack) slackOutputMaintainsActiveMeeting_ = false;
}

void MeetingDetector::noteSystemAudioMigrationOnQueue() {
  runtime::assertOnQueue(*q_);
  if (active_ != MeetingProvider::safari) return;
  const auto route = routeState_.snapshot();
  const uint64_t now = runtime_.monotonicNanos();
  safariRouteMigrationGeneration_ = route.generation;
  if (!safariRouteMigrationStartedAtNanos_ || *safariRouteMigrationStartedAtNanos_ > now ||
      now - *safariRouteMigrationStartedAtNanos_ > 4'999'999'999) {
    safariRouteMigrationStartedAtNanos_ = now;
  }
  migrate();
}

// ---- WeChat ----

void MeetingDetector::failWeChatObservation(const char* reason) {
  if (wechatObservationReason_ == "complete") wechatObservationReason_ = reason;
}

// WeChat's host processes with their activity. Only the host counts: its identity is the one
// the platform established for the process (its executable, or a sandbox id the sound server
// checked), never a name the process gave itself.
WeChatObservation MeetingDetector::observeWeChatAudio() {
  wechatObservationAtMs_ = static_cast<int64_t>(runtime_.monotonicMillis());
  wechatObservationReason_ = "complete";
  WeChatObservation observation;
  const auto list = processAudio_.processes();
  if (!list.ok()) {
    failWeChatObservation("process_list_unavailable");
    return observation;
  }
  observation.complete = true;
  for (const audio::AudioProcess& process : list.value()) {
    if (!process.identifier) {
      failWeChatObservation("identity_unavailable");
      observation.complete = false;
      continue;
    }
    if (!isWeChatHostBundle(*process.identifier)) continue;
    if (!process.lifetimeKey) {
      failWeChatObservation("identity_unavailable");
      observation.complete = false;
      continue;
    }
    if (!process.runningInput || !process.runningOutput) {
      failWeChatObservation("activity_unavailable");
      observation.complete = false;
      continue;
    }
    observation.processes.push_back(
        {*process.lifetimeKey, *process.runningInput, *process.runningOutput});
  }
  return observation;
}

std::string MeetingDetector::weChatActivityReason(const WeChatObservation& observation) const {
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

std::string MeetingDetector::weChatDiagnosticKey(const std::string& stage,
                                                 const std::string& reason,
                                                 const WeChatObservation& observation,
                                                 bool routeStable) const {
  const std::string activity = weChatActivityReason(observation);
  const auto text = [](bool value) { return value ? std::string("true") : std::string("false"); };
  const bool input = activity == "duplex" || activity == "input_only";
  const bool output = activity == "duplex" || activity == "output_only";
  return stage + ":" + reason + ":" + text(input) + ":" + text(output) + ":" +
         text(observation.complete) + ":" + text(routeStable);
}

void MeetingDetector::emitWeChatHealth(const std::string& stage, const std::string& reason,
                                       const WeChatObservation& observation, bool routeStable,
                                       int64_t evidenceSpanMs) {
  const std::string activity = weChatActivityReason(observation);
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

void MeetingDetector::reportWeChatCandidate(const WeChatObservation& observation,
                                            const RecorderDeviceRouteState::Snapshot& route,
                                            int64_t nowMs) {
  const bool routeStable = route.complete && route.stable;
  const std::string stage = !observation.complete                       ? "unknown"
                            : wechatPolicy_.nextCandidateDelayMs(nowMs) ? "candidate"
                                                                        : "idle";
  const std::string reason = !observation.complete ? wechatObservationReason_
                             : !routeStable        ? "route_unstable"
                                                   : weChatActivityReason(observation);
  const std::string key = weChatDiagnosticKey(stage, reason, observation, routeStable);
  if (key == wechatDiagnosticKey_ || nowMs - wechatLastDiagnosticMs_ < 1000) return;
  wechatDiagnosticKey_ = key;
  wechatLastDiagnosticMs_ = nowMs;
  emitWeChatHealth(stage, reason, observation, routeStable, 0);
}

void MeetingDetector::updateWeChatEnd(const WeChatObservation& observation,
                                      const RecorderDeviceRouteState::Snapshot& route,
                                      int64_t nowMs, int64_t receivedAtMs) {
  if (active_ != MeetingProvider::wechat) {
    wechatEndEvidence_ = WeChatEndEvidence{};
    return;
  }
  const bool hasActivity = weChatActivityReason(observation) != "silent";
  const auto fresh = routeState_.snapshot();
  const bool sameRoute = route.generation == fresh.generation;
  const bool freshSettled = fresh.complete && fresh.stable;
  const bool routeOK = sameRoute && route.complete && route.stable && freshSettled;
  std::string stage;
  std::string reason;
  bool ended = false;
  int64_t span = 0;
  if (receivedAtMs < nowMs || receivedAtMs - nowMs > 1000) {
    wechatEndEvidence_ = WeChatEndEvidence{};
    stage = "unknown";
    reason = "stale_observation";
  } else {
    ended = wechatEndEvidence_.observe(hasActivity, observation.complete, routeOK, fresh.generation,
                                       nowMs, receivedAtMs);
    if (!observation.complete) {
      stage = "unknown";
    } else if (hasActivity || !routeOK) {
      stage = !sameRoute ? "unknown" : !wechatEndEvidence_.absentSince ? "active" : "end_candidate";
    } else {
      stage = ended ? "ended" : "end_candidate";
    }
    span = wechatEndEvidence_.spanMs(nowMs);
    reason = !sameRoute              ? "route_unstable"
             : !observation.complete ? wechatObservationReason_
             : !freshSettled         ? "route_unstable"
                                     : weChatActivityReason(observation);
  }
  const std::string key = weChatDiagnosticKey(stage, reason, observation, freshSettled);
  if (key != wechatDiagnosticKey_) {
    if (!ended && stage != "ended" && receivedAtMs - wechatLastDiagnosticMs_ < 1000) return;
    wechatDiagnosticKey_ = key;
    wechatLastDiagnosticMs_ = receivedAtMs;
    emitWeChatHealth(stage, reason, observation, freshSettled, span);
  }
  if (ended) endWeChatCall();
}

void MeetingDetector::endWeChatCall() {
  cancelGrace();
  wechatPolicy_ = WeChatMeetingPolicy{};
  wechatEndEvidence_ = WeChatEndEvidence{};
  notifiedProviders_.erase(MeetingProvider::wechat);
  providerAbsenceObservations_.erase(MeetingProvider::wechat);
  activeAbsenceObservations_ = 0;
  active_.reset();
  phase_ = PresencePhase::idle;
  lastObservationWasCompleteAbsence_ = false;
  emitWithApp("meetingEnd", MeetingProvider::wechat);
}

void MeetingDetector::cancelWeChatWake() {
  ++wechatWakeGeneration_;
  if (wechatWake_) wechatWake_->cancel();
  wechatWake_.reset();
}

void MeetingDetector::scheduleWeChatCandidate(int64_t afterMs) {
  if (!timer_ || wechatWake_) return;
  wechatWake_ =
      q_->asyncAfter(std::chrono::milliseconds(afterMs),
                     [weak = weak_from_this(), generation = wechatWakeGeneration_] {
                       const auto self = weak.lock();
                       if (!self || !self->timer_ || generation != self->wechatWakeGeneration_)
                         return;
                       self->wechatWake_.reset();
                       self->readWeChatCandidate();
                     });
}

void MeetingDetector::readWeChatCandidate() {
  runtime::assertOnQueue(*q_);
  const auto route = routeState_.snapshot();
  const WeChatObservation observation = observeWeChatAudio();
  const int64_t nowMs = wechatObservationAtMs_;
  const int64_t now = static_cast<int64_t>(runtime_.monotonicMillis());
  wechatLastFastReadMs_ = now;
  if (active_ == MeetingProvider::wechat) {
    updateWeChatEnd(observation, route, nowMs, now);
    if (wechatEndEvidence_.pending()) scheduleWeChatCandidate(WeChatMeetingPolicy::kFastReadMs);
    return;
  }
  const WeChatPresence presence =
      wechatPolicy_.observe(observation.complete, observation.processes, nowMs);
  if (presence.present && !active_) {
    tick();
  } else if (const auto delay = wechatPolicy_.nextCandidateDelayMs(nowMs)) {
    scheduleWeChatCandidate(*delay);
  }
}

// Any change of the processes may be WeChat starting or ending a call: read its processes soon,
// at most every 250 ms.
void MeetingDetector::wakeForWeChat() {
  if (!timer_ || wechatWake_) return;
  const int64_t sinceLastRead =
      static_cast<int64_t>(runtime_.monotonicMillis()) - wechatLastFastReadMs_;
  scheduleWeChatCandidate(std::max<int64_t>(WeChatMeetingPolicy::kFastReadMs - sinceLastRead, 1));
}

}  // namespace corvena::recorder
