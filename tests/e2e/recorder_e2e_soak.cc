// The fault soak on a real sound server: the recorder as a process, on a private server (the
// PulseAudio daemon, or PipeWire's pulse server with CORVENA_TEST_SOUND_SERVER=pipewire), put
// through a random schedule of real faults while each device plays a tone of its own, and judged
// by the simulated soak's contract with bounds wide enough for a real server on a busy machine.
//
//   recorder_e2e_soak --seed S [--schedules N] [--seconds L] [--trace]
//
// Each schedule starts a fresh server and recorder, records one session of about L seconds (a
// random mode) through two tracks of steps, the server's and the host's, clears every fault,
// waits for every enabled source to be heard again, and stops. The exit status is 1 when a
// schedule failed; a failure prints its seed and steps (a run on a real server is not exactly
// repeatable, so there is no shrinking: replay the seed a few times).
//
// Server faults: the microphone's or the speakers' module unloaded and loaded back, the default
// output or input switched to another device, a device suspended (its links cut on PipeWire),
// the server stopped (SIGSTOP) for up to 5 s, the server killed and restarted, a new player
// stream on the default output. Host steps: PAUSE/RESUME, MIC_OFF/MIC_ON, SYSAUDIO_OFF/
// SYSAUDIO_ON, MIC_REPAIR, SYSAUDIO_REPAIR, and STOP then START again.
//
// Bounds (wall clock of this process; wide, the machine may be loaded):
// - Every output line is one JSON object with a known event name and its keys.
// - Answers: START brings "state" recording (or "error"), STOP its "done", PAUSE/RESUME and the
//   toggles the "state" that shows them, each within 20 s; one "done" per session.
// - Duration: a session recorded over W seconds of wall clock (its first "state" to its "done",
//   paused time excluded) has a file of W within 1 s + 0.3 s per edge + 2 % of W; an edge is a
//   pause, resume, source toggle, or the start or end of a server fault (each may cost a buffer
//   or a server's settling moment).
// - Recovery: after the last fault clears, each enabled source's tone is in the file's latest
//   second within 90 s (the repair budget may hold a third repair for 60 s; a rebuild cycle and
//   the server's own settling take the rest).
// - No event storm: outside the 15 s after any step, no 10 s window holds more than 40 events
//   (the level meter excluded).
// - No file in the sessions' folder but the recordings asked for.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/pulse_server.h"
#include "tests/process/child_process.h"
#include "tests/support/recording_checks.h"

namespace corvena::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kAnswerWithinSeconds = 20;
constexpr double kRecoveryBoundSeconds = 90;
constexpr double kStormWindowSeconds = 10;
constexpr double kStormQuietAfterStepSeconds = 15;
constexpr size_t kStormLimit = 40;
constexpr double kHeard = 0.05;  // a tone played at 0.3, in the file at least this loud

