// Feeds N minutes of two-source audio (a remote talker on the system side, its echo plus a
// local talker on the microphone) through the corvena-activity-analyzer process in file mode
// and, in the same run, through a bare loop of the same engine calls (two AEC3 halves and
// two voice-detector calls per 20 ms frame). Reports the analyzer's speed as a multiple of
// real time and as a ratio to the bare loop, and the analyzer's peak memory for a short and
// the full length.
//
// usage: analyzer_bench [minutes (default 10)] [rounds (default 3)] [analyzer binary]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/engines/native_engines.h"
#include "analyzer/frame_format.h"
#include "tests/analyzer/voiced_signal.h"

namespace {

using namespace corvena::activity;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRate = 16000;
constexpr std::size_t kPeriodSamples = 60 * kRate;  // the generated minute, looped
constexpr std::size_t kChunkSamples = 1600;         // 100 ms per chunk message

struct Audio {
  std::vector<std::int16_t> microphone;
  std::vector<std::int16_t> system;
};

Audio makeAudio() {
  Audio audio;
  audio.system = testing::VoicedSignal(1).generate(kPeriodSamples);
  audio.microphone = testing::echo(audio.system, 640, 0.4);
  const std::vector<std::int16_t> local = testing::VoicedSignal(7).generate(kPeriodSamples);
  for (std::size_t i = 0; i < kPeriodSamples; ++i) {
    audio.microphone[i] = static_cast<std::int16_t>(audio.microphone[i] + local[i]);
  }
  return audio;
}

// The encoded chunk messages of one period, starting at frame 0.
std::vector<std::vector<std::uint8_t>> encodePeriod(const Audio& audio) {
  std::vector<std::vector<std::uint8_t>> messages;
  for (std::size_t start = 0; start < kPeriodSamples; start += kChunkSamples) {
    SourceChunk chunk;
    chunk.startFrame = start;
    chunk.microphoneAvailable = true;
    chunk.systemAvailable = true;
    chunk.microphone.assign(audio.microphone.begin() + start,
                            audio.microphone.begin() + start + kChunkSamples);
    chunk.system.assign(audio.system.begin() + start, audio.system.begin() + start + kChunkSamples);
    messages.push_back(EncodeChunk(chunk));
  }
  return messages;
}

void Put64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct Measurement {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  long maxRssKiB = 0;
  int status = -1;
};

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

Measurement runAnalyzerProcess(const std::string& binary, const std::string& dir,
                               std::vector<std::vector<std::uint8_t>> period, std::size_t minutes) {
  const std::string path = dir + "/bench.activity.json";
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(binary.c_str(), binary.c_str(), "--activity-path", path.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::fcntl(in[1], F_SETPIPE_SZ, 1 << 20);  // let the feeder run ahead of the analyzer
  bool ok = true;
  for (std::size_t minute = 0; minute < minutes && ok; ++minute) {
    for (std::size_t i = 0; i < period.size(); ++i) {
      std::vector<std::uint8_t>& message = period[i];
      Put64(message.data() + 16, minute * kPeriodSamples + i * kChunkSamples);
      if (!writeAll(in[1], message.data(), message.size())) {
        ok = false;
        break;
      }
    }
  }
  const std::vector<std::uint8_t> finish = EncodeFinish(minutes * kPeriodSamples, 0);
  if (ok) writeAll(in[1], finish.data(), finish.size());
  ::close(in[1]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Measurement m;
  m.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  m.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  m.maxRssKiB = usage.ru_maxrss;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::filesystem::remove(path);
  return m;
}

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The bare engine loop: per 20 ms, two AEC3 halves and two voice-detector calls.
Measurement runBareLoop(const Audio& audio, std::size_t minutes, int* voiced) {
  NativeEchoProcessor echo;
  NativeVoiceDetector microphoneDetector;
  NativeVoiceDetector systemDetector;
  std::int16_t cancelled[320];
  int sum = 0;
  const double cpuStart = threadCpuSeconds();
  const auto started = Clock::now();
  for (std::size_t minute = 0; minute < minutes; ++minute) {
    for (std::size_t start = 0; start < kPeriodSamples; start += 320) {
      const std::int16_t* mic = audio.microphone.data() + start;
      const std::int16_t* sys = audio.system.data() + start;
      echo.ProcessHalf(sys, mic, cancelled);
      echo.ProcessHalf(sys + 160, mic + 160, cancelled + 160);
      sum += microphoneDetector.Process(cancelled);
      sum += systemDetector.Process(sys);
    }
  }
  Measurement m;
  m.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  m.cpuSeconds = threadCpuSeconds() - cpuStart;
  *voiced = sum;
  return m;
}

// The bare loop in a fresh process of its own (this program, run with --bare-loop), so that
// both sides start from the same state: a new process, a new heap, new engine instances.
Measurement runBareLoopProcess(std::size_t minutes) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string minutesText = std::to_string(minutes);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(self.c_str(), self.c_str(), "--bare-loop", minutesText.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Measurement m;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (std::sscanf(text.c_str(), "%lf %lf", &m.wallSeconds, &m.cpuSeconds) != 2) m.status = -1;
  return m;
}

Measurement best(const Measurement& a, const Measurement& b) {
  Measurement best = a;
  best.wallSeconds = std::min(a.wallSeconds, b.wallSeconds);
  best.cpuSeconds = std::min(a.cpuSeconds, b.cpuSeconds);
  best.maxRssKiB = std::max(a.maxRssKiB, b.maxRssKiB);
  best.status = a.status != 0 ? a.status : b.status;
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--bare-loop") {
    const Audio audio = makeAudio();
    int voiced = 0;
    const Measurement m = runBareLoop(audio, std::strtoul(argv[2], nullptr, 10), &voiced);
    std::printf("%.6f %.6f %d\n", m.wallSeconds, m.cpuSeconds, voiced);
    return 0;
  }
  const std::size_t minutes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string binary = argc > 3 ? argv[3] : CORVENA_ANALYZER_BINARY;
  if (minutes == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: analyzer_bench [minutes >= 1] [rounds >= 1] [analyzer binary]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string dirTemplate =
      (std::filesystem::temp_directory_path() / "analyzer-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(dirTemplate.data());

  const auto period = encodePeriod(makeAudio());
  const double audioSeconds = static_cast<double>(minutes * 60);

  std::printf("engines: echo %s, voice %s\n", echoEnginePackage(), voiceEnginePackage());
  std::printf(
      "audio: %zu min of two-source 16 kHz audio in %zu-sample chunks; best of %d "
      "interleaved rounds\n",
      minutes, kChunkSamples, rounds);

  // Interleaved rounds, best of each: the machine may be shared, and load hits both sides.
  Measurement bare, analyzer;
  for (int round = 0; round < rounds; ++round) {
    const Measurement b = runBareLoopProcess(minutes);
    const Measurement a = runAnalyzerProcess(binary, dir, period, minutes);
    bare = round == 0 ? b : best(bare, b);
    analyzer = round == 0 ? a : best(analyzer, a);
  }
  const std::size_t shortMinutes = minutes >= 10 ? minutes / 10 : 1;
  const Measurement shortRun = runAnalyzerProcess(binary, dir, period, shortMinutes);
  std::filesystem::remove_all(dir);
  if (bare.status != 0 || analyzer.status != 0 || shortRun.status != 0) {
    std::fprintf(stderr, "bare loop status %d, analyzer statuses %d / %d\n", bare.status,
                 analyzer.status, shortRun.status);
    return 1;
  }

  std::printf("bare engine loop: %.2f s wall, %.2f s cpu = %.1fx real time\n", bare.wallSeconds,
              bare.cpuSeconds, audioSeconds / bare.wallSeconds);
  std::printf("analyzer process: %.2f s wall, %.2f s cpu = %.1fx real time\n", analyzer.wallSeconds,
              analyzer.cpuSeconds, audioSeconds / analyzer.wallSeconds);
  std::printf("analyzer speed / bare loop speed: %.3f (wall), %.3f (cpu)  [target >= 0.9]\n",
              bare.wallSeconds / analyzer.wallSeconds, bare.cpuSeconds / analyzer.cpuSeconds);
  std::printf("analyzer peak RSS: %ld KiB for %zu min, %ld KiB for %zu min\n", shortRun.maxRssKiB,
              shortMinutes, analyzer.maxRssKiB, minutes);
  return 0;
}
