/*
 * Takes one snapshot of the processes' audio at a time through the WeChat watcher, the presence
 * logic and the route migration. The timer, a capture start, a route change and the watcher all
 * end in the same tick, so there is one path for every trigger. That path carries two things side
 * by side: the generic snapshot and WeChat's observation, which meet in the presence logic.
 * Sampling must be running for timed or route-driven ticks, and the parts' state is touched on the
 * queue alone.
 */
#include "recorder/meeting/meeting_detector.h"

#include <chrono>
#include <utility>

namespace corvena::recorder {

namespace {

using namespace std::chrono_literals;

constexpr auto kRouteChangeResample = 500ms;

}  // namespace

std::shared_ptr<MeetingDetector> MeetingDetector::create(runtime::Runtime& runtime,
                                                         audio::ProcessAudio& processAudio,
                                                         RecorderDeviceRouteState& routeState,
                                                         RecorderActivityState& recorderActivity,
                                                         EventSink& events) {
  std::shared_ptr<MeetingDetector> detector(
      new MeetingDetector(runtime, processAudio, routeState, recorderActivity, events));
  // Can't happen in the constructor: the queue needs the owning shared_ptr, which exists only now.
  // The process listener locks that owner before it touches the presence.
  detector->queue_.bindOwner(detector);
  return detector;
}

// The parts keep references to members initialised before them, so their declaration order
// matters. The hooks name callWatcher_, which is built last; they first run after startSampling.
MeetingDetector::MeetingDetector(runtime::Runtime& runtime, audio::ProcessAudio& processAudio,
                                 RecorderDeviceRouteState& routeState,
                                 RecorderActivityState& recorderActivity, EventSink& events)
    : runtime_(runtime),
      queue_(runtime.makeSerialQueue("meeting.detect", runtime::Qos::utility)),
      presence_(runtime, queue_, processAudio, routeState, recorderActivity, events,
                providerResolver_,
                {.sample = [this] { tick(); },
                 .processesChanged = [this] { callWatcher_.processesChanged(); }}),
      routeMigration_(runtime, queue_, routeState, events, providerResolver_, presence_),
      callWatcher_(runtime, queue_, processAudio, routeState, events, presence_, routeMigration_,
                   [this] { tick(); }) {}

// ---- Lifecycle ----

void MeetingDetector::start() {
  queue_.post([this] { startOnQueue(); });
}

void MeetingDetector::stop() {
  queue_.post([this] { stopOnQueue(); });
}

void MeetingDetector::routeChanged() {
  queue_.post([this] {
    if (!presence_.isSampling()) return;
    tick();
    // Stop may have run during the delay, hence the second check. Route changes 200 ms apart each
    // bring their own later sampling.
    queue_.after(kRouteChangeResample, [this] {
      if (presence_.isSampling()) tick();
    });
  });
}

void MeetingDetector::noteSystemAudioMigration() {
  queue_.post([this] { routeMigration_.noteSystemAudioMigration(); });
}

MeetingDetectorStatus MeetingDetector::status() {
  MeetingDetectorStatus status;
  queue_.sync([&] {
    status = MeetingDetectorStatus{presence_.isSampling(),
                                   presence_.active(),
                                   routeMigration_.phase(),
                                   presence_.notifiedProviders(),
                                   routeMigration_.observedRouteGeneration(),
                                   routeMigration_.graceScheduled()};
  });
  return status;
}

void MeetingDetector::startOnQueue() {
  queue_.assertOn();
  // A repeated start would otherwise take an extra snapshot between two periods.
  if (presence_.isSampling()) return;
  presence_.startSampling();
  tick();
}

// Forgets the meeting without reporting an end.
void MeetingDetector::stopOnQueue() {
  queue_.assertOn();
  presence_.stopSampling();
  callWatcher_.reset();
  routeMigration_.reset();
  presence_.reset();
}

// ---- One snapshot ----

void MeetingDetector::tick() {
  queue_.assertOn();
  // WeChat is observed before the processes are read, and nowMs belongs to that earlier moment;
  // receivedAtMs is taken after the read.
  WeChatObservation wechat = callWatcher_.observe();
  const int64_t nowMs = callWatcher_.observedAtMs();
  const MeetingAudioSnapshot snapshot = presence_.read();
  finishAudioSnapshot(snapshot, std::move(wechat), nowMs);
}

// Glues the generic snapshot and WeChat's own evidence; WeChat enters the presence logic only
// through what its policy says.
void MeetingDetector::finishAudioSnapshot(const MeetingAudioSnapshot& snapshot,
                                          WeChatObservation wechat, int64_t nowMs) {
  const int64_t receivedAtMs = static_cast<int64_t>(runtime_.monotonicMillis());
  // Kept because handleSnapshot may change the active meeting: if Slack is missing for the second
  // complete snapshot while Zoom records, Slack ends and Zoom may already be active when
  // afterSnapshot runs.
  const std::optional<MeetingProvider> activeBefore = presence_.active();
  const auto wechatPresence = callWatcher_.admit(snapshot, wechat, nowMs, receivedAtMs);
  followPresence(snapshot, presence_.handleSnapshot(snapshot, wechatPresence));
  callWatcher_.afterSnapshot(snapshot, wechat, activeBefore, wechatPresence, nowMs);
}

void MeetingDetector::followPresence(const MeetingAudioSnapshot& snapshot,
                                     const PresenceOutcome& outcome) {
  // The first complete snapshot without the active provider still arrives as present; with nobody
  // else recording, the second arrives as absent.
  switch (outcome.kind) {
    case PresenceOutcome::Kind::undecided: return;
    case PresenceOutcome::Kind::idle: return routeMigration_.noteNoMeeting();
    case PresenceOutcome::Kind::present:
      return routeMigration_.notePresent(snapshot, outcome.provider, outcome.previous);
    case PresenceOutcome::Kind::absent:
      return routeMigration_.noteAbsent(snapshot, outcome.provider, outcome.complete);
  }
}

}  // namespace corvena::recorder
