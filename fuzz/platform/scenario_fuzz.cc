// Arbitrary bytes as a simulated-world scenario file: the loader never crashes and either
// builds a world or says why not, and a world it builds runs its timeline. WAV waveforms are
// read only from a scratch directory holding one small file, "speech.wav"; inputs naming any
// other place are skipped.

#include "fuzz/scratch_directory.h"
#include "platform/audio/sim/scenario.h"
#include "platform/runtime/sim/sim_runtime.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace corvena;
namespace fs = std::filesystem;
using nlohmann::json;

// A 16 kHz mono 16-bit WAV file of 160 samples.
void writeSmallWav(const fs::path& path) {
  const auto le = [](std::ofstream& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  std::ofstream out(path, std::ios::binary);
  constexpr uint32_t kDataBytes = 320;
  out << "RIFF";
  le(out, 36 + kDataBytes, 4);
  out << "WAVEfmt ";
  le(out, 16, 4);
  le(out, 1, 2);      // PCM
  le(out, 1, 2);      // mono
  le(out, 16000, 4);  // frames per second
  le(out, 32000, 4);  // bytes per second
  le(out, 2, 2);      // bytes per frame
  le(out, 16, 2);     // bits per sample
  out << "data";
  le(out, kDataBytes, 4);
  for (uint32_t i = 0; i < kDataBytes / 2; ++i) le(out, (i * 997) & 0xFFFF, 2);
}

const fs::path& scratchDirectory() {
  static const fs::path& dir = []() -> const fs::path& {
    const fs::path& made = fuzzing::scratchDirectory("scenario-fuzz");
    writeSmallWav(made / "speech.wav");
    return made;
  }();
  return dir;
}

// Whether every "path" in the document is a plain name inside the scratch directory.
bool pathsStayInside(const json& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!pathsStayInside(element)) return false;
    }
  } else if (value.is_object()) {
    for (const auto& [key, element] : value.items()) {
      if (key == "path" && element.is_string()) {
        const auto& name = element.get_ref<const std::string&>();
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
          return false;
        }
      } else if (!pathsStayInside(element)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const json document = json::parse(text, nullptr, false);
  if (!document.is_discarded() && !pathsStayInside(document)) return 0;

  runtime::SimRuntime runtime;
  const auto load = audio::sim::parseScenario(runtime, text, scratchDirectory().string());
  if ((load.world == nullptr) == load.error.empty()) std::abort();
  // The timeline's actions, as far as an hour of virtual time reaches.
  if (load.world) runtime.runUntilIdle(std::chrono::hours(1));
  return 0;
}
