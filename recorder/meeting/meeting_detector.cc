#include "recorder/meeting/meeting_detector.h"

#include <cassert>
#include <chrono>
#include <filesystem>

namespace corvena::recorder {

namespace {

using namespace std::chrono_literals;

constexpr auto kSamplingPeriod = 2s;
constexpr auto kRouteChangeResample = 500ms;
constexpr auto kGracePeriod = 3s;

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

std::shared_ptr<MeetingDetector> MeetingDetector::create(runtime::Runtime& runtime, audio::ProcessAudio& processAudio,
                                                         RecorderDeviceRouteState& routeState,
                                                         RecorderActivityState& recorderActivity, EventSink& events) {
  return std::shared_ptr<MeetingDetector>(
      new MeetingDetector(runtime, processAudio, routeState, recorderActivity, events));
}

MeetingDetector::MeetingDetector(runtime::Runtime& runtime, audio::ProcessAudio& processAudio,
                                 RecorderDeviceRouteState& routeState, RecorderActivityState& recorderActivity,
                                 EventSink& events)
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
  for (const std::string& path : process.executablePaths) appendExecutableNames(path, identity.executableNames);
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
    status = MeetingDetectorStatus{timer_ != nullptr, active_, phase_, notifiedProviders_, observedRouteGeneration_,
                                   graceWork_.has_value()};
  });
  return status;
}

void MeetingDetector::startOnQueue() {
  assert(q_->isCurrent());
  if (timer_) return;
  timer_ = runtime_.makeRepeatingTimer(q_, kSamplingPeriod, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->tick();
  });
  processListener_ = processAudio_.addChangeListener(q_, [weak = weak_from_this()](audio::ProcessAudioChange change) {
    if (const auto self = weak.lock()) self->handleProcessAudioChange(change);
  });
  tick();
}

void MeetingDetector::stopOnQueue() {
  assert(q_->isCurrent());
  timer_.reset();
  if (processListener_) processAudio_.removeChangeListener(*processListener_);
  processListener_.reset();
  earlyTickPending_ = false;
  cancelGrace();
  active_.reset();
  notifiedProviders_.clear();
  providerAbsenceObservations_.clear();
  activeAbsenceObservations_ = 0;
  phase_ = PresencePhase::idle;
  lastObservationWasCompleteAbsence_ = false;
}

// A process that opens the microphone while no meeting is active is sampled at once, so the
// host hears of a meeting within moments rather than within 2 s. Nothing else is sampled early:
// with no active meeting no absence is being counted and no end is pending, so the early
// snapshot cannot shorten any timed rule.
void MeetingDetector::handleProcessAudioChange(audio::ProcessAudioChange change) {
  assert(q_->isCurrent());
  if (change != audio::ProcessAudioChange::captureStarted || !timer_ || active_ || earlyTickPending_) return;
  earlyTickPending_ = true;
  q_->async([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->earlyTickPending_ = false;
    if (self->timer_ && !self->active_) self->tick();
  });
}

// ---- Sampling ----

void MeetingDetector::tick() {
  assert(q_->isCurrent());
  bool formalEmpty = false;
  const AudioSnapshot snapshot = readSnapshot(formalEmpty);
  finishAudioSnapshot(snapshot, formalEmpty);
}

MeetingDetector::AudioSnapshot MeetingDetector::readSnapshot(bool& formalEmpty) {
  AudioSnapshot snapshot;
  snapshot.route = routeState_.snapshot();
  snapshot.recordingActive = recorderActivity_.isActive();
  const auto list = processAudio_.processes();
  if (!list.ok()) return snapshot;  // incomplete
  if (list.value().empty()) {
    snapshot.enumerationComplete = true;
    formalEmpty = true;
    return snapshot;
  }
  bool complete = true;
  for (const audio::AudioProcess& process : list.value()) {
    if (!process.runningInput || !process.runningOutput) complete = false;
    const bool inputRuns = process.runningInput.value_or(false);
    const bool outputCounts = process.runningOutput.value_or(false);
    if (!inputRuns && !outputCounts) continue;
    if (!process.identifier || process.identifier->empty()) {
      complete = false;
      continue;
    }
    MeetingProcessIdentity identity = processIdentity(process);
    const auto provider = providerResolver_.resolve(identity);
    if (provider && !identity.deviceUIDs) complete = false;
    if (inputRuns) {
      snapshot.micUsers.insert(*process.identifier);
      snapshot.identities.push_back(std::move(identity));
    }
    if (outputCounts && provider) snapshot.outputProviders.insert(*provider);
  }
  snapshot.enumerationComplete = complete;
  return snapshot;
}

