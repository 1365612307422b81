#include "tests/sim/soak/fault_schedule.h"

#include <algorithm>
#include <random>
#include <sstream>

namespace corvena::soak {
namespace {

struct KindInfo {
  const char* name;
  const char* modes;  // the session modes it is drawn for: m(ic), M(eeting), e(xternal)
  int weight;
};

// Faults come with the step that clears them, so a schedule holds both halves in random order;
// whatever is still set at the end is cleared by the run itself.
constexpr KindInfo kStepKinds[] = {
    // The built-in microphone and the default input.
    {"mic_remove", "mM", 3},
    {"mic_restore", "mM", 3},
    {"mic_stall", "mM", 3},
    {"mic_resume", "mM", 3},
    {"mic_zeros", "mM", 2},
    {"mic_signal", "mM", 2},
    {"input_switch", "mM", 2},  // arg: the device that becomes the default input
    {"mic_format", "mM", 2},    // arg: the sample rate the microphone now delivers
    // The default output and the system tap.
    {"output_switch", "M", 2},  // arg: the device that becomes the default output
    {"tap_fail", "M", 2},       // arg: stage * 10 + number of builds that fail
    {"tap_stall", "M", 2},
    {"tap_resume", "M", 2},
    {"tap_silent", "M", 1},
    {"tap_signal", "M", 1},
    {"tap_empty", "M", 1},
    {"tap_filled", "M", 1},
    {"output_vanish", "M", 1},
    {"output_restore", "M", 1},
    {"tap_format_change", "M", 1},
    // The volume of the recording.
    {"disk_low", "mMe", 1},
    {"disk_clear", "mMe", 1},
    // The host-supplied microphone.
    {"host_gap", "e", 4},  // arg: milliseconds the host sends nothing
    {"stale_epoch", "e", 2},
    // Commands.
    {"mic_off", "mMe", 2},
    {"mic_on", "mMe", 2},
    {"sys_off", "M", 1},
    {"sys_on", "mM", 1},
    {"pause", "mMe", 2},
    {"resume", "mMe", 2},
    {"switch", "me", 1},
    {"mic_repair", "mMe", 2},
    {"sys_repair", "M", 1},
    {"health_scope", "mMe", 1},
    {"restart", "mMe", 1},
    {"detect", "mM", 1},
};

constexpr int kStages = 8;

const KindInfo* kindInfo(const std::string& name) {
  for (const auto& info : kStepKinds) {
    if (name == info.name) return &info;
  }
  return nullptr;
}

char modeLetter(const std::string& mode) {
  return mode == "meeting" ? 'M' : mode == "external" ? 'e' : 'm';
}

int64_t argumentFor(const std::string& kind, std::mt19937_64& random) {
  if (kind == "input_switch") return random() % 2 == 0 ? 2 : 1;
  if (kind == "output_switch") return random() % 2 == 0 ? 4 : 3;
  if (kind == "mic_format") {
    constexpr int64_t kRates[] = {16'000, 44'100, 48'000, 96'000};
    return kRates[random() % 4];
  }
  if (kind == "tap_fail") return static_cast<int64_t>(random() % kStages) * 10 + 1 + random() % 4;
  if (kind == "host_gap") {
    // Mostly short hiccups, sometimes long enough for the stall check.
    return random() % 3 == 0 ? 3'000 + random() % 6'000 : 100 + random() % 1'500;
  }
  return 0;
}

}  // namespace

Schedule generateSchedule(uint64_t seed, double maxMinutes) {
  std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + 1);
  Schedule schedule;
  schedule.seed = seed;
  constexpr const char* kModes[] = {"mic", "meeting", "meeting", "external"};
  schedule.mode = kModes[random() % 4];
  const auto maxMs = static_cast<uint64_t>(std::max(0.25, maxMinutes) * 60'000);
  schedule.lengthMs = 10'000 + random() % std::max<uint64_t>(1, maxMs - 10'000 + 1);
  if (schedule.lengthMs > maxMs) schedule.lengthMs = maxMs;

