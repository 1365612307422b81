/*
 * Turns JSON text into a ready SimAudioWorld, or into a message that names the place of the
 * mistake. The Parser first gathers the ids of declared devices, then applies the sections to the
 * world in a fixed order, the timeline last. Small typed readers fetch one key each, supply its
 * default and throw ScenarioError with a path such as "devices[0].uid". Timeline entries are
 * checked during the load and become closures that the world runs later, so their mistakes show up
 * before anything plays.
 */
#include "platform/audio/sim/scenario.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace corvena::audio::sim {

namespace {

using nlohmann::json;

// Thrown inside the loader only; the entry points turn it into ScenarioLoad::error.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Does not return, so a function with a result, such as waveform() or action(), can end in a call
// to it.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ScenarioError(where + ": " + what);
}

// Builds the path shown in messages: "engines" and "failStart" give "engines.failStart", and an
// empty place gives the key alone.
std::string at(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}

// Refuses keys outside `allowed`, which catches misspellings that would otherwise fall back to a
// default unnoticed. It does not report absent keys; the readers of required keys do that.
void requireObject(const json& value, const std::string& where,
                   std::initializer_list<std::string_view> allowed) {
  if (!value.is_object()) fail(where, "expected an object");
  for (const auto& [key, unused] : value.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      fail(where, "unknown key \"" + key + "\"");
    }
  }
}

// Integers are accepted as well as fractions. Only an absent key takes the fallback: an explicit
// null is an error.
double number(const json& object, std::string_view key, const std::string& where, double fallback) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  if (!found->is_number()) fail(at(where, key), "expected a number");
  return found->get<double>();
}

uint64_t unsignedNumber(const json& object, std::string_view key, const std::string& where,
                        uint64_t fallback) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  // A JSON integer without a minus sign is stored as unsigned, so 5 passes while -5 and 5.0 are
  // refused.
  if (!found->is_number_unsigned()) fail(at(where, key), "expected an unsigned integer");
  return found->get<uint64_t>();
}

uint32_t unsigned32(const json& object, std::string_view key, const std::string& where,
                    uint32_t fallback) {
  const uint64_t value = unsignedNumber(object, key, where, fallback);
  // Checked before narrowing, since 4294967296 would otherwise wrap to 0.
  if (value > UINT32_MAX) fail(at(where, key), "too large");
  return static_cast<uint32_t>(value);
}

int32_t signed32(const json& object, std::string_view key, const std::string& where) {
  const auto found = object.find(key);
  // An absent key reads as 0, so a caller that needs a value has to refuse 0 itself, as
  // systemTap() does for the status of a failing stage.
  if (found == object.end()) return 0;
  if (!found->is_number_integer() || *found < INT32_MIN || *found > INT32_MAX) {
    fail(at(where, key), "expected a 32-bit integer");
  }
  return found->get<int32_t>();
}

// A fallback of nullopt marks the key as required; an empty string as fallback would still make it
// optional.
std::string text(const json& object, std::string_view key, const std::string& where,
                 std::optional<std::string> fallback) {
  const auto found = object.find(key);
  if (found == object.end()) {
    if (!fallback) fail(at(where, key), "required");
    return *fallback;
  }
  if (!found->is_string()) fail(at(where, key), "expected a string");
  return found->get<std::string>();
}

bool boolean(const json& object, std::string_view key, const std::string& where, bool fallback) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  if (!found->is_boolean()) fail(at(where, key), "expected true or false");
  return found->get<bool>();
}

// A count of calls or reads: an unsigned number or "always".
uint32_t count(const json& object, std::string_view key, const std::string& where,
               uint32_t fallback) {
  // The string form is handled first because unsigned32() refuses every string. An absent key goes
  // on to unsigned32(), which returns the caller's fallback, and that may itself be kAlways.
  const auto found = object.find(key);
  if (found != object.end() && found->is_string()) {
    if (*found != "always") fail(at(where, key), "expected a number or \"always\"");
    return kAlways;
  }
  return unsigned32(object, key, where, fallback);
}

