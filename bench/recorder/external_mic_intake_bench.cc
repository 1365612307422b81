// Feeds N seconds of a 48 kHz host microphone, as the "PCM_V2" lines of 20 ms blocks a host
// sends, through the recorder's whole intake on one thread: line parsing and base64 decoding,
// the 16-bit decoding, the interpolation to 16 kHz and the commit to the WAV file. The recorder
// runs on the simulated runtime, so every queue's work runs on the calling thread and the time
// measured is one core's. Reports the lines absorbed per second as a multiple of the 50 lines
// per second a host sends in real time, and, in the same run, the rate of decoding and
// interpolation alone, so that the share of parsing and commit shows.
//
// usage: external_mic_intake_bench [seconds of audio (default 600)] [rounds (default 3)]

#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runtime/sim/sim_runtime.h"
#include "recorder/control/recorder_program.h"
#include "recorder/microphone/external_mic_pcm.h"
#include "tests/support/collecting_event_sink.h"
#include "tests/support/pcm_lines.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace corvena;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kBlockFrames = 960;  // 20 ms at 48 kHz
constexpr double kRealTimeLinesPerSecond = 50;
constexpr size_t kLinesPerDrain = 100;  // well inside the dispatcher's queued-bytes bound

// One second of a voice-like signal, as 50 blocks of 16-bit samples.
std::vector<std::vector<int16_t>> makeBlocks() {
  std::vector<std::vector<int16_t>> blocks(50, std::vector<int16_t>(kBlockFrames));
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (size_t i = 0; i < kBlockFrames; ++i) {
      const double t = static_cast<double>(b * kBlockFrames + i) / 48'000;
      const double v = 0.3 * std::sin(2 * std::numbers::pi * 180 * t) *
                           (1 + std::sin(2 * std::numbers::pi * 3 * t)) +
                       0.05 * std::sin(2 * std::numbers::pi * 2'300 * t);
      blocks[b][i] = static_cast<int16_t>(std::lround(v * 32'767 / 2));
    }
  }
  return blocks;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Lines per second through the recorder; 0 when the file does not hold every block.
double recorderLinesPerSecond(const std::vector<std::vector<int16_t>>& blocks, size_t lines,
                              const std::filesystem::path& path) {
  runtime::SimRuntime runtime;
  const auto world = audio::sim::SimAudioWorld::create(runtime);
  testing::CollectingEventSink events;
  recorder::RecorderProgram program(
      runtime, events, *world, [] { return std::string(); }, [] {});
  program.handleLine("START external " + path.string());
  runtime.runFor(0ms);
  const auto started = events.events();
  if (started.empty() || started.back()["event"] != "state") return 0;
  const uint64_t epoch = started.back()["externalEpoch"];
  std::vector<std::string> text;
  for (const auto& block : blocks) text.push_back(testing::pcmV2Line(epoch, "48000", block));

  const auto start = Clock::now();
  for (size_t i = 0; i < lines; ++i) {
    program.handleLine(text[i % text.size()]);
    if ((i + 1) % kLinesPerDrain == 0) runtime.runFor(0ms);
  }
  runtime.runFor(0ms);
  const double seconds = secondsSince(start);

  program.handleLine("STOP");
  runtime.runFor(0ms);
  const auto done = events.events().back();
  const double expected = static_cast<double>(lines) * 0.02;
  if (done["event"] != "done" || std::abs(done["duration"].get<double>() - expected) > 1e-6) {
    std::fprintf(stderr, "the recording does not hold every block: %s\n", done.dump().c_str());
    return 0;
  }
  std::filesystem::remove(path);
  return static_cast<double>(lines) / seconds;
}

// Lines per second through the 16-bit decoding and the interpolation alone.
double interpolationLinesPerSecond(const std::vector<std::vector<int16_t>>& blocks, size_t lines) {
  std::vector<std::vector<uint8_t>> payloads;
  for (const auto& block : blocks) payloads.push_back(testing::pcmBytesOf(block));
  double sink = 0;
  const auto start = Clock::now();
  for (size_t i = 0; i < lines; ++i) {
    const auto decoded = recorder::decodeExternalMicPcm(payloads[i % payloads.size()]);
    const auto out = recorder::resampleExternalMicBlock(*decoded, 48'000);
    sink += out[i % out.size()];
  }
  const double seconds = secondsSince(start);
  if (sink == 12'345.0) std::puts("");  // keeps the work from being optimised away
  return static_cast<double>(lines) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const double audioSeconds = argc > 1 ? std::atof(argv[1]) : 600;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const auto lines = static_cast<size_t>(audioSeconds * kRealTimeLinesPerSecond);
  const auto blocks = makeBlocks();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("corvena-intake-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  double intake = 0;
  double interpolation = 0;
  for (int round = 0; round < rounds; ++round) {
    intake = std::max(intake, recorderLinesPerSecond(blocks, lines, dir / "intake.wav"));
    interpolation = std::max(interpolation, interpolationLinesPerSecond(blocks, lines));
  }
  std::filesystem::remove_all(dir);
  if (intake == 0) return 1;

  std::printf(
      "external microphone intake: %.0f s of a 48 kHz host in 20 ms blocks (%zu PCM_V2 lines), "
      "best of %d rounds, one thread\n",
      audioSeconds, lines, rounds);
  std::printf(
      "  recorder intake (parse, decode, interpolate, commit): %10.0f lines/s = %7.1f x real "
      "time\n",
      intake, intake / kRealTimeLinesPerSecond);
  std::printf(
      "  decode and interpolate alone:                          %10.0f lines/s = %7.1f x real "
      "time\n",
      interpolation, interpolation / kRealTimeLinesPerSecond);
  std::printf("  share of the intake spent decoding and interpolating:  %5.1f %%\n",
              100.0 * intake / interpolation);
  return 0;
}