// Each device's tone, so the file tells which one it holds.
struct Device {
  const char* sink;     // where its player plays
  const char* heardAs;  // what the recorder captures it from
  double hz;
};
constexpr Device kMic{"micfeed", "mic", 440};
constexpr Device kSecondMic{"micfeed2", "mic2", 700};
constexpr Device kSpeakers{"speakers", "speakers", 1'500};
constexpr Device kHeadset{"headset", "headset", 2'500};
constexpr const Device* kDevices[] = {&kMic, &kSecondMic, &kSpeakers, &kHeadset};

// ---- schedules

struct Step {
  double at;         // seconds after START
  std::string kind;  // what happens
  double hold = 0;   // how long a fault or toggle lasts before it is undone
};

struct Schedule {
  uint64_t seed = 0;
  std::string mode;
  double seconds = 0;
  std::vector<Step> steps;  // in time order
};

const std::vector<std::string> kServerFaults = {"mic_unload",     "sink_unload",    "sink_switch",
                                                "source_switch",  "mic_suspend",    "sink_suspend",
                                                "server_stopped", "server_restart", "new_player"};
const std::vector<std::string> kHostSteps = {"pause",      "mic_off",    "sys_off",
                                             "mic_repair", "sys_repair", "restart"};

Schedule makeSchedule(uint64_t seed, double seconds) {
  std::mt19937_64 random(seed);
  const auto uniform = [&](double from, double to) {
    return std::uniform_real_distribution<double>(from, to)(random);
  };
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  Schedule schedule;
  schedule.seed = seed;
  schedule.seconds = seconds;
  schedule.mode = uniform(0, 1) < 0.7 ? "meeting" : "mic";
  // The server's faults follow one another; the host's steps run beside them.
  for (double at = uniform(2, 5); at < seconds - 3;) {
    Step step{at, pick(kServerFaults)};
    step.hold = step.kind == "server_stopped" ? uniform(0.5, 5) : uniform(1, 7);
    if (step.kind == "server_restart") step.hold = 0;
    schedule.steps.push_back(step);
    at += step.hold + uniform(1, 6);
  }
  for (double at = uniform(3, 8); at < seconds - 3;) {
    Step step{at, pick(kHostSteps)};
    if (step.kind == "sys_off" && schedule.mode != "meeting") continue;
    step.hold = step.kind == "pause" || step.kind.ends_with("_off") ? uniform(1, 6) : 0;
    schedule.steps.push_back(step);
    at += step.hold + uniform(2, 9);
  }
  std::sort(schedule.steps.begin(), schedule.steps.end(),
            [](const Step& a, const Step& b) { return a.at < b.at; });
  return schedule;
}

std::string describe(const Schedule& schedule) {
  std::string text = "mode " + schedule.mode + ", " + std::to_string(int(schedule.seconds)) + " s:";
  char step[96];
  for (const auto& s : schedule.steps) {
    std::snprintf(step, sizeof step, " %.1f %s", s.at, s.kind.c_str());
    text += step;
    if (s.hold > 0) {
      std::snprintf(step, sizeof step, " (%.1f s)", s.hold);
      text += step;
    }
  }
  return text;
}

// ---- the world: the server, its extra devices and a player for each device

class World {
 public:
  explicit World(PulseServer& server) : server_(server) {}

  bool setUp() {
    for (const Device* device : kDevices) writeTone(*device);
    return loadExtraDevices() && ensurePlaying();
  }

  // The devices beyond the server's own: a second output, and a second input hearing a sink of
  // its own.
  bool loadExtraDevices() {
    bool ok = true;
    if (server_.moduleWith("sink_name=headset") < 0)
      ok &= server_.loadModule("module-null-sink", "sink_name=headset rate=44100 channels=2") >= 0;
    if (server_.moduleWith("sink_name=micfeed2") < 0)
      ok &= server_.loadModule("module-null-sink", "sink_name=micfeed2 rate=48000") >= 0;
    if (server_.moduleWith("source_name=mic2") < 0) {
      ok &= server_.loadModule("module-remap-source", "master=micfeed2.monitor source_name=mic2") >=
            0;
    }
    return ok;
  }

  // Every device plays its tone; a player whose sink or server went away is started again.
  bool ensurePlaying() {
    for (const Device* device : kDevices) {
      auto& player = players_[device->sink];
      if (player && player->running()) continue;
      player = std::make_unique<BackgroundProgram>(
          std::vector<std::string>{"paplay", std::string("--device=") + device->sink,
                                   "--latency-msec=20", "--raw", "--format=s16le", "--rate=48000",
                                   "--channels=1", tonePath(*device)},
          server_.environment());
    }
    return true;
  }

  void newPlayer(double seconds) {
    bursts_.push_back(std::make_unique<BackgroundProgram>(
        std::vector<std::string>{"paplay", "--raw", "--format=s16le", "--rate=48000",
                                 "--channels=1", burstPath(seconds)},
        server_.environment()));
  }

  bool unloadMic() { return server_.unloadModule(server_.moduleWith("source_name=mic")); }
  bool unloadSpeakers() { return server_.unloadModule(server_.moduleWith("sink_name=speakers")); }

  // Everything back as the server started: its devices loaded, the defaults its own, nothing
  // suspended, every player playing.
  bool restore() {
    if (server_.pid() > 0) ::kill(server_.pid(), SIGCONT);
    bool ok = true;
    if (server_.moduleWith("sink_name=speakers") < 0)
      ok &= server_.loadModule("module-null-sink", "sink_name=speakers rate=48000") >= 0;
    if (server_.moduleWith("source_name=mic") < 0)
      ok &=
          server_.loadModule("module-remap-source", "master=micfeed.monitor source_name=mic") >= 0;
    ok &= loadExtraDevices();
    for (const auto& [kind, device] : suspended_)
      ok &= kind == "source" ? server_.suspendSource(device, false)
                             : server_.suspendSink(device, false);
    suspended_.clear();
    ok &= server_.makeDefault("sink", "speakers");
    ok &= server_.makeDefault("source", "mic");
    // A server moves the streams of a sink that went away, and may move them again when the
    // default changes; new players are where they were asked to be.
    players_.clear();
    return ensurePlaying() && ok;
  }

  bool suspend(const std::string& kind, const std::string& device) {
    suspended_.emplace_back(kind, device);
    return kind == "source" ? server_.suspendSource(device, true)
                            : server_.suspendSink(device, true);
  }

  bool restart() {
    players_.clear();
    bursts_.clear();
    suspended_.clear();
    return server_.restart() && restore();
  }

 private:
  std::string tonePath(const Device& device) const {
    return server_.directory() + "/" + device.sink + ".raw";
  }
  std::string burstPath(double seconds) const {
    const std::string path =
        server_.directory() + "/burst-" + std::to_string(bursts_.size()) + ".raw";
    writeSine(path, kSpeakers.hz, seconds);
    return path;
  }
  // A tone long enough for any session and its recovery (s16, so a few megabytes a minute).
  void writeTone(const Device& device) const { writeSine(tonePath(device), device.hz, 600); }
  static void writeSine(const std::string& path, double hz, double seconds) {
    std::vector<int16_t> second(48'000);
    for (size_t i = 0; i < second.size(); ++i)
      second[i] =
          static_cast<int16_t>(std::lround(32'767 * 0.3 * std::sin(2 * M_PI * hz * i / 48'000)));
    std::ofstream out(path, std::ios::binary);
    for (int s = 0; s < int(std::ceil(seconds)); ++s)
      out.write(reinterpret_cast<const char*>(second.data()), second.size() * 2);
  }

  PulseServer& server_;
  std::map<std::string, std::unique_ptr<BackgroundProgram>> players_;
  std::vector<std::unique_ptr<BackgroundProgram>> bursts_;
  std::vector<std::pair<std::string, std::string>> suspended_;
};

// ---- one schedule, run and judged

struct Session {
  double startAt = 0;  // its first "state"
  double endAt = 0;
  double paused = 0;
  std::optional<double> pausedSince;
  int edges = 0;
  std::string path;
  std::optional<double> duration;  // from "done"
};

struct Expectation {
  double sentAt;
  std::string command;
  std::function<bool(const json&)> answers;
};

class Run {
 public:
  Run(const Schedule& schedule, bool trace) : schedule_(schedule), trace_(trace) {}

  std::vector<std::string> run() {
    PulseServer server;
    if (!server.ok()) return {"the sound server did not start: " + server.error()};
    server.exportEnvironment();
    World world(server);
    if (!world.setUp()) return {"the extra devices did not load"};
    world_ = &world;
    server_ = &server;
    std::this_thread::sleep_for(1s);  // the players' first blocks have reached the devices
    recorder_.emplace(CORVENA_RECORDER_PATH);
    origin_ = Clock::now();
    pumpUntil([&](const json& e) { return e["event"] == "ready"; }, 20);
    startSession();
    scheduleOrigin_ = now();
    runSteps();
    const double cleared = now();
    if (!world.restore()) violation("the world could not be restored after the schedule");
    noteEdge();
    // A host whose last START failed starts again once the devices are back.
    if (openSession() == nullptr) startSession();
    if (paused_) send("RESUME");
    if (!micEnabled_) send("MIC_ON");
    if (schedule_.mode == "meeting" && !systemEnabled_) send("SYSAUDIO_ON");
    awaitRecovery(cleared);
    stopSession();
    send("QUIT");
    pumpFor(2);
    checkAnswers();
    checkSessions();
    checkStorms();
    checkFolder();
    return violations_;
  }

 private:
  double now() const { return std::chrono::duration<double>(Clock::now() - origin_).count(); }

  void violation(std::string text) {
    if (violations_.size() < 12) violations_.push_back(std::move(text));
  }

  // ---- the recorder's side

  void send(const std::string& command) {
    if (trace_) std::fprintf(stderr, "%8.2f > %s\n", now(), command.c_str());
    recorder_->write(command + "\n");
  }

  void expect(const std::string& command, std::function<bool(const json&)> answers) {
    expectations_.push_back({now(), command, std::move(answers)});
  }

  // Reads events until `until` (seconds since the run began) or until one matches.
  std::optional<json> pumpUntil(const std::function<bool(const json&)>& wanted, double until) {
    while (now() < until && !recorder_->outputEnded()) {
      const auto left = std::chrono::milliseconds(static_cast<long>((until - now()) * 1000) + 1);
      const auto line = recorder_->readLine(std::min<std::chrono::milliseconds>(left, 200ms));
      if (!line) continue;
      const json event = follow(*line);
      if (wanted && wanted(event)) return event;
    }
    return std::nullopt;
  }
  void pumpFor(double seconds) { pumpUntil(nullptr, now() + seconds); }

  json follow(const std::string& line) {
    for (auto& found : eventLineViolations(line)) violation(std::move(found));
    json event = json::parse(line, nullptr, false);
    if (!event.is_object() || !event.contains("event")) return json::object({{"event", ""}});
    const std::string name = event.value("event", "");
    if (name == "audioLevel") return event;
    if (trace_) std::fprintf(stderr, "%8.2f %s\n", now(), line.c_str());
    seen_.push_back({now(), event});
    if (name == "state") followState(event);
    if (name == "done") followDone(event);
    if (name == "error" && startAwaited_) {
      // A start that failed (no microphone to start, say) answers so and opens no session.
      startAwaited_ = false;
      ++failedStarts_;
    }
    return event;
  }

  Session* openSession() {
    return !sessions_.empty() && sessions_.back().endAt == 0 ? &sessions_.back() : nullptr;
  }

  void followState(const json& e) {
    if (e.value("recording", false) != true) return;
    Session* session = openSession();
    if (session == nullptr) {
      session = &sessions_.emplace_back();
      session->startAt = now();
      session->path = pendingPath_;
      startAwaited_ = false;
    }
    const bool paused = e.value("paused", false);
    if (paused && !session->pausedSince) {
      session->pausedSince = now();
      ++session->edges;
    } else if (!paused && session->pausedSince) {
      session->paused += now() - *session->pausedSince;
      session->pausedSince.reset();
      ++session->edges;
    }
    const bool micEnabled = e.value("microphoneRecordingEnabled", true);
    const bool systemEnabled = e.value("systemAudioRecordingEnabled", false);
    if (micEnabled != micEnabled_ || systemEnabled != systemEnabled_) ++session->edges;
    micEnabled_ = micEnabled;
    systemEnabled_ = systemEnabled;
    paused_ = paused;
  }

  void followDone(const json& e) {
    Session* session = openSession();
    if (session == nullptr) {
      if (e.value("path", "").empty()) return;  // a STOP that found no session
      violation("a \"done\" without a session: " + e.dump());
      return;
    }
    if (session->pausedSince) session->paused += now() - *session->pausedSince;
    session->endAt = now();
    session->duration = e.value("duration", 0.0);
    if (e.value("path", "") != session->path)
      violation("\"done\" names " + e.value("path", "") + ", the session recorded " +
                session->path);
  }

  void noteEdge() {
    if (Session* session = openSession()) ++session->edges;
  }

  // ---- the host's side

  void startSession() {
    pendingPath_ = folder() + "/session " + std::to_string(++starts_) + ".wav";
    startAwaited_ = true;
    send("START " + schedule_.mode + " " + pendingPath_);
    expect("START", [](const json& e) {
      return (e["event"] == "state" && e["recording"] == true) || e["event"] == "error";
    });
    pumpUntil([](const json& e) { return e["event"] == "state" || e["event"] == "error"; },
              now() + kAnswerWithinSeconds);
  }

  void stopSession() {
    send("STOP");
    expect("STOP", [](const json& e) { return e["event"] == "done"; });
    pumpUntil([](const json& e) { return e["event"] == "done"; }, now() + kAnswerWithinSeconds);
  }

  struct Undo {
    double at;
    std::function<void()> run;
  };

  void runSteps() {
    std::vector<Undo> undos;
    const auto runUndosUntil = [&](double at) {
      while (true) {
        auto first = std::min_element(undos.begin(), undos.end(),
                                      [](const Undo& a, const Undo& b) { return a.at < b.at; });
        if (first == undos.end() || first->at > at) return;
        pumpUntil(nullptr, scheduleOrigin_ + first->at);
        auto undo = std::move(first->run);
        undos.erase(first);
        undo();
        stepTimes_.push_back(now());
      }
    };
    for (const auto& step : schedule_.steps) {
      runUndosUntil(step.at);
      pumpUntil(nullptr, scheduleOrigin_ + step.at);
      if (trace_) std::fprintf(stderr, "%8.2f STEP %s\n", now(), step.kind.c_str());
      stepTimes_.push_back(now());
      if (auto undo = apply(step)) undos.push_back({step.at + step.hold, std::move(undo)});
    }
    runUndosUntil(schedule_.seconds + 60);
    pumpUntil(nullptr, scheduleOrigin_ + schedule_.seconds);
  }

  std::function<void()> restoreLater() {
    return [this] {
      if (!world_->restore()) violation("the world could not be restored");
      noteEdge();
    };
  }

  // Applies a step; what undoes it after its hold, if anything.
  std::function<void()> apply(const Step& step) {
    World& w = *world_;
    const std::string& k = step.kind;
    const auto check = [&](bool ok) {
      if (!ok) violation("the fixture could not apply " + k + " at " + std::to_string(step.at));
    };
    if (k == "mic_unload") {
      check(w.unloadMic());
      noteEdge();
      return restoreLater();
    }
    if (k == "sink_unload") {
      check(w.unloadSpeakers());
      noteEdge();
      return restoreLater();
    }
    if (k == "sink_switch" || k == "source_switch") {
      const bool sink = k == "sink_switch";
      check(server_->makeDefault(sink ? "sink" : "source", sink ? "headset" : "mic2"));
      noteEdge();
      return restoreLater();
    }
    if (k == "mic_suspend" || k == "sink_suspend") {
      const bool source = k == "mic_suspend";
      // PipeWire stalls a device by cutting its links to its readers: with none (a sink whose
      // monitor nobody records yet) there is nothing to stall.
      const bool suspended = w.suspend(source ? "source" : "sink", source ? "mic" : "speakers");
      if (server_->kind() == SoundServer::pulseaudio) check(suspended);
      noteEdge();
      return restoreLater();
    }
    if (k == "server_stopped") {
      if (server_->pid() > 0) ::kill(server_->pid(), SIGSTOP);
      noteEdge();
      return [this] {
        if (server_->pid() > 0) ::kill(server_->pid(), SIGCONT);
        noteEdge();
      };
    }
    if (k == "server_restart") {
      check(w.restart());
      noteEdge();
      return {};
    }
    if (k == "new_player") {
      w.newPlayer(step.hold);
      return {};
    }
    return applyHostStep(step);
  }

  std::function<void()> applyHostStep(const Step& step) {
    const std::string& k = step.kind;
    if (k == "pause") {
      command(
          "PAUSE", [](const json& e) { return e["event"] == "state" && e["paused"] == true; },
          !paused_);
      return [this] {
        command(
            "RESUME", [](const json& e) { return e["event"] == "state" && e["paused"] == false; },
            paused_);
      };
    }
    if (k == "mic_off" || k == "sys_off") {
      const bool mic = k == "mic_off";
      const std::string key = mic ? "microphoneRecordingEnabled" : "systemAudioRecordingEnabled";
      // The last source on cannot be switched off.
      const bool otherOn = mic ? systemEnabled_ : micEnabled_;
      const bool on = mic ? micEnabled_ : systemEnabled_;
      command(
          mic ? "MIC_OFF" : "SYSAUDIO_OFF",
          [key](const json& e) { return e["event"] == "state" && e[key] == false; }, on && otherOn);
      return [this, mic, key] {
        const bool on = mic ? micEnabled_ : systemEnabled_;
        command(
            mic ? "MIC_ON" : "SYSAUDIO_ON",
            [key](const json& e) { return e["event"] == "state" && e[key] == true; }, !on);
      };
    }
    if (k == "mic_repair") send("MIC_REPAIR");
    if (k == "sys_repair") send("SYSAUDIO_REPAIR");
    if (k == "restart") {
      stopSession();
      startSession();
    }
    return {};
  }

  void command(const std::string& text, std::function<bool(const json&)> answers, bool answered) {
    send(text);
    if (answered && openSession() != nullptr) expect(text, std::move(answers));
  }

  // Waits until each enabled source's tone is in the file's latest second.
  void awaitRecovery(double cleared) {
    std::string missing;
    while (now() < cleared + kRecoveryBoundSeconds) {
      pumpFor(1);
      missing = missingTones();
      if (missing.empty()) return;
    }
    violation("90 s after the last fault cleared, " + missing + " not in the file");
    if (trace_) {
      for (const char* what : {"sinks", "sources", "sink-inputs", "source-outputs", "modules"})
        std::fprintf(stderr, "%s:\n%s", what,
                     server_->pactl({"list", "short", what}).output.c_str());
    }
  }

  std::string missingTones() {
    const Session* session = openSession();
    if (session == nullptr) return "no session";
    std::ifstream file(session->path, std::ios::binary | std::ios::ate);
    const auto size = static_cast<int64_t>(file.tellg());
    constexpr int64_t kSecondBytes = 32'000;
    if (size < 44 + kSecondBytes) return "the recording (shorter than a second)";
    file.seekg(44 + ((size - 44 - kSecondBytes) / 2) * 2);
    std::vector<int16_t> samples(kSecondBytes / 2);
    file.read(reinterpret_cast<char*>(samples.data()), kSecondBytes);
    const auto heard = [&](const Device& device) {
      return toneAmplitude(samples, 0, samples.size(), device.hz) >= kHeard;
    };
    std::string missing;
    if (micEnabled_ && !heard(kMic)) missing += "the microphone's tone";
    if (schedule_.mode == "meeting" && systemEnabled_ && !heard(kSpeakers))
      missing += std::string(missing.empty() ? "" : " and ") + "the speakers' tone";
    return missing;
  }

  // ---- the checks after the run

  void checkAnswers() {
    for (const auto& expected : expectations_) {
      bool answered = false;
      for (const auto& [at, event] : seen_) {
        if (at >= expected.sentAt && at <= expected.sentAt + kAnswerWithinSeconds &&
            expected.answers(event)) {
          answered = true;
          break;
        }
      }
      if (!answered) {
        char text[96];
        std::snprintf(text, sizeof text, "%s at %.1f s of the schedule was not answered",
                      expected.command.c_str(), expected.sentAt - scheduleOrigin_);
        violation(text);
      }
    }
  }

  void checkSessions() {
    if (sessions_.size() != size_t(starts_ - failedStarts_))
      violation(std::to_string(starts_) + " STARTs (" + std::to_string(failedStarts_) +
                " failed), " + std::to_string(sessions_.size()) + " sessions");
    for (size_t i = 0; i < sessions_.size(); ++i) {
      const Session& s = sessions_[i];
      const std::string name = "session " + std::to_string(i + 1);
      if (!s.duration) {
        violation(name + " was never done");
        continue;
      }
      const WavFile wav(s.path);
      if (!wav.error().empty()) {
        violation(name + ": " + wav.error());
        continue;
      }
      if (std::abs(wav.seconds() - *s.duration) > 1.0 / WavFile::kRate)
        violation(name + ": \"done\" says " + std::to_string(*s.duration) + " s, the file holds " +
                  std::to_string(wav.seconds()));
      const double wall = s.endAt - s.startAt - s.paused;
      const double bound = 1.0 + 0.3 * s.edges + 0.02 * wall;
      if (trace_)
        std::fprintf(stderr, "%s: file %.2f s, wall clock %.2f s, %d edges\n", name.c_str(),
                     wav.seconds(), wall, s.edges);
      if (std::abs(wav.seconds() - wall) > bound) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "%s lasted %.2f s of wall clock but its file %.2f s (bound %.2f s)",
                      name.c_str(), wall, wav.seconds(), bound);
        violation(text);
      }
    }
  }

  void checkStorms() {
    std::vector<double> times;
    for (const auto& [at, event] : seen_) {
      const bool nearStep = std::any_of(stepTimes_.begin(), stepTimes_.end(), [at = at](double s) {
        return at >= s && at < s + kStormQuietAfterStepSeconds;
      });
      if (!nearStep) times.push_back(at);
    }
    size_t from = 0;
    for (size_t to = 0; to < times.size(); ++to) {
      while (times[to] - times[from] >= kStormWindowSeconds) ++from;
      if (to - from + 1 > kStormLimit) {
        violation("more than 40 events in the 10 s up to " + std::to_string(times[to]) + " s");
        return;
      }
    }
  }

  void checkFolder() {
    std::set<std::string> kept;
    for (const auto& s : sessions_) kept.insert(s.path);
    kept.insert(pendingPath_);
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder(), ignored)) {
      if (!kept.count(entry.path().string()))
        violation("stray file: " + entry.path().filename().string());
    }
  }

  std::string folder() {
    const std::string path = server_->directory() + "/sessions";
    std::filesystem::create_directories(path);
    return path;
  }

  const Schedule& schedule_;
  const bool trace_;
  PulseServer* server_ = nullptr;
  World* world_ = nullptr;
  std::optional<ChildProcess> recorder_;
  Clock::time_point origin_;
  double scheduleOrigin_ = 0;  // when the first session answered: the steps count from there
  int starts_ = 0;
  std::string pendingPath_;
  bool startAwaited_ = false;  // a START sent and not yet answered
  int failedStarts_ = 0;
  std::vector<Session> sessions_;
  std::vector<std::pair<double, json>> seen_;
  std::vector<double> stepTimes_;
  std::vector<Expectation> expectations_;
  std::vector<std::string> violations_;
  bool micEnabled_ = true, systemEnabled_ = false, paused_ = false;
};