// Reads the format keys present in `object` over `format`.
AudioFormat formatFrom(const json& object, const std::string& where, AudioFormat format) {
  // Each key falls back to the value `format` came in with. Over 48000 Hz mono float32, an object
  // with only "sampleRate": 44100 changes the rate and leaves the rest. A rate of 0 is allowed, as
  // it stands for a device that is not ready.
  format.sampleRate = number(object, "sampleRate", where, format.sampleRate);
  if (format.sampleRate < 0) fail(at(where, "sampleRate"), "must not be negative");
  format.channels = unsigned32(object, "channels", where, format.channels);
  // The current kind is turned into its JSON name to serve as the fallback, so given and inherited
  // values pass through the same check and conversion.
  const std::string kind = text(object, "sampleKind", where,
                                format.sampleKind == SampleKind::int16 ? "int16" : "float32");
  if (kind != "float32" && kind != "int16") {
    fail(at(where, "sampleKind"), "expected \"float32\" or \"int16\"");
  }
  format.sampleKind = kind == "int16" ? SampleKind::int16 : SampleKind::float32;
  format.interleaved = boolean(object, "interleaved", where, format.interleaved);
  return format;
}

// Builds one world from one document. The world is created with the parser and filled step by
// step; when a section throws, the parser is destroyed and its hold on the half-built world goes
// with it.
class Parser {
 public:
  Parser(runtime::Runtime& runtime, std::string baseDirectory)
      : world_(SimAudioWorld::create(runtime)), baseDirectory_(std::move(baseDirectory)) {}

  std::shared_ptr<SimAudioWorld> parse(const json& root) {
    requireObject(
        root, "scenario",
        {"devices", "defaults", "engines", "permission", "systemTap", "storage", "timeline"});
    // Has to come before the sections below, because deviceReference() checks ids against this
    // set. It also lets a timeline entry name a device that a later entry adds.
    collectDeviceIds(root);
    if (root.contains("devices")) {
      const json& devices = root["devices"];
      if (!devices.is_array()) fail("devices", "expected an array");
      for (size_t i = 0; i < devices.size(); ++i) {
        world_->addDevice(device(devices[i], "devices[" + std::to_string(i) + "]"));
      }
    }
    // Defaults come after the devices, so the world already holds the devices declared up front
    // when a role is pointed at one.
    if (root.contains("defaults")) defaults(root["defaults"]);
    if (root.contains("engines")) engines(root["engines"]);
    if (root.contains("permission")) permission(root["permission"]);
    if (root.contains("systemTap")) systemTap(root["systemTap"]);
    if (root.contains("storage")) {
      requireObject(root["storage"], "storage", {"freeBytes"});
      world_->setFreeStorageBytes(freeBytes(root["storage"], "storage"));
    }
    // Comes last so that the rest of the set-up is in place before the first action is scheduled,
    // even one with an "atMs" of 0.
    if (root.contains("timeline")) timeline(root["timeline"]);
    return world_;
  }

 private:
  // Every id a device is declared with, up front or by a timeline action, so that references
  // to a device that can never exist are caught at load time.
  void collectDeviceIds(const json& root) {
    // Entries without an unsigned id are passed over in silence, because device() reports them
    // later with their full path.
    auto note = [this](const json& device) {
      if (device.is_object() && device.contains("id") && device["id"].is_number_unsigned()) {
        knownDevices_.insert(device["id"].get<uint64_t>());
      }
    };
    if (root.contains("devices") && root["devices"].is_array()) {
      for (const json& device : root["devices"]) note(device);
    }
    if (root.contains("timeline") && root["timeline"].is_array()) {
      for (const json& action : root["timeline"]) {
        if (action.is_object() && action.value("action", "") == "addDevice" &&
            action.contains("device")) {
          note(action["device"]);
        }
      }
    }
  }

  // Checks that the id is declared somewhere in the scenario, not that the device is present at
  // the time of use. The setters of the world ignore an id they do not hold at that moment, so an
  // action on a device already removed has no effect.
  DeviceId deviceReference(const json& object, std::string_view key, const std::string& where,
                           bool noneAllowed) {
    if (!object.contains(key)) fail(at(where, key), "required");
    const uint64_t id = unsignedNumber(object, key, where, 0);
    // Zero means "no device" and is accepted only where a role can be left empty. Elsewhere it
    // goes on to the lookup like any other id.
    if (id == kNoDevice && noneAllowed) return kNoDevice;
    if (!knownDevices_.contains(id)) fail(at(where, key), "no device has id " + std::to_string(id));
    // The set can hold ids above 32 bits, but device() refuses the entry that declared one, so a
    // load that succeeds never uses a truncated id.
    return static_cast<DeviceId>(id);
  }