void MeetingDetector::finishAudioSnapshot(const AudioSnapshot& snapshot, bool) {
  handleSnapshot(snapshot, std::nullopt);
}

void MeetingDetector::emitWithApp(const char* name, MeetingProvider provider) {
  Event event = makeEvent(name);
  event["app"] = std::string(displayName(provider));
  events_.emit(event);
}

// ---- Presence ----

void MeetingDetector::handleSnapshot(const AudioSnapshot& snapshot, std::optional<WeChatPresence> wechatPresence) {
  const bool complete = snapshot.enumerationComplete;
  if (active_ == MeetingProvider::wechat && !complete) {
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
  if (!h && active_ && present.contains(*active_)) h = active_;
  if (!h) h = preferredProvider(present);
  if (!h) {
    if (!active_) {
      phase_ = PresencePhase::idle;
      lastObservationWasCompleteAbsence_ = false;
    } else {
      handleActiveAbsence(snapshot);
    }
    return;
  }
  selectProvider(snapshot, *h, prev, activeWasAbsent);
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

void MeetingDetector::handleActiveAbsence(const AudioSnapshot& snapshot) {
  const MeetingProvider a = *active_;
  const uint64_t g = snapshot.route.generation;
  const uint64_t t = snapshot.route.routeChangedAtNanos;
  const uint64_t now = runtime_.monotonicNanos();
  const bool routePending = g != observedRouteGeneration_ || phase_ == PresencePhase::routeMigrating;

  if (a == MeetingProvider::safari && observedRouteGeneration_ != g && g != 0 && t != 0 &&
      safariRouteMigrationGeneration_ != g) {
    safariRouteMigrationGeneration_ = g;
    safariRouteMigrationStartedAtNanos_ = t;
  }
  const bool safariWindowOpen = a == MeetingProvider::safari && safariRouteMigrationGeneration_ == g &&
                                safariRouteMigrationStartedAtNanos_ && now >= *safariRouteMigrationStartedAtNanos_ &&
                                now - *safariRouteMigrationStartedAtNanos_ < safariRouteMigrationWindowNanos_;
  if (isRouteMigrationProtected(a)) {
    routeRecoveryObservationGeneration_ = g;
    routeRecoveryStableInputObservations_ = 0;
  }
  if (a == MeetingProvider::slack) {
    const bool isProtected = t != 0 && t <= now && now - t < slackCompleteGapProtectionNanos_ && routePending;
    const bool slackOutput = snapshot.outputProviders.contains(MeetingProvider::slack);
    const bool slackHold = slackOutput && routePending;
    const bool holds = slackOutputMaintainsActiveMeeting_ ? (isProtected || slackHold || slackOutput)
                                                          : (slackHold || isProtected);
    if (holds) {
      cancelGrace();
      lastObservationWasCompleteAbsence_ = false;
      phase_ = snapshot.enumerationComplete && snapshot.route.complete ? PresencePhase::routeMigrating
                                                                       : PresencePhase::unknown;
      if (slackHold) slackOutputMaintainsActiveMeeting_ = true;
      return;
    }
  }
  if (!snapshot.enumerationComplete || !snapshot.route.complete) {
    cancelGrace();
    lastObservationWasCompleteAbsence_ = false;
    phase_ = g == observedRouteGeneration_ ? PresencePhase::unknown : PresencePhase::routeMigrating;
    return;
  }
  if (!snapshot.route.stable) return migrate();
  if (isRouteMigrationProtected(a) && routePending) {
    if (a != MeetingProvider::safari || safariWindowOpen) migrate();
    return;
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
  assert(q_->isCurrent());
  const auto fresh = routeState_.snapshot();
  if (active_ == provider && phase_ == PresencePhase::endCandidate && lastObservationWasCompleteAbsence_ &&
      fresh.complete && fresh.stable && fresh.generation == generation) {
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
  assert(q_->isCurrent());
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

}  // namespace corvena::recorder