  std::vector<const KindInfo*> kinds;
  int totalWeight = 0;
  for (const auto& info : kStepKinds) {
    if (std::string(info.modes).find(modeLetter(schedule.mode)) == std::string::npos) continue;
    kinds.push_back(&info);
    totalWeight += info.weight;
  }
  // About one step every 4 s, at least three; none in the first second, so the session starts.
  const uint64_t count = 3 + random() % (1 + schedule.lengthMs / 2'000);
  for (uint64_t i = 0; i < count; ++i) {
    int pick = static_cast<int>(random() % totalWeight);
    const KindInfo* chosen = kinds.front();
    for (const auto* info : kinds) {
      if (pick < info->weight) {
        chosen = info;
        break;
      }
      pick -= info->weight;
    }
    Step step;
    step.kind = chosen->name;
    step.atMs = 1'000 + random() % (schedule.lengthMs - 1'000);
    step.arg = argumentFor(step.kind, random);
    schedule.steps.push_back(step);
  }
  std::stable_sort(schedule.steps.begin(), schedule.steps.end(),
                   [](const Step& a, const Step& b) { return a.atMs < b.atMs; });
  return schedule;
}

std::string scheduleText(const Schedule& schedule) {
  std::ostringstream out;
  out << "mode " << schedule.mode << " length " << schedule.lengthMs << " seed " << schedule.seed
      << "\n";
  for (const auto& step : schedule.steps) {
    out << step.atMs << " " << step.kind;
    if (step.arg != 0) out << " " << step.arg;
    out << "\n";
  }
  return out.str();
}

std::optional<Schedule> parseSchedule(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  Schedule schedule;
  bool headerSeen = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    if (!headerSeen) {
      std::string modeWord, lengthWord, seedWord;
      if (!(words >> modeWord >> schedule.mode >> lengthWord >> schedule.lengthMs >> seedWord >>
            schedule.seed) ||
          modeWord != "mode" || lengthWord != "length" || seedWord != "seed") {
        return std::nullopt;
      }
      if (schedule.mode != "mic" && schedule.mode != "meeting" && schedule.mode != "external")
        return std::nullopt;
      headerSeen = true;
      continue;
    }
    Step step;
    if (!(words >> step.atMs >> step.kind) || kindInfo(step.kind) == nullptr) return std::nullopt;
    words >> step.arg;
    if (!schedule.steps.empty() && step.atMs < schedule.steps.back().atMs) return std::nullopt;
    schedule.steps.push_back(step);
  }
  if (!headerSeen) return std::nullopt;
  return schedule;
}

Schedule shrinkSchedule(const Schedule& failing,
                        const std::function<bool(const Schedule&)>& fails) {
  Schedule best = failing;
  // Halves first (cheap when most steps are irrelevant), then single steps until nothing more
  // can go.
  for (size_t chunk = std::max<size_t>(1, best.steps.size() / 2); chunk >= 1; chunk /= 2) {
    bool removed = true;
    while (removed) {
      removed = false;
      for (size_t from = 0; from < best.steps.size(); from += chunk) {
        Schedule candidate = best;
        const size_t to = std::min(candidate.steps.size(), from + chunk);
        candidate.steps.erase(candidate.steps.begin() + static_cast<ptrdiff_t>(from),
                              candidate.steps.begin() + static_cast<ptrdiff_t>(to));
        if (fails(candidate)) {
          best = candidate;
          removed = true;
          break;
        }
      }
    }
    if (chunk == 1) break;
  }
  // A shorter session, down to just after its last step.
  const uint64_t lastStepMs = best.steps.empty() ? 1'000 : best.steps.back().atMs;
  for (uint64_t length : {lastStepMs + 1'000, (best.lengthMs + lastStepMs) / 2}) {
    if (length >= best.lengthMs) continue;
    Schedule candidate = best;
    candidate.lengthMs = length;
    if (fails(candidate)) {
      best = candidate;
      break;
    }
  }
  return best;
}

}  // namespace corvena::soak