  // Used both for devices present from the start and for those the timeline adds, so the two take
  // the same keys and defaults.
  SimDevice device(const json& object, const std::string& where) {
    requireObject(object, where,
                  {"id", "uid", "sampleRate", "channels", "sampleKind", "interleaved",
                   "invalidFormatReads", "uidStatus", "waveform"});
    SimDevice device;
    if (!object.contains("id")) fail(at(where, "id"), "required");
    const uint64_t id = unsignedNumber(object, "id", where, 0);
    // The range is tested on the 64-bit value, since 4294967297 would narrow to 1 and collide with
    // another device.
    if (id == kNoDevice || id > UINT32_MAX) fail(at(where, "id"), "expected 1 to 4294967295");
    device.id = static_cast<DeviceId>(id);
    device.uid = text(object, "uid", where, std::nullopt);
    // A device that gives no format keys is 48000 Hz, mono, float32 and not interleaved.
    device.format = formatFrom(object, where, AudioFormat{48000, 1, SampleKind::float32, false});
    device.invalidFormatReads = count(object, "invalidFormatReads", where, 0);
    device.uidStatus = signed32(object, "uidStatus", where);
    if (object.contains("waveform"))
      device.waveform = waveform(object["waveform"], at(where, "waveform"));
    return device;
  }

  // The kind is read before the keys are checked because each kind allows its own set: "loop" is
  // fine for a WAV file and an unknown key for a tone.
  Waveform waveform(const json& object, const std::string& where) {
    if (!object.is_object()) fail(where, "expected an object");
    const std::string kind = text(object, "kind", where, std::nullopt);
    if (kind == "silence") {
      requireObject(object, where, {"kind"});
      return Waveform::silence();
    }
    if (kind == "tone") {
      requireObject(object, where, {"kind", "frequencyHz", "amplitude"});
      return Waveform::tone(number(object, "frequencyHz", where, 440),
                            number(object, "amplitude", where, 0.5));
    }
    if (kind == "noise") {
      requireObject(object, where, {"kind", "amplitude", "seed"});
      // The seed falls back to a fixed 1, not to something drawn at run time.
      return Waveform::noise(number(object, "amplitude", where, 0.1),
                             unsignedNumber(object, "seed", where, 1));
    }
    if (kind == "wav") {
      requireObject(object, where, {"kind", "path", "loop"});
      std::filesystem::path path = text(object, "path", where, std::nullopt);
      // A relative path is taken from the base directory. When that is empty, joining leaves the
      // path as it was, so it is resolved against the working directory of the process.
      if (path.is_relative()) path = std::filesystem::path(baseDirectory_) / path;
      auto loaded = Waveform::fromWavFile(path.string(), boolean(object, "loop", where, false));
      // The loader returns either a waveform or a message. Reading the WAV file here makes a bad
      // file fail the load, even when the waveform belongs to a later timeline action.
      if (auto* error = std::get_if<std::string>(&loaded)) fail(at(where, "path"), *error);
      return std::get<Waveform>(std::move(loaded));
    }
    fail(at(where, "kind"), "expected \"silence\", \"tone\", \"noise\" or \"wav\"");
  }

  void defaults(const json& object) {
    requireObject(object, "defaults", {"input", "output", "systemOutput"});
    const std::pair<const char*, DefaultDeviceRole> roles[] = {
        {"input", DefaultDeviceRole::input},
        {"output", DefaultDeviceRole::output},
        {"systemOutput", DefaultDeviceRole::systemOutput}};
    for (const auto& [key, role] : roles) {
      // An absent role is left untouched, while an explicit 0 passes deviceReference() and sets
      // the role to no device.
      if (object.contains(key)) {
        world_->setDefaultDevice(role, deviceReference(object, key, "defaults", true));
      }
    }
  }

