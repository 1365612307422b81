// One schedule, run: the world, the recorder and a host that follows the recorder's events, and
// the invariants checked on the way and at the end.
//
// Bounds, and where they come from:
// - Duration: a file recorded over W seconds of session wall clock (from the session's first
//   "state" to its "done", paused time excluded) is W long, give or take what its edges cost.
//   The first buffer is in the file before the first "state" is sent (up to 0.1 s longer); at
//   the stop the buffer under way and the resampler's delay are not (up to 0.1 s shorter); every
//   pause, resume, source toggle and microphone recovery may cut or add at most one capture
//   buffer (0.1 s). So |duration - W| <= 0.2 s + 0.1 s per such edge.
// - Recovery: after the last fault clears, each enabled source records again within 75 s: the
//   repair budget admits two repairs in a sliding 60 s window, so a third waits up to 60 s; the
//   input route settles in 0.5 s, a rebuild cycle lasts up to 10 s, a failed one retries after
//   5 s; a tap confirms its first frames within the attach monitor's few seconds.
// - Event storm: outside the 10 s after any step, no 10 s window holds more than 40 events
//   (level meter excluded): the periodic reports send a handful, a recovery a dozen at once.

#include "tests/sim/soak/fault_schedule.h"

#include "common/event.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runtime/sim/sim_runtime.h"
#include "recorder/control/recorder_program.h"
#include "tests/support/pcm_lines.h"
#include "tests/support/recording_checks.h"
#include "tests/support/scratch_directory.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <sstream>