int usage() {
  std::cerr << "usage: recorder_e2e_soak --seed S [--schedules N] [--seconds L] [--trace]\n";
  return 2;
}

}  // namespace
}  // namespace corvena::testing

int main(int argc, char** argv) {
  using namespace corvena::testing;
  uint64_t seed = 1, schedules = 1;
  double seconds = 45;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--trace") {
      trace = true;
      continue;
    }
    const char* v = value();
    if (v == nullptr) return usage();
    if (arg == "--seed")
      seed = std::strtoull(v, nullptr, 10);
    else if (arg == "--schedules")
      schedules = std::strtoull(v, nullptr, 10);
    else if (arg == "--seconds")
      seconds = std::strtod(v, nullptr);
    else
      return usage();
  }
  if (!PulseServer::installed()) {
    std::cerr << "e2e soak: " << PulseServer::name(PulseServer::chosen())
              << " is not installed; nothing run\n";
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  uint64_t failed = 0;
  const auto began = Clock::now();
  for (uint64_t s = seed; s < seed + schedules; ++s) {
    const Schedule schedule = makeSchedule(s, seconds);
    const auto violations = Run(schedule, trace).run();
    if (violations.empty()) continue;
    ++failed;
    std::cout << "FAIL seed " << s << " (" << describe(schedule) << ")\n";
    for (const auto& v : violations) std::cout << "  " << v << "\n";
  }
  std::cerr << "e2e soak on " << PulseServer::name(PulseServer::chosen()) << ": " << schedules
            << " schedules from seed " << seed << ", " << failed << " failed, in "
            << std::chrono::duration<double>(Clock::now() - began).count() << " s\n";
  return failed == 0 ? 0 : 1;
}