  // Reads one failure and returns the error, with the number of calls it applies to in `times`.
  // Even an empty object is a complete failure: the simulator's own domain, code 1, a stock
  // message and a count of "always".
  NativeError failure(const json& object, const std::string& where, uint32_t* times) {
    requireObject(object, where, {"domain", "code", "message", "count"});
    NativeError error;
    error.domain = text(object, "domain", where, std::string(kSimErrorDomain));
    const auto code = object.find("code");
    if (code != object.end() && !code->is_number_integer())
      fail(at(where, "code"), "expected an integer");
    error.code = code == object.end() ? 1 : code->get<int64_t>();
    error.message = text(object, "message", where, std::string("simulated failure"));
    *times = count(object, "count", where, kAlways);
    return error;
  }

  void engines(const json& object) {
    requireObject(object, "engines", {"bufferFrames", "failPrepare", "failStart"});
    // Set even when the key is absent: 0 stands for the size the tap asks for.
    world_->setBufferFrames(unsigned32(object, "bufferFrames", "engines", 0));
    // Shared by both failures below; failure() writes it before each use, so no count carries over
    // from one to the other.
    uint32_t times = 0;
    if (object.contains("failPrepare")) {
      NativeError error = failure(object["failPrepare"], "engines.failPrepare", &times);
      world_->failPrepares(std::move(error), times);
    }
    if (object.contains("failStart")) {
      NativeError error = failure(object["failStart"], "engines.failStart", &times);
      world_->failStarts(std::move(error), times);
    }
  }

  void permission(const json& object) {
    requireObject(object, "permission", {"status", "requestGrants"});
    // An absent status is written as 0.
    world_->simPermission().setStatus(signed32(object, "status", "permission"));
    // Without the key, the answer the permission object was created with stays in force.
    if (!object.contains("requestGrants")) return;
    const json& grants = object["requestGrants"];
    // Null differs from an absent key: it stores an empty answer, and a request made then never
    // gets its completion called.
    if (grants.is_null()) {
      world_->simPermission().setRequestAnswer(std::nullopt);
    } else {
      world_->simPermission().setRequestAnswer(
          boolean(object, "requestGrants", "permission", true));
    }
  }

  void systemTap(const json& object) {
    requireObject(object, "systemTap", {"bufferFrames", "buildMs", "buildCount", "failStage"});
    if (object.contains("bufferFrames")) {
      const uint32_t frames = unsigned32(object, "bufferFrames", "systemTap", 0);
      // Unlike "bufferFrames" under "engines", 0 has no meaning of its own here. Leave the key out
      // to keep the world's default.
      if (frames == 0) fail("systemTap.bufferFrames", "must not be 0");
      world_->setSystemTapBufferFrames(frames);
    }
    if (object.contains("buildMs")) {
      const double ms = number(object, "buildMs", "systemTap", 0);
      if (ms < 0) fail("systemTap.buildMs", "must not be negative");
      // Fractions of a millisecond survive the conversion: 2.5 becomes 2500000 ns. The build count
      // is read only together with "buildMs", so on its own it has no effect.
      world_->setSystemTapBuildTime(
          std::chrono::duration_cast<runtime::Nanos>(std::chrono::duration<double, std::milli>(ms)),
          count(object, "buildCount", "systemTap", kAlways));
    }
    if (object.contains("failStage")) {
      const json& failure = object["failStage"];
      const std::string where = "systemTap.failStage";
      requireObject(failure, where, {"stage", "status", "count"});
      const std::string name = text(failure, "stage", where, std::nullopt);
      std::optional<SystemTapStage> stage;
      // Finds the stage by comparing names from enumerator 0 up to deviceStart. A stage added
      // after deviceStart cannot be named in a scenario until this bound is moved.
      for (int i = 0; i <= static_cast<int>(SystemTapStage::deviceStart); ++i) {
        const auto candidate = static_cast<SystemTapStage>(i);
        // converterCreate is left out on purpose of the match, so naming it gives the same error
        // as a misspelled stage.
        if (candidate != SystemTapStage::converterCreate && name == systemTapStageName(candidate))
          stage = candidate;
      }
      if (!stage) fail(at(where, "stage"), "not a stage of the tap: \"" + name + "\"");
      const int32_t status = signed32(failure, "status", where);
      // signed32() returns 0 for an absent key, so this one test covers both a missing status and
      // an explicit 0, which would not be a failure.
      if (status == 0) fail(at(where, "status"), "required, not 0");
      world_->failSystemTapStage(*stage, status, count(failure, "count", where, kAlways));
    }
  }

