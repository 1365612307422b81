#include "recorder/meeting/meeting_presence.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace corvena::recorder {

namespace {

using namespace std::chrono_literals;

// Applications that start together (a meeting link opening the conferencing client beside the
// chat it came from) open their streams within moments of each other; one snapshot after this
// settle sees them all, so the preferred one is announced once.
constexpr auto kCaptureStartSettle = 250ms;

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

MeetingPresence::MeetingPresence(runtime::Runtime& runtime, const MeetingQueue& queue,
                                 audio::ProcessAudio& processAudio,
                                 RecorderDeviceRouteState& routeState,
                                 RecorderActivityState& recorderActivity, EventSink& events,
                                 const MeetingProviderResolver& resolver, Hooks hooks)
    : runtime_(runtime),
      queue_(queue),
      processAudio_(processAudio),
      routeState_(routeState),
      recorderActivity_(recorderActivity),
      events_(events),
      resolver_(resolver),
      hooks_(std::move(hooks)) {}

MeetingProcessIdentity MeetingPresence::processIdentity(const audio::AudioProcess& process) {
  MeetingProcessIdentity identity;
  identity.reportedBundleIdentifier = process.identifier.value_or("");
  identity.relatedBundleIdentifiers = process.relatedIdentifiers;
  for (const std::string& path : process.executablePaths)
    appendExecutableNames(path, identity.executableNames);
  identity.deviceUIDs = process.deviceUIDs;
  return identity;
}

// ---- The sampler ----

void MeetingPresence::startSampling() {
  queue_.assertOn();
  if (timer_) return;
  timer_ =
      runtime_.makeRepeatingTimer(queue_.serialQueue(), kSamplingPeriod, queue_.guarded([this] {
        // A capture start's sampling follows within moments
        // and sees what this one would; taken now, it could
        // split the start's moment in two.
        if (!earlyWake_) hooks_.sample();
      }));
  processListener_ = processAudio_.addChangeListener(
      queue_.serialQueue(), [owner = queue_.owner(), this](audio::ProcessAudioChange change) {
        if (const auto alive = owner.lock()) handleProcessAudioChange(change);
      });
}

void MeetingPresence::stopSampling() {
  queue_.assertOn();
  timer_.reset();
  if (processListener_) processAudio_.removeChangeListener(*processListener_);
  processListener_.reset();
  if (earlyWake_) earlyWake_->cancel();
  earlyWake_.reset();
}

bool MeetingPresence::isSampling() const {
  queue_.assertOn();
  return timer_ != nullptr;
}

// A process that opens the microphone while no meeting is active is sampled after a short
// settle, so the host hears of a meeting within moments rather than within 2 s, and the starts
// of one moment share one snapshot. One such sampling is pending at a time. Nothing else is
// sampled early: with no active meeting no absence is being counted and no end is pending, so
// the early snapshot cannot shorten any timed rule.
void MeetingPresence::handleProcessAudioChange(audio::ProcessAudioChange change) {
  queue_.assertOn();
  hooks_.processesChanged();
  if (change != audio::ProcessAudioChange::captureStarted || !timer_ || active_ || earlyWake_)
    return;
  earlyWake_ = queue_.after(kCaptureStartSettle, [this] {
    earlyWake_.reset();
    if (timer_ && !active_) hooks_.sample();
  });
}

MeetingAudioSnapshot MeetingPresence::read() const {
  queue_.assertOn();
  MeetingAudioSnapshot snapshot;
  snapshot.route = routeState_.snapshot();
  snapshot.recordingActive = recorderActivity_.isActive();
  const auto list = processAudio_.processes();
  if (!list.ok()) {
    snapshot.incompleteReason = "process_list_unavailable";
    return snapshot;
  }
  if (list.value().empty()) {
    snapshot.enumerationComplete = true;
    snapshot.formalEmpty = true;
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
    const auto provider = resolver_.resolve(identity);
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

// ---- Presence ----

PresenceOutcome MeetingPresence::handleSnapshot(
    const MeetingAudioSnapshot& snapshot,
    std::optional<WeChatMeetingPolicy::Presence> wechatPresence) {
  queue_.assertOn();
  if (active_ == MeetingProvider::wechat && !snapshot.enumerationComplete) {
    activeAbsenceObservations_ = 0;
    providerAbsenceObservations_[MeetingProvider::wechat] = 0;
  }
  const std::set<MeetingProvider> present = presentProviders(snapshot, wechatPresence);
  reportMicUsers(snapshot.micUsers);

  if (active_ == MeetingProvider::wechat && (!wechatPresence || !wechatPresence->present))
    return {};

  const bool complete = countsAsComplete(snapshot, present);
  countNotifiedAbsences(present, complete);

  const std::optional<MeetingProvider> prev = active_;
  bool activeWasAbsent = false;
  if (!active_ || present.contains(*active_)) {
    activeAbsenceObservations_ = 0;
  } else {
    activeWasAbsent = true;
    if (complete) ++activeAbsenceObservations_;
    if (activeAbsenceObservations_ < 2) return selectProvider(snapshot, *active_, prev, true);
    if (!present.empty()) {
      emitWithApp("meetingEnd", *active_);
      notifiedProviders_.erase(*active_);
      providerAbsenceObservations_.erase(*active_);
      active_.reset();
    }
  }

  const std::optional<MeetingProvider> h = chooseProvider(present);
  if (h) return selectProvider(snapshot, *h, prev, activeWasAbsent);
  if (!active_) {
    PresenceOutcome idle;
    idle.kind = PresenceOutcome::Kind::idle;
    return idle;
  }
  return {PresenceOutcome::Kind::absent, *active_, prev, complete};
}

std::set<MeetingProvider> MeetingPresence::presentProviders(
    const MeetingAudioSnapshot& snapshot,
    std::optional<WeChatMeetingPolicy::Presence> wechatPresence) const {
  std::set<MeetingProvider> present;
  if (wechatPresence && wechatPresence->present) present.insert(MeetingProvider::wechat);
  for (const MeetingProcessIdentity& identity : snapshot.identities) {
    const auto provider = resolver_.resolve(identity);
    if (!provider || *provider == MeetingProvider::wechat) continue;
    // Teams keeps the microphone open outside calls; only its playback says it is in one.
    if (*provider == MeetingProvider::teams && active_ != MeetingProvider::teams &&
        !snapshot.outputProviders.contains(MeetingProvider::teams)) {
      continue;
    }
    present.insert(*provider);
  }
  return present;
}

void MeetingPresence::reportMicUsers(const std::set<std::string>& micUsers) {
  if (micUsers == lastMicUsers_) return;
  lastMicUsers_ = micUsers;
  Event event = makeEvent("micUsers");
  event["bundles"] = joinedMicUsers(micUsers);
  events_.emit(event);
}

// A provider is announced at most once until it has been missing from 2 complete snapshots.
void MeetingPresence::countNotifiedAbsences(const std::set<MeetingProvider>& present,
                                            bool complete) {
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
}

// Whether the snapshot counts towards absences: when it is complete, or when incomplete ones
// have held the active provider's absence back for longer than any transient failure lasts.
bool MeetingPresence::countsAsComplete(const MeetingAudioSnapshot& snapshot,
                                       const std::set<MeetingProvider>& present) {
  const bool holdsBack =
      active_ && *active_ != MeetingProvider::wechat && !present.contains(*active_);
  const auto verdict =
      incompleteHold_.observe(snapshot.enumerationComplete, holdsBack, runtime_.monotonicNanos());
  if (verdict.report) reportIncompleteSnapshot(snapshot, *active_);
  return verdict.countsAsComplete;
}

// Tells the host why a meeting whose provider is gone does not end yet.
void MeetingPresence::reportIncompleteSnapshot(const MeetingAudioSnapshot& snapshot,
                                               MeetingProvider provider) {
  const bool inputActive =
      std::any_of(snapshot.identities.begin(), snapshot.identities.end(),
                  [&](const auto& identity) { return resolver_.resolve(identity) == provider; });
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

// The preferred provider that was not announced yet; else the active one while it records;
// else the preferred one of those that record.
std::optional<MeetingProvider> MeetingPresence::chooseProvider(
    const std::set<MeetingProvider>& present) {
  std::set<MeetingProvider> fresh;
  for (const MeetingProvider provider : present) {
    if (!notifiedProviders_.contains(provider)) fresh.insert(provider);
  }
  std::optional<MeetingProvider> h = preferredProvider(fresh);
  // The others that started in the same moment are noted with it: announced at the next
  // snapshot, the less preferred one would take the meeting over.
  for (const MeetingProvider provider : fresh) {
    if (provider != h) note(provider);
  }
  if (!h && active_ && present.contains(*active_)) h = active_;
  if (!h) h = preferredProvider(present);
  return h;
}

PresenceOutcome MeetingPresence::selectProvider(const MeetingAudioSnapshot& snapshot,
                                                MeetingProvider h,
                                                std::optional<MeetingProvider> prev,
                                                bool activeWasAbsent) {
  const bool recording = snapshot.recordingActive;
  if (active_ != h && !notifiedProviders_.contains(h)) {
    if (!(recording && active_)) emitWithApp(recording ? "meetingWhileRecording" : "meeting", h);
    note(h);
  }
  if (recording) note(h);
  if (!(activeWasAbsent && h == active_)) activeAbsenceObservations_ = 0;
  // While a recording runs the active meeting is never replaced by another one; it can only end.
  if (!recording || !active_) active_ = h;
  return {PresenceOutcome::Kind::present, h, prev};
}

void MeetingPresence::note(MeetingProvider provider) {
  notifiedProviders_.insert(provider);
  providerAbsenceObservations_[provider] = 0;
}

void MeetingPresence::emitWithApp(const char* name, MeetingProvider provider) {
  Event event = makeEvent(name);
  event["app"] = std::string(displayName(provider));
  events_.emit(event);
}

// ---- The meeting's state, for the other parts ----

std::optional<MeetingProvider> MeetingPresence::active() const {
  queue_.assertOn();
  return active_;
}

const std::set<MeetingProvider>& MeetingPresence::notifiedProviders() const {
  queue_.assertOn();
  return notifiedProviders_;
}

void MeetingPresence::forgetMeeting() {
  queue_.assertOn();
  active_.reset();
  notifiedProviders_.clear();
  providerAbsenceObservations_.clear();
}

void MeetingPresence::endCall(MeetingProvider provider) {
  queue_.assertOn();
  notifiedProviders_.erase(provider);
  providerAbsenceObservations_.erase(provider);
  activeAbsenceObservations_ = 0;
  active_.reset();
  emitWithApp("meetingEnd", provider);
}

void MeetingPresence::reset() {
  queue_.assertOn();
  incompleteHold_.reset();
  active_.reset();
  notifiedProviders_.clear();
  providerAbsenceObservations_.clear();
  activeAbsenceObservations_ = 0;
}

}  // namespace corvena::recorder