namespace corvena::soak {
namespace {

using namespace std::chrono_literals;
using audio::DefaultDeviceRole;
using audio::sim::SimAudioWorld;
using audio::sim::Waveform;

constexpr audio::DeviceId kMic = 1;
constexpr audio::DeviceId kSecondMic = 2;
constexpr audio::DeviceId kSpeakers = 3;
constexpr audio::DeviceId kHeadset = 4;
constexpr double kWorldRate = 48'000;
constexpr double kFileRate = 16'000;
constexpr double kAmplitude = 0.3;
constexpr double kCaptureBufferFrames = 4'096;  // what the recorder asks its engines for

constexpr uint64_t kRecoveryBoundMs = 75'000;
constexpr uint64_t kStormWindowMs = 10'000;
constexpr size_t kStormLimit = 40;
constexpr uint64_t kAnswerWithinMs = 7'000;  // a start may hold the control queue for 6 s
constexpr size_t kMaxViolations = 12;

// Each source plays a tone whose frequency steps every second through a cycle of eight, so a
// stretch of the file tells which source it holds and from which second.
constexpr int kCycleSeconds = 8;
struct Signal {
  double baseHz;
  double stepHz;
  double at(uint64_t second) const { return baseHz + stepHz * double(second % kCycleSeconds); }
};
constexpr Signal kMicSignal{400, 25};
constexpr Signal kSecondMicSignal{700, 25};
constexpr Signal kHostSignal{1'000, 25};
constexpr Signal kSpeakersSignal{1'500, 50};
constexpr Signal kHeadsetSignal{2'500, 50};

const Waveform& stepped(const Signal& signal) {
  static std::map<double, Waveform> made;
  auto found = made.find(signal.baseHz);
  if (found != made.end()) return found->second;
  std::vector<float> samples(static_cast<size_t>(kWorldRate * kCycleSeconds));
  double phase = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    phase += 2 * M_PI * signal.at(i / static_cast<size_t>(kWorldRate)) / kWorldRate;
    samples[i] = static_cast<float>(kAmplitude * std::sin(phase));
  }
  return made.emplace(signal.baseHz, Waveform::samples(std::move(samples), kWorldRate, true))
      .first->second;
}

// The strongest step of the signal in the stretch.
double signalAmplitude(std::span<const int16_t> samples, size_t from, size_t to,
                       const Signal& signal) {
  double best = 0;
  for (int k = 0; k < kCycleSeconds; ++k)
    best = std::max(best, testing::toneAmplitude(samples, from, to, signal.at(k)));
  return best;
}

// Which signal each source must be putting into the file from a time on (null: none is owed).
struct Conditions {
  uint64_t atMs;
  const Signal* input;
  const Signal* system;
};

struct Seen {
  uint64_t atMs;
  Event event;
};

struct Session {
  uint64_t generation = 0;
  std::string requestedMode;
  uint64_t startCommandMs = 0;  // the START it answers
  uint64_t startMs = 0;         // its first "state"
  uint64_t endMs = 0;
  uint64_t pausedMs = 0;
  std::optional<uint64_t> pausedSinceMs;
  int edges = 0;
  std::vector<std::pair<uint64_t, uint64_t>> pauses;  // [from, to) in virtual ms
  std::vector<uint64_t> edgeTimes;
  // The microphone's short outages that no repair covered: (when it ended, how long). The
  // stall check needs 3 s to call a source stalled; a device or host that comes back sooner
  // just carries on, and the file is that much shorter than the wall clock from then on.
  std::vector<std::pair<uint64_t, uint64_t>> shortfalls;
  // Wall-clock spans [from, to) whose windows may lack the system audio although none of it was
  // lost to a fault:
  // - a rebuilt microphone that is recorded took the timeline back from the write clock: its
  //   first buffer, captured before then, follows the clock's timeline whole, so the file holds
  //   up to a buffer of time there that the wall clock did not have, with no system audio in it;
  // - a tap began within 200 ms of a microphone stall, too soon for the mix gate to tell the
  //   stall from a late block: its audio waits where the file ended, up to 200 ms early, and
  //   once the write clock has filled the stall the latency trim cuts that back to 40 ms;
  // - a short outage's system audio (see `shortfalls`) was still waiting to be cut as latency
  //   when the next outage began: the cut comes once the write clock has filled that one.
  std::vector<std::pair<uint64_t, uint64_t>> systemHoles;
  bool ended = false;
  bool unanswered = false;  // stopped while starting: no "state", the file as far as it got
  std::string path;
  double duration = 0;
  std::string reason;
};

// What a command must bring, checked once the run is over.
struct Expectation {
  uint64_t sentMs;
  std::string command;
  std::function<bool(const Event&)> answers;
};

class Run final : public recorder::EventSink {
 public:
  explicit Run(const Schedule& schedule) : schedule_(schedule), runtime_(schedule.seed) {
    addInput(kMic, "sim-mic", kMicSignal, 48'000);
    addInput(kSecondMic, "sim-mic-2", kSecondMicSignal, 44'100);
    addOutput(kSpeakers, "sim-speakers", kSpeakersSignal);
    addOutput(kHeadset, "sim-headset", kHeadsetSignal);
    world_->setDefaultDevice(DefaultDeviceRole::input, kMic);
    world_->setDefaultDevice(DefaultDeviceRole::output, kSpeakers);
    world_->setDefaultDevice(DefaultDeviceRole::systemOutput, kSpeakers);
  }

  Outcome run() {
    program_.announceReady();
    start();
    for (const auto& step : schedule_.steps) {
      advanceTo(step.atMs);
      stepTimes_.push_back(step.atMs);
      if (trace_)
        std::fprintf(stderr, "%8llu STEP %s %lld\n", static_cast<unsigned long long>(nowMs()),
                     step.kind.c_str(), static_cast<long long>(step.arg));
      apply(step);
      noteConditions();
    }
    advanceTo(schedule_.lengthMs);
    // Clearing the faults is a step too: every source recovering at once may well bring a burst.
    stepTimes_.push_back(nowMs());
    clearEveryFault();
    noteConditions();
    const uint64_t clearedMs = nowMs();
    // Waits for the recovery in steps of a second, up to its bound; then long enough for the
    // file's tail to show every source.
    while (nowMs() < clearedMs + kRecoveryBoundMs && !recordingAgain()) advanceTo(nowMs() + 1'000);
    advanceTo(nowMs() + 3'000);
    checkRecordingAgain(clearedMs);
    send("STOP");
    advanceTo(nowMs() + 1'000);
    checkSessions();
    checkAnswers();
    checkStorms();
    checkFiles();
    Outcome outcome;
    outcome.violations = std::move(violations_);
    outcome.virtualSeconds = nowMs() / 1000.0;
    outcome.events = eventCount_;
    outcome.sessions = sessions_.size();
    return outcome;
  }

  void emit(const Event& event) override {
    ++eventCount_;
    const uint64_t at = nowMs();
    checkWellFormed(event);
    const std::string name = event.value("event", "");
    if (name == "audioLevel") return;  // two a second: checked above, not kept
    if (trace_)
      std::fprintf(stderr, "%8llu %s\n", static_cast<unsigned long long>(at), event.dump().c_str());
    if (name == "state") followState(at, event);
    if (name == "done") followDone(at, event);
    if (name == "error") startPending_ = false;  // a start that failed says so
    if (name == "sourceHealth" || name == "audioRoute") followMicRecovery(event);
    if (name == "audioRoute") followTapStart(event);
    seen_.push_back({at, event});
  }

 private:
  uint64_t nowMs() const { return (runtime_.monotonicNanos() - startNanos_) / 1'000'000; }

  void violation(std::string text) {
    if (violations_.size() < kMaxViolations) violations_.push_back(std::move(text));
  }

  void addInput(audio::DeviceId id, const std::string& uid, const Signal& signal, double rate) {
    audio::sim::SimDevice device;
    device.id = id;
    device.uid = uid;
    device.format = {rate, rate == 44'100 ? 2u : 1u, audio::SampleKind::float32, false};
    device.waveform = stepped(signal);
    world_->addDevice(device);
  }
  void addOutput(audio::DeviceId id, const std::string& uid, const Signal& signal) {
    audio::sim::SimDevice device;
    device.id = id;
    device.uid = uid;
    device.waveform = stepped(signal);
    world_->addDevice(device);
  }
  bool hasDevice(audio::DeviceId id) const { return world_->device(id).has_value(); }
  audio::DeviceId defaultOf(DefaultDeviceRole role) const {
    const auto found = world_->defaultDevice(role);
    return found.ok() ? found.value() : audio::kNoDevice;
  }

  // ---- the host

  void send(const std::string& line) { program_.handleLine(line); }

  void expect(const std::string& command, std::function<bool(const Event&)> answers) {
    expectations_.push_back({nowMs(), command, std::move(answers)});
  }

  void start() {
    const std::string path =
        (scratch_.path() / ("session " + std::to_string(++starts_) + ".wav")).string();
    paths_.insert(path);
    lastStartMs_ = nowMs();
    startPending_ = true;
    send("START " + schedule_.mode + " " + path);
    // A STOP that comes while the start still waits for the microphone cuts it short without an
    // "error": its "done", naming the file the start opened, is the answer.
    expect("START", [path](const Event& e) {
      if (e["event"] == "done") return e.value("path", std::string()) == path;
      return (e["event"] == "state" && e["recording"] == true) || e["event"] == "error";
    });
  }

  // The host-supplied microphone: a 20 ms block at 48 kHz of the host's signal, tagged with the
  // latest epoch the recorder gave, while a session records and is not paused.
  void sendHostBlock(std::optional<uint64_t> epoch = std::nullopt) {
    constexpr size_t kFrames = 960;
    const uint64_t first = nowMs() * 48;
    std::vector<int16_t> samples(kFrames);
    for (size_t i = 0; i < kFrames; ++i) {
      const uint64_t index = first + i;
      const double hz = kHostSignal.at(index / static_cast<uint64_t>(kWorldRate));
      samples[i] = static_cast<int16_t>(
          std::lround(32'767 * kAmplitude * std::sin(2 * M_PI * hz * double(index) / kWorldRate)));
    }
    send(testing::pcmV2Line(epoch.value_or(epoch_), "48000", samples));
  }

  void advanceTo(uint64_t targetMs) {
    if (schedule_.mode != "external") {
      if (targetMs > nowMs()) runtime_.runFor(std::chrono::milliseconds(targetMs - nowMs()));
      return;
    }
    while (nowMs() < targetMs) {
      if (outageSinceMs_ && nowMs() >= hostSilentUntilMs_) endOutage(nowMs());
      if (recording_ && !paused_ && nowMs() >= hostSilentUntilMs_) sendHostBlock();
      noteConditions();
      runtime_.runFor(std::chrono::milliseconds(std::min<uint64_t>(20, targetMs - nowMs())));
    }
  }

  // ---- the steps

  void apply(const Step& step) {
    const auto& k = step.kind;
    auto& w = *world_;
    if (k == "mic_remove") {
      w.removeDevice(kMic);
    } else if (k == "mic_restore") {
      if (!hasDevice(kMic)) {
        // A microphone plugged back in is a new device: it delivers its signal whatever the one
        // unplugged was doing.
        addInput(kMic, "sim-mic", kMicSignal, micRate_);
        stalledInputs_.erase(kMic);
        silentInputs_.erase(kMic);
        w.setDefaultDevice(DefaultDeviceRole::input, kMic);
        followInputDelivery();
      }
    } else if (k == "mic_stall") {
      if (inputDelivers()) beginOutage();
      stalledInputs_ = {kMic, kSecondMic};
      w.setDelivering(kMic, false);
      w.setDelivering(kSecondMic, false);
    } else if (k == "mic_resume") {
      endOutage(nowMs());
      stalledInputs_.clear();
      w.setDelivering(kMic, true);
      w.setDelivering(kSecondMic, true);
      noteClaimIfRecovering();
    } else if (k == "mic_zeros") {
      silentInputs_ = {kMic, kSecondMic};
      w.setDeviceWaveform(kMic, Waveform::silence());
      w.setDeviceWaveform(kSecondMic, Waveform::silence());
    } else if (k == "mic_signal") {
      silentInputs_.clear();
      w.setDeviceWaveform(kMic, stepped(kMicSignal));
      w.setDeviceWaveform(kSecondMic, stepped(kSecondMicSignal));
    } else if (k == "input_switch") {
      if (hasDevice(static_cast<audio::DeviceId>(step.arg))) {
        w.setDefaultDevice(DefaultDeviceRole::input, static_cast<audio::DeviceId>(step.arg));
        followInputDelivery();
      }
    } else if (k == "mic_format") {
      if (hasDevice(kMic)) {
        micRate_ = double(step.arg);
        w.setDeviceFormat(
            kMic, {micRate_, micRate_ == 44'100 ? 2u : 1u, audio::SampleKind::float32, false});
        w.postConfigurationChange();
      }
    } else if (k == "output_switch") {
      const auto id = static_cast<audio::DeviceId>(step.arg);
      if (hasDevice(id)) {
        w.setDefaultDevice(DefaultDeviceRole::output, id);
        w.setDefaultDevice(DefaultDeviceRole::systemOutput, id);
      }
    } else if (k == "tap_fail") {
      w.failSystemTapStage(static_cast<audio::SystemTapStage>(step.arg / 10), -50,
                           static_cast<uint32_t>(step.arg % 10));
      w.postSystemTapFormatChange();
    } else if (k == "tap_stall" || k == "tap_resume") {
      tapDelivering_ = k == "tap_resume";
      w.setDelivering(kSpeakers, k == "tap_resume");
      w.setDelivering(kHeadset, k == "tap_resume");
    } else if (k == "tap_silent") {
      tapSilent_ = true;
      w.setDeviceWaveform(kSpeakers, Waveform::silence());
      w.setDeviceWaveform(kHeadset, Waveform::silence());
    } else if (k == "tap_signal") {
      tapSilent_ = false;
      w.setDeviceWaveform(kSpeakers, stepped(kSpeakersSignal));
      w.setDeviceWaveform(kHeadset, stepped(kHeadsetSignal));
    } else if (k == "tap_empty" || k == "tap_filled") {
      tapEmpty_ = k == "tap_empty";
      w.setSystemTapBuffersEmpty(k == "tap_empty");
    } else if (k == "output_vanish") {
      const auto output = defaultOf(DefaultDeviceRole::output);
      if (output != audio::kNoDevice) w.removeDevice(output);
    } else if (k == "output_restore") {
      restoreOutputs();
    } else if (k == "tap_format_change") {
      w.postSystemTapFormatChange();
    } else if (k == "disk_low") {
      w.setFreeStorageBytes(uint64_t{100} << 20);
    } else if (k == "disk_clear") {
      w.setFreeStorageBytes(uint64_t{1} << 40);
    } else if (k == "host_gap") {
      beginOutage();
      hostSilentUntilMs_ = nowMs() + static_cast<uint64_t>(step.arg);
    } else if (k == "stale_epoch") {
      if (recording_ && epoch_ > 0) sendHostBlock(epoch_ - 1);
    } else {
      applyCommand(k);
    }
  }

  void applyCommand(const std::string& k) {
    // While a START waits, a command is answered only if that start records; it is not
    // required.
    const bool live = recording_ && !startPending_;
    if (k == "mic_off" || k == "mic_on") {
      const bool on = k == "mic_on";
      send(on ? "MIC_ON" : "MIC_OFF");
      // The last source on cannot be switched off.
      if (live && micEnabled_ != on && (on || systemEnabled_)) {
        expect(k, [on](const Event& e) {
          return e["event"] == "state" && e["microphoneRecordingEnabled"] == on;
        });
      }
    } else if (k == "sys_off" || k == "sys_on" || k == "switch") {
      const bool on = k != "sys_off";
      send(k == "switch" ? "SWITCH" : on ? "SYSAUDIO_ON" : "SYSAUDIO_OFF");
      if (live && systemEnabled_ != on && (on || micEnabled_)) {
        expect(k, [on](const Event& e) {
          return e["event"] == "state" && e["systemAudioRecordingEnabled"] == on;
        });
      }
    } else if (k == "pause" || k == "resume") {
      const bool pause = k == "pause";
      pauseRequested_ = pause;
      send(pause ? "PAUSE" : "RESUME");
      if (live && paused_ != pause) {
        expect(k,
               [pause](const Event& e) { return e["event"] == "state" && e["paused"] == pause; });
      }
    } else if (k == "mic_repair") {
      send("MIC_REPAIR");
    } else if (k == "sys_repair") {
      send("SYSAUDIO_REPAIR");
    } else if (k == "health_scope") {
      send("HEALTH_SCOPE soak-" + std::to_string(nowMs()));
    } else if (k == "detect") {
      send("DETECT");
    } else if (k == "restart") {
      send("STOP");
      expect("STOP", [](const Event& e) { return e["event"] == "done"; });
      start();
    }
  }

  void restoreOutputs() {
    if (!hasDevice(kSpeakers)) addOutput(kSpeakers, "sim-speakers", kSpeakersSignal);
    if (!hasDevice(kHeadset)) addOutput(kHeadset, "sim-headset", kHeadsetSignal);
    if (defaultOf(DefaultDeviceRole::output) == audio::kNoDevice) {
      world_->setDefaultDevice(DefaultDeviceRole::output, kSpeakers);
      world_->setDefaultDevice(DefaultDeviceRole::systemOutput, kSpeakers);
    }
  }

  // Everything the schedule broke is mended: devices back and delivering their signals, the
  // microphone the default input, no failing builds, room on the disk, the host sending. A
  // paused session is resumed and a session that ended is started again, so every enabled source
  // has something to record into.
  void clearEveryFault() {
    auto& w = *world_;
    if (!hasDevice(kMic)) addInput(kMic, "sim-mic", kMicSignal, micRate_);
    for (auto id : {kMic, kSecondMic, kSpeakers, kHeadset}) {
      if (hasDevice(id)) w.setDelivering(id, true);
    }
    noteClaimIfRecovering();
    w.setDeviceWaveform(kMic, stepped(kMicSignal));
    w.setDeviceWaveform(kSecondMic, stepped(kSecondMicSignal));
    restoreOutputs();
    w.setDeviceWaveform(kSpeakers, stepped(kSpeakersSignal));
    w.setDeviceWaveform(kHeadset, stepped(kHeadsetSignal));
    if (defaultOf(DefaultDeviceRole::input) != kMic)
      w.setDefaultDevice(DefaultDeviceRole::input, kMic);
    stalledInputs_.clear();
    silentInputs_.clear();
    tapDelivering_ = true;
    tapSilent_ = tapEmpty_ = false;
    w.failSystemTapStage(audio::SystemTapStage::tapCreate, 0, 0);
    w.setSystemTapBuffersEmpty(false);
    w.setFreeStorageBytes(uint64_t{1} << 40);
    hostSilentUntilMs_ = 0;
    // What the restored world set off now (a rebuild for the returned default input) runs before
    // the outage is judged: a repair that begins as it ends covers it.
    const uint64_t clearedMs = nowMs();
    runtime_.runFor(0ms);
    endOutage(clearedMs);
    // A start still waiting for its microphone is given its time: a START now would cut it
    // short, and what was sent while it waited (a PAUSE) would never be answered.
    const uint64_t waitedFrom = nowMs();
    while (startPending_ && nowMs() < waitedFrom + kAnswerWithinMs) advanceTo(nowMs() + 100);
    if (!recording_) {
      start();
      advanceTo(nowMs() + 100);
    }
    // A PAUSE may still wait for its answer behind a busy control queue.
    if (paused_ || pauseRequested_) applyCommand("resume");
  }

  // Whether the default input delivers buffers; none while there is no default input.
  bool inputDelivers() const {
    const auto input = defaultOf(DefaultDeviceRole::input);
    return input != audio::kNoDevice && !stalledInputs_.count(input);
  }
  // A new default input ends the outage of the stalled one, or begins one of its own.
  void followInputDelivery() {
    if (outageSinceMs_ && inputDelivers()) endOutage(nowMs());
    if (!outageSinceMs_ && !inputDelivers()) beginOutage();
  }

  void beginOutage() {
    if (outageSinceMs_) return;
    outageSinceMs_ = nowMs();
    Session* session = openSession();
    if (session != nullptr && !session->shortfalls.empty() &&
        nowMs() < session->shortfalls.back().first + 1'000)
      trimWaitsForOutageMs_ = outageSinceMs_;
    // Only an outage of a recording, active microphone can cost the file time; switched off,
    // its engine still paces the file, and its stall is noticed no sooner.
    outageRepaired_ =
        !recording_ || paused_ || lastCaptureState_ != "active" || offEngineRecovering_;
  }
  void endOutage(uint64_t at) {
    if (!outageSinceMs_) return;
    Session* session = openSession();
    // Longer than the stall check's 3 s and its 1 s tick, the outage must have been repaired.
    if (session != nullptr && !outageRepaired_ && at > *outageSinceMs_ &&
        at - *outageSinceMs_ < 4'000) {
      session->shortfalls.emplace_back(at, at - *outageSinceMs_);
      firstBufferDueMs_ = firstBufferDueMs(at);
      buffersAtOutageEnd_ = buffersDelivered();
    }
    outageSinceMs_.reset();
  }

  // A device that delivers again sends its first buffer up to one buffer period later; a repair
  // that begins before it (the stall check's tick, a configuration change) finds the microphone
  // still lost, and its write clock fills the file from where the microphone's part ended, so the
  // outage that just ended costs the file nothing.
  void repairCoversShortfall(Session& session, uint64_t at) {
    // Its first buffer may also come sooner than a whole period after the device came back.
    if (!session.shortfalls.empty() && at <= firstBufferDueMs_ &&
        buffersDelivered() == buffersAtOutageEnd_)
      session.shortfalls.pop_back();
    firstBufferDueMs_ = 0;
  }
  // Every buffer the world's capture engines have delivered so far.
  uint64_t buffersDelivered() const {
    uint64_t total = 0;
    for (const auto& engine : world_->engines()) total += engine.buffersDelivered;
    return total;
  }
  // When the input's first buffer is due after an outage that ends now.
  uint64_t firstBufferDueMs(uint64_t at) const {
    if (schedule_.mode == "external") return at;  // the host's block comes with its return
    const double rate = defaultOf(DefaultDeviceRole::input) == kSecondMic ? 44'100 : micRate_;
    return at + static_cast<uint64_t>(std::ceil(kCaptureBufferFrames * 1000 / rate));
  }

  // ---- following the recorder

  // What each source owes the file now: its device's signal while the recorder says it
  // records the source, and the device is there, delivers and carries the signal.
  void noteConditions() {
    const bool live = recording_ && !paused_;
    const Signal* input = nullptr;
    if (live && micEnabled_ && lastState_.value("captureState", "") == "active") {
      if (schedule_.mode == "external") {
        if (nowMs() >= hostSilentUntilMs_) input = &kHostSignal;
      } else if (inputDelivers() && !silentInputs_.count(defaultOf(DefaultDeviceRole::input))) {
        const auto device = defaultOf(DefaultDeviceRole::input);
        input = device == kMic ? &kMicSignal : device == kSecondMic ? &kSecondMicSignal : nullptr;
      }
    }
    const Signal* system = nullptr;
    if (live && systemEnabled_ && lastState_.value("systemAudioState", "") == "active" &&
        tapDelivering_ && !tapSilent_ && !tapEmpty_) {
      const auto device = defaultOf(DefaultDeviceRole::output);
      system = device == kSpeakers  ? &kSpeakersSignal
               : device == kHeadset ? &kHeadsetSignal
                                    : nullptr;
    }
    if (!conditions_.empty() && conditions_.back().input == input &&
        conditions_.back().system == system) {
      return;
    }
    conditions_.push_back({nowMs(), input, system});
  }

  void checkWellFormed(const Event& event) {
    const auto line = serializeEvent(event);
    if (!line) {
      violation("an event that is not one line of JSON");
      return;
    }
    for (auto& found : testing::eventLineViolations(*line)) violation(std::move(found));
  }

  Session* openSession() {
    return !sessions_.empty() && !sessions_.back().ended ? &sessions_.back() : nullptr;
  }

  void followState(uint64_t at, const Event& e) {
    if (e.value("recording", false) != true) return;
    startPending_ = false;
    const uint64_t generation = e.value("sessionGeneration", uint64_t{0});
    Session* session = openSession();
    if (session == nullptr || session->generation != generation) {
      if (session != nullptr) violation("a new session began before the last one was done");
      sessions_.push_back({});
      session = &sessions_.back();
      session->generation = generation;
      session->startMs = at;
      session->startCommandMs = lastStartMs_;
      session->requestedMode = e.value("requestedMode", "");
      lastCaptureState_ = "active";
      offEngineRecovering_ = false;
      // A host silent as the session starts: its file begins with the first block the host
      // sends, and the stall check counts from the start, so this is an outage of its own.
      if (outageSinceMs_) {
        outageSinceMs_ = at;
        outageRepaired_ = false;
      }
    }
    const bool paused = e.value("paused", false);
    const std::string captureState = e.value("captureState", "");
    const auto edge = [&] {
      ++session->edges;
      session->edgeTimes.push_back(at);
    };
    if (paused && !session->pausedSinceMs) {
      // An outage costs the file only while it records: what ran before the pause is settled
      // now, and the rest counts from the resume.
      if (outageSinceMs_) {
        endOutage(at);
        outageSinceMs_ = at;
        firstBufferDueMs_ = 0;  // the device has not come back
      }
      session->pausedSinceMs = at;
      edge();
    } else if (!paused && session->pausedSinceMs) {
      if (outageSinceMs_) {
        outageSinceMs_ = at;
        outageRepaired_ = captureState != "active" || offEngineRecovering_;
      }
      session->pausedMs += at - *session->pausedSinceMs;
      session->pauses.emplace_back(*session->pausedSinceMs, at);
      session->pausedSinceMs.reset();
      edge();
    }
    const bool micEnabled = e.value("microphoneRecordingEnabled", true);
    // Switched off during its rebuild, the microphone's engine is still being rebuilt, though
    // "state" says "active" from now on.
    if (micEnabled_ && !micEnabled && lastCaptureState_ != "active") offEngineRecovering_ = true;
    if (micEnabled) offEngineRecovering_ = false;
    const bool systemEnabled = e.value("systemAudioRecordingEnabled", false);
    if (micEnabled != micEnabled_ || systemEnabled != systemEnabled_) edge();
    if (captureState != lastCaptureState_) edge();
    // Switching the microphone off repairs nothing: the stall check starts counting again.
    if (captureState != "active" || paused) outageRepaired_ = true;
    if (captureState != "active" && lastCaptureState_ == "active" && !paused)
      repairCoversShortfall(*session, at);
    lastCaptureState_ = captureState;
    recording_ = true;
    paused_ = paused;
    micEnabled_ = micEnabled;
    systemEnabled_ = systemEnabled;
    epoch_ = e.value("externalEpoch", uint64_t{0});
    lastState_ = e;
    noteConditions();
  }

  // With the microphone off "state" says "active" whatever its engine does, so its stall and
  // rebuild are followed by their own reports: once the stall check has caught the engine (or
  // the host's epoch), the recovery write clock keeps the file until the engine is back or the
  // microphone is switched on again.
  void followMicRecovery(const Event& e) {
    // A rebuild for a new input route keeps the file by the clock just as well.
    const bool rebuildStarted =
        e.value("phase", "") == "rebuild_started" && e.value("route", "") == "capture";
    const bool repairBegins = e.value("healthEvent", "") == "source_health_fault" || rebuildStarted;
    if (repairBegins) noteDeferredTrim();
    if (repairBegins && (rebuildStarted || e.value("source", "") == "microphone") && !micEnabled_) {
      offEngineRecovering_ = true;
      outageRepaired_ = true;
      if (Session* session = openSession()) repairCoversShortfall(*session, nowMs());
    }
    if (e.value("phase", "") == "first_frame" && e.value("reason", "") == "capture_rebuilt") {
      offEngineRecovering_ = false;
      noteClaim();
    }
    // A rebuilt engine's first buffer may claim the timeline before its input changes again;
    // the engine is then given up without a first frame.
    if (e.value("phase", "") == "capture_bound" && e.value("route", "") == "capture" &&
        lastCaptureState_ != "active")
      noteClaim();
  }

  // A tap whose first samples came within 200 ms of a microphone stall (see
  // Session::systemHoles): its latency cut comes once the stall is noticed and filled.
  void followTapStart(const Event& e) {
    if (e.value("phase", "") == "first_frame" && e.value("route", "") == "render" &&
        outageSinceMs_ && nowMs() <= *outageSinceMs_ + 300)
      trimWaitsForOutageMs_ = outageSinceMs_;
  }
  // The stall of the outage under way was noticed: its write clock fills it, and a latency cut
  // that waited for the timeline to keep pace comes after that.
  void noteDeferredTrim() {
    Session* session = openSession();
    if (session == nullptr || !trimWaitsForOutageMs_ || trimWaitsForOutageMs_ != outageSinceMs_)
      return;
    session->systemHoles.emplace_back(nowMs(), nowMs() + 1'500);
    trimWaitsForOutageMs_.reset();
  }

  // A rebuilt microphone's first buffer takes the timeline back now (see Session::systemHoles);
  // the file's position of an instant is known to a few hundred ms only, and a claim comes up to
  // a buffer after the inputs deliver again.
  void noteClaim() {
    Session* session = openSession();
    if (session != nullptr && micEnabled_)
      session->systemHoles.emplace_back(nowMs() - std::min<uint64_t>(nowMs(), 500), nowMs() + 600);
  }
  // Inputs deliver again: a rebuilt engine that waited for them claims within a buffer.
  void noteClaimIfRecovering() {
    if (lastCaptureState_ != "active") noteClaim();
  }

  void followDone(uint64_t at, const Event& e) {
    // An outage under way ends the session's file early; the next session starts fresh.
    const bool outage = outageSinceMs_.has_value();
    endOutage(at);
    if (outage) beginOutage();
    recording_ = false;
    paused_ = false;
    pauseRequested_ = false;
    startPending_ = false;
    noteConditions();
    Session* session = openSession();
    if (session == nullptr) {
      // A start stopped before its first buffer keeps its file: a session with no wall clock.
      if (e.value("path", std::string()).empty()) return;
      sessions_.push_back({});
      session = &sessions_.back();
      session->startCommandMs = session->startMs = at;
      session->unanswered = true;
    }
    session->ended = true;
    session->endMs = at;
    if (session->pausedSinceMs) {
      session->pausedMs += at - *session->pausedSinceMs;
      session->pauses.emplace_back(*session->pausedSinceMs, at);
    }
    session->path = e.value("path", "");
    session->duration = e.value("duration", 0.0);
    session->reason = e.value("reason", "");
  }

  // ---- the checks at the end

  bool systemWanted() const {
    return systemEnabled_ && lastState_.value("requestedMode", "") == "meeting";
  }
  bool recordingAgain() const {
    return recording_ && !paused_ &&
           (!micEnabled_ || lastState_.value("captureState", "") == "active") &&
           (!systemWanted() || lastState_.value("systemAudioState", "") == "active");
  }

  void checkRecordingAgain(uint64_t clearedMs) {
    const auto within = std::to_string(kRecoveryBoundMs / 1000) + " s of the last fault at " +
                        std::to_string(clearedMs) + " ms";
    if (!recording_) {
      violation("not recording " + within);
      return;
    }
    if (micEnabled_ && lastState_.value("captureState", "") != "active")
      violation("microphone still \"" + lastState_.value("captureState", "") + "\" " + within);
    if (systemWanted() && lastState_.value("systemAudioState", "") != "active")
      violation("system audio still \"" + lastState_.value("systemAudioState", "") + "\" " +
                within);
    tailMustHold_.clear();
    if (micEnabled_) tailMustHold_.push_back(schedule_.mode == "external" ? "host" : "microphone");
    if (systemWanted()) tailMustHold_.push_back("system audio");
  }

  // Wall clock from the session's first "state" to its "done", without its pauses and the short
  // outages no repair covered.
  static double recordedSeconds(const Session& s) {
    uint64_t shortMs = 0;
    for (const auto& [when, ms] : s.shortfalls) shortMs += ms;
    return double(s.endMs - s.startMs - s.pausedMs - shortMs) / 1000;
  }

  void checkSessions() {
    size_t open = 0;
    for (const auto& s : sessions_) {
      if (!s.ended) {
        ++open;
        continue;
      }
      // The file begins with the first buffer, captured between the START and the "state"
      // that its arrival brought.
      const double wall = recordedSeconds(s);
      const double startup = double(s.startMs - s.startCommandMs) / 1000;
      const double slack = 0.2 + 0.1 * s.edges;
      if (!s.path.empty() && !s.unanswered &&
          (s.duration > wall + startup + slack || s.duration < wall - slack)) {
        std::ostringstream text;
        text << "session " << s.generation << " lasted " << wall << " s of wall clock (+" << startup
             << " s starting) but its file " << s.duration << " s (bound " << slack << " s)";
        violation(text.str());
      }
    }
    if (open != 0) violation("a session with no \"done\" after STOP");
  }

  void checkAnswers() {
    for (const auto& expectation : expectations_) {
      bool answered = false;
      for (const auto& seen : seen_) {
        if (seen.atMs < expectation.sentMs) continue;
        if (seen.atMs > expectation.sentMs + kAnswerWithinMs) break;
        if (expectation.answers(seen.event)) {
          answered = true;
          break;
        }
      }
      if (!answered)
        violation(expectation.command + " at " + std::to_string(expectation.sentMs) +
                  " ms was not answered");
    }
    // One "done" with a file per session; a STOP that found no session is answered with an
    // empty one.
    size_t dones = 0;
    for (const auto& seen : seen_) {
      if (seen.event["event"] == "done" && !seen.event.value("path", std::string()).empty())
        ++dones;
    }
    const auto withFile = std::count_if(sessions_.begin(), sessions_.end(),
                                        [](const Session& s) { return !s.path.empty(); });
    if (dones != static_cast<size_t>(withFile))
      violation(std::to_string(dones) + " \"done\" events with a file for " +
                std::to_string(withFile) + " sessions that kept one");
  }

  void checkStorms() {
    std::vector<uint64_t> times;
    for (const auto& seen : seen_) times.push_back(seen.atMs);
    size_t from = 0;
    for (size_t to = 0; to < times.size(); ++to) {
      while (times[to] - times[from] >= kStormWindowMs) ++from;
      if (to - from + 1 <= kStormLimit) continue;
      const uint64_t windowStart = times[to] >= kStormWindowMs ? times[to] - kStormWindowMs : 0;
      const bool caused = std::any_of(stepTimes_.begin(), stepTimes_.end(), [&](uint64_t step) {
        return step + kStormWindowMs >= windowStart && step <= times[to];
      });
      if (caused) continue;
      violation("event storm: " + std::to_string(to - from + 1) + " events in the 10 s before " +
                std::to_string(times[to]) + " ms");
      return;
    }
  }

  void checkFiles() {
    std::set<std::string> kept;
    for (const auto& s : sessions_) {
      if (s.path.empty()) continue;
      kept.insert(s.path);
      const testing::WavFile wav(s.path);
      if (!wav.error().empty()) {
        violation(std::filesystem::path(s.path).filename().string() + ": " + wav.error());
        continue;
      }
      const double seconds = double(wav.samples().size()) / kFileRate;
      if (std::abs(seconds - s.duration) > 1.0 / kFileRate)
        violation("\"done\" says " + std::to_string(s.duration) + " s, the file holds " +
                  std::to_string(seconds) + " s");
      if (&s == &sessions_.back()) checkTail(wav.samples());
      checkSignals(s, wav.samples());
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.path(), ignored)) {
      if (!kept.count(entry.path().string()))
        violation("stray file: " + entry.path().filename().string());
    }
  }

  // Every 100 ms a working source owed the file is in it, at its time: the file's position of a
  // wall-clock instant is the session time before it, paused time excluded, give or take the
  // edges before it (see the bounds above); the tone of the second the source played then must
  // be there. Half a second after each change of what is owed, and 0.3 s before the next, are not
  // checked: a change takes effect within a capture buffer or two.
  void checkSignals(const Session& session, std::span<const int16_t> samples) {
    if (session.unanswered) return;
    constexpr uint64_t kStepMs = 100;
    constexpr size_t kWindow = 1'600;
    // Measured in quarters: bridged milliseconds shift what follows by part of a cycle.
    constexpr size_t kWindowParts = 4;
    // The tones play at 0.3 and arrive at 0.15 or more in the mix; nothing else leaks more than
    // 0.01 into their frequencies.
    constexpr double kHeard = 0.05;
    std::map<std::string, std::pair<uint64_t, int>> missing;  // source: first ms, count
    // How much of the start-up the file holds before its first "state": what it holds beyond
    // the session's wall clock.
    const double startup = std::clamp(session.duration - recordedSeconds(session), 0.0,
                                      double(session.startMs - session.startCommandMs) / 1000);
    for (size_t c = 0; c < conditions_.size(); ++c) {
      const uint64_t from = std::max(conditions_[c].atMs + 500, session.startMs + 500);
      const uint64_t next = c + 1 < conditions_.size() ? conditions_[c + 1].atMs : session.endMs;
      const uint64_t to = std::min(next, session.endMs);
      if (to < from + 300 + kStepMs) continue;
      for (uint64_t t = from; t + kStepMs + 300 <= to; t += kStepMs) {
        uint64_t paused = 0;
        size_t edges = 0;
        bool inPause = false;
        for (const auto& [a, b] : session.pauses) {
          if (b <= t) paused += b - a;
          if (a <= t && t < b) inPause = true;
        }
        for (auto edge : session.edgeTimes) edges += edge <= t;
        // An outage shorter than the stall check is a stretch the file skips: the system audio
        // played meanwhile waited for microphone blocks, and what is left of it once they come
        // back is cut as latency within half a second of mixing.
        bool inShortfall = false;
        for (const auto& [when, ms] : session.shortfalls) {
          if (when <= t) paused += ms;
          if (t + kStepMs + 300 > when - ms && t < when + 1'000) inShortfall = true;
        }
        if (inPause) continue;
        const bool inSystemHole = std::any_of(
            session.systemHoles.begin(), session.systemHoles.end(),
            [t](const auto& hole) { return t + kStepMs > hole.first && t < hole.second; });
        const double baseTolerance = 0.15 + 0.1 * double(edges);
        if (baseTolerance > 0.45) continue;
        const double fileSeconds = double(t - session.startMs - paused) / 1000 + startup;
        const auto position = static_cast<size_t>(fileSeconds * kFileRate);
        if (position + kWindow > samples.size()) continue;
        for (const Signal* signal : {conditions_[c].input, conditions_[c].system}) {
          if (signal == nullptr) continue;
          if ((inShortfall || inSystemHole) && signal != conditions_[c].input) continue;
          // System audio waits in the mix gate's ring for the microphone's blocks, so it may sit
          // up to a few of its buffers away from the microphone's time.
          const bool isSystem = signal == &kSpeakersSignal || signal == &kHeadsetSignal;
          const double tolerance = baseTolerance + (isSystem ? 0.25 : 0.0);
          const auto lowSecond = static_cast<uint64_t>(std::max(0.0, double(t) / 1000 - tolerance));
          const auto highSecond = static_cast<uint64_t>(double(t + kStepMs) / 1000 + tolerance);
          double best = 0;
          for (uint64_t second = lowSecond; second <= highSecond; ++second) {
            // A window across a step holds part of each second's tone.
            best += testing::piecewiseToneAmplitude(samples, position, position + kWindow,
                                                    signal->at(second), kWindowParts);
          }
          if (best >= kHeard) continue;
          const std::string source = signal == &kSpeakersSignal || signal == &kHeadsetSignal
                                         ? "system audio"
                                         : "microphone";
          if (trace_) {
            std::fprintf(stderr, "missing %s at %llu (file %.3f s):", source.c_str(),
                         static_cast<unsigned long long>(t), fileSeconds);
            for (uint64_t second = lowSecond; second <= highSecond + 1; ++second) {
              std::fprintf(stderr, " %.0f Hz %.3f", signal->at(second),
                           testing::piecewiseToneAmplitude(samples, position, position + kWindow,
                                                           signal->at(second), kWindowParts));
            }
            std::fprintf(stderr, "\n");
          }
          auto& entry = missing[source];
          if (entry.second++ == 0) entry.first = t;
        }
      }
    }
    for (const auto& [source, entry] : missing) {
      violation("session " + std::to_string(session.generation) + ": the " + source + " is " +
                "missing from the file at " + std::to_string(entry.first) + " ms (and " +
                std::to_string(entry.second - 1) + " more 100 ms windows)");
    }
  }

  // The last two seconds of the file hold every source that must be recording again.
  void checkTail(std::span<const int16_t> samples) {
    constexpr size_t kTail = 32'000;
    constexpr size_t kWindow = 1'600;
    constexpr double kHeard = 0.05;  // as in checkSignals
    if (samples.size() < kTail) {
      violation("the last session's file is shorter than 2 s");
      return;
    }
    for (const auto& source : tailMustHold_) {
      const Signal& signal = source == "host"                                   ? kHostSignal
                             : source == "microphone"                           ? kMicSignal
                             : defaultOf(DefaultDeviceRole::output) == kHeadset ? kHeadsetSignal
                                                                                : kSpeakersSignal;
      size_t heard = 0, windows = 0;
      for (size_t from = samples.size() - kTail; from + kWindow <= samples.size();
           from += kWindow) {
        ++windows;
        if (signalAmplitude(samples, from, from + kWindow, signal) > kHeard) ++heard;
      }
      if (heard * 2 < windows)
        violation("the file's last 2 s do not hold the " + source + " (" + std::to_string(heard) +
                  " of " + std::to_string(windows) + " windows)");
    }
  }

  const Schedule schedule_;
  runtime::SimRuntime runtime_;
  const uint64_t startNanos_ = runtime_.monotonicNanos();
  std::shared_ptr<SimAudioWorld> world_ = SimAudioWorld::create(runtime_);
  testing::ScratchDirectory scratch_;
  recorder::RecorderProgram program_{runtime_, *this, *world_, [] { return std::string(); },
                                     [] {},    {}};

  std::vector<std::string> violations_;
  std::vector<Seen> seen_;
  std::vector<Session> sessions_;
  std::vector<Expectation> expectations_;
  std::vector<uint64_t> stepTimes_;
  std::vector<std::string> tailMustHold_;
  std::set<std::string> paths_;
  uint64_t eventCount_ = 0;
  int starts_ = 0;
  uint64_t lastStartMs_ = 0;
  double micRate_ = 48'000;

  // The host's view of the session, from the events.
  bool recording_ = false;
  bool paused_ = false;
  bool startPending_ = false;    // a START sent and not yet answered
  bool pauseRequested_ = false;  // the last of PAUSE and RESUME sent was a PAUSE
  // An outage whose notice brings a latency cut (see Session::systemHoles).
  std::optional<uint64_t> trimWaitsForOutageMs_;
  bool micEnabled_ = true;
  bool systemEnabled_ = false;
  uint64_t epoch_ = 0;
  std::string lastCaptureState_ = "active";
  Event lastState_;
  uint64_t hostSilentUntilMs_ = 0;

  // The world as the steps left it, for what each source owes the file.
  // The microphone's outage under way (a stalled device or a silent host): since when, and
  // whether the recorder started a repair during it.
  std::optional<uint64_t> outageSinceMs_;
  bool outageRepaired_ = false;
  bool offEngineRecovering_ = false;         // see followMicRecovery
  uint64_t firstBufferDueMs_ = 0;            // see repairCoversShortfall
  uint64_t buffersAtOutageEnd_ = 0;          // likewise
  std::set<audio::DeviceId> stalledInputs_;  // inputs that deliver nothing
  std::set<audio::DeviceId> silentInputs_;   // inputs that deliver zeros
  bool tapDelivering_ = true;
  bool tapSilent_ = false;
  bool tapEmpty_ = false;
  std::vector<Conditions> conditions_;
  // CORVENA_SOAK_TRACE set: every event but the level meter's goes to stderr with its time.
  const bool trace_ = std::getenv("CORVENA_SOAK_TRACE") != nullptr;
};

}  // namespace

Outcome runSchedule(const Schedule& schedule) {
  Run run(schedule);
  return run.run();
}

}  // namespace corvena::soak