  void timeline(const json& actions) {
    if (!actions.is_array()) fail("timeline", "expected an array");
    for (size_t i = 0; i < actions.size(); ++i) {
      const std::string where = "timeline[" + std::to_string(i) + "]";
      const json& object = actions[i];
      if (!object.is_object()) fail(where, "expected an object");
      // The fallback of -1 sends an absent time into the same error as a negative one.
      const double atMs = number(object, "atMs", where, -1);
      if (atMs < 0) fail(at(where, "atMs"), "required, not negative");
      // Beyond this the delay cannot be counted in nanoseconds.
      constexpr double kLatestAtMs = static_cast<double>(INT64_MAX / 1'000'000);
      // The limit is 9223372036854 ms, about 292 years. A larger value could overflow the 64-bit
      // count that the cast below produces.
      if (atMs > kLatestAtMs) fail(at(where, "atMs"), "too far in the future");
      const auto delay = std::chrono::duration_cast<runtime::Nanos>(
          std::chrono::duration<double, std::milli>(atMs));
      // action() checks the entry now and returns what to run later. If a later entry fails the
      // load, actions already scheduled do not keep the world alive and do nothing once it is
      // gone.
      world_->after(delay, action(object, where));
    }
  }

  // Checks one timeline entry in full and returns a closure for it. Closures own copies of what
  // they need, because the JSON tree and the parser are gone by the time they run. The allowed
  // keys of each action include "atMs" and "action", which sit in the same object.
  std::function<void(SimAudioWorld&)> action(const json& object, const std::string& where) {
    const std::string name = text(object, "action", where, std::nullopt);
    if (name == "stopDelivering" || name == "resumeDelivering") {
      requireObject(object, where, {"atMs", "action", "device"});
      const DeviceId id = deviceReference(object, "device", where, false);
      const bool delivering = name == "resumeDelivering";
      return [id, delivering](SimAudioWorld& world) { world.setDelivering(id, delivering); };
    }
    if (name == "setFormat") {
      requireObject(
          object, where,
          {"atMs", "action", "device", "sampleRate", "channels", "sampleKind", "interleaved"});
      const DeviceId id = deviceReference(object, "device", where, false);
      formatFrom(object, where, AudioFormat{});  // rejects bad values now, not when it runs
      // The keys given replace those of the device's format at the time of the action.
      return [id, object, where](SimAudioWorld& world) {
        // The base format is looked up when the action runs, so earlier changes are kept: after a
        // switch to 44100 Hz, an entry with only "channels": 2 gives 44100 Hz stereo. A device
        // that is absent by then is left alone.
        if (auto current = world.device(id)) {
          world.setDeviceFormat(id, formatFrom(object, where, current->format));
        }
      };
    }
    if (name == "setWaveform") {
      requireObject(object, where, {"atMs", "action", "device", "waveform"});
      const DeviceId id = deviceReference(object, "device", where, false);
      if (!object.contains("waveform")) fail(at(where, "waveform"), "required");
      // Built during the load, so a WAV file is read once now and not when the action is due.
      Waveform shape = waveform(object["waveform"], at(where, "waveform"));
      return [id, shape](SimAudioWorld& world) { world.setDeviceWaveform(id, shape); };
    }
    if (name == "setDefault") {
      requireObject(object, where, {"atMs", "action", "role", "device"});
      const std::string roleName = text(object, "role", where, std::nullopt);
      DefaultDeviceRole role = DefaultDeviceRole::input;
      if (roleName == "output") {
        role = DefaultDeviceRole::output;
      } else if (roleName == "systemOutput") {
        role = DefaultDeviceRole::systemOutput;
      } else if (roleName != "input") {
        fail(at(where, "role"), "expected \"input\", \"output\" or \"systemOutput\"");
      }
      // Zero is allowed here and clears the role, as when the last device of a kind is unplugged.
      const DeviceId id = deviceReference(object, "device", where, true);
      return [role, id](SimAudioWorld& world) { world.setDefaultDevice(role, id); };
    }
    if (name == "addDevice") {
      requireObject(object, where, {"atMs", "action", "device"});
      if (!object.contains("device")) fail(at(where, "device"), "required");
      // The complete device is parsed now; the closure holds it by value until it is due.
      SimDevice added = device(object["device"], at(where, "device"));
      return [added](SimAudioWorld& world) { world.addDevice(added); };
    }
    if (name == "removeDevice") {
      requireObject(object, where, {"atMs", "action", "device"});
      const DeviceId id = deviceReference(object, "device", where, false);
      return [id](SimAudioWorld& world) { world.removeDevice(id); };
    }
    if (name == "systemTapFormatChange") {
      requireObject(object, where, {"atMs", "action"});
      return [](SimAudioWorld& world) { world.postSystemTapFormatChange(); };
    }
    if (name == "setFreeBytes") {
      requireObject(object, where, {"atMs", "action", "freeBytes"});
      // Required here, although "storage" may omit it, since an action without a value would
      // quietly set the 1 TiB default. An explicit null counts as present and passes.
      if (!object.contains("freeBytes")) fail(at(where, "freeBytes"), "required");
      const auto bytes = freeBytes(object, where);
      return [bytes](SimAudioWorld& world) { world.setFreeStorageBytes(bytes); };
    }
    if (name == "configurationChange") {
      requireObject(object, where, {"atMs", "action"});
      return [](SimAudioWorld& world) { world.postConfigurationChange(); };
    }
    fail(at(where, "action"), "unknown action \"" + name + "\"");
  }

  // Free bytes of the recording's volume; null: the volume cannot be asked.
  static std::optional<uint64_t> freeBytes(const json& object, const std::string& where) {
    if (object.contains("freeBytes") && object["freeBytes"].is_null()) return std::nullopt;
    // The default is 1 TiB, 1099511627776 bytes. The operand has to be 64 bits wide, since
    // shifting a 32-bit 1 by 40 is undefined.
    return unsignedNumber(object, "freeBytes", where, uint64_t{1} << 40);
  }

  std::shared_ptr<SimAudioWorld> world_;
  std::string baseDirectory_;
  // Filled by collectDeviceIds() before any reference is read. It holds 64-bit values because ids
  // are gathered before their range is checked.
  std::set<uint64_t> knownDevices_;
};

}  // namespace

std::optional<std::string> scenarioPathFromEnvironment() {
  const char* value = std::getenv(kScenarioEnvironmentVariable);
  // A variable set to an empty string counts as unset, so clearing it is enough to turn the
  // simulation off.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

ScenarioLoad parseScenario(runtime::Runtime& runtime, const std::string& text,
                           const std::string& baseDirectory) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& error) {  // a syntax error, or a number no double can hold
    return ScenarioLoad{nullptr, std::string("not valid JSON: ") + error.what()};
  }
  // From here the text is valid JSON, and a ScenarioError means that its content breaks the
  // schema. Its message already carries the path of the offending key.
  try {
    return ScenarioLoad{Parser(runtime, baseDirectory).parse(root), {}};
  } catch (const ScenarioError& error) {
    return ScenarioLoad{nullptr, error.what()};
  }
}

ScenarioLoad loadScenarioFile(runtime::Runtime& runtime, const std::string& path) {
  std::ifstream file(path);
  std::stringstream contents;
  contents << file.rdbuf();
  // Tests the file stream, which fails when the file could not be opened. An empty file sets the
  // failure flag on `contents` instead, so it goes on to the parser and is reported as invalid
  // JSON.
  if (!file) return ScenarioLoad{nullptr, "scenario " + path + ": cannot be read"};
  // WAV paths are relative to the scenario file. For a bare name such as "demo.json" the directory
  // is empty, which means the working directory.
  const std::string directory = std::filesystem::path(path).parent_path().string();
  ScenarioLoad load = parseScenario(runtime, contents.str(), directory);
  // Only a failed load gets the prefix, so the error stays empty whenever there is a world.
  if (!load.world) load.error = "scenario " + path + ": " + load.error;
  return load;
}

}  // namespace corvena::audio::sim
