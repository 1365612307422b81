// Heap allocations on the capture path: a meeting session (microphone and system audio) runs
// for a minute of virtual time on the simulated world, and every allocation made inside the
// recorder's buffer callbacks (microphone tap, system tap) is counted. Reports allocations and
// bytes per buffer for each source; the simulated devices' own work is not counted.
//
// usage: capture_allocations [seconds (default 60)]

#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runtime/sim/sim_runtime.h"
#include "recorder/control/recorder_program.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

namespace {

// Counted only while a thread runs one of the recorder's buffer callbacks.
thread_local bool countingThisThread = false;
// Running totals that are never reset; counted() takes the difference around each callback.
thread_local uint64_t allocationsOnThread = 0;
thread_local uint64_t bytesOnThread = 0;

// Adds up requested sizes, and frees are not subtracted, so the result is allocation traffic and
// not memory in use.
void* countedAllocation(std::size_t size) {
  if (countingThisThread) {
    ++allocationsOnThread;
    bytesOnThread += size;
  }
  // malloc(0) may return null, which would look like exhausted memory here, while operator new has
  // to return a usable pointer even for size zero.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Replacing the global operators brings in allocations made by standard containers and strings
// too. Memory taken directly with malloc is not counted.
void* operator new(std::size_t size) {
  return countedAllocation(size);
}
void* operator new[](std::size_t size) {
  return countedAllocation(size);
}
// The memory came from malloc, so every replaced form of delete has to release it with free. The
// sized forms are replaced as well because the compiler may call either.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace corvena;

// Totals for one source over a whole session, shared by all engines or taps the platform makes for
// it.
struct Tally {
  uint64_t buffers = 0;
  uint64_t allocations = 0;
  uint64_t bytes = 0;
};

// Runs `body` as one counted buffer callback.
template <typename Body>
void counted(Tally& tally, Body&& body) {
  // If the total was 40 before the body and 43 after it, this buffer adds 3. The body is a
  // template parameter and not a std::function, so wrapping it allocates nothing. Calls must not
  // nest on one thread, as the inner one would clear the flag while the outer body still runs.
  const uint64_t allocationsBefore = allocationsOnThread;
  const uint64_t bytesBefore = bytesOnThread;
  countingThisThread = true;
  body();
  countingThisThread = false;
  // Buffers without any allocation count too, so the reported figures are averages over all
  // callbacks.
  ++tally.buffers;
  tally.allocations += allocationsOnThread - allocationsBefore;
  tally.bytes += bytesOnThread - bytesBefore;
}

// Forwards everything to the wrapped engine and changes only the tap callback. The tally is held
// by reference and belongs to CountingPlatform, which must outlive the engine.
class CountingEngine final : public audio::CaptureEngine {
 public:
  CountingEngine(std::shared_ptr<audio::CaptureEngine> inner, Tally& tally)
      : inner_(std::move(inner)), tally_(tally) {}
  audio::AudioFormat inputFormat() override { return inner_->inputFormat(); }
  void installTap(uint32_t frames, TapCallback callback) override {
    // The wrapped engine calls this lambda, so what it does to produce a buffer stays outside the
    // count and only the recorder's callback runs inside. The lambda holds `this`, so the tap must
    // not fire after this object is gone.
    inner_->installTap(frames,
                       [this, callback = std::move(callback)](const audio::AudioBuffer& buffer) {
                         counted(tally_, [&] { callback(buffer); });
                       });
  }
  void removeTap() override { inner_->removeTap(); }
  std::optional<audio::NativeError> prepare() override { return inner_->prepare(); }
  std::optional<audio::NativeError> start() override { return inner_->start(); }
  void stop() override { inner_->stop(); }
  void setConfigurationChangeHandler(std::function<void()> handler) override {
    // Handed on unwrapped: a configuration change is not a buffer and must not raise the buffer
    // count.
    inner_->setConfigurationChangeHandler(std::move(handler));
  }
  std::optional<audio::DeviceId> boundDeviceId() override { return inner_->boundDeviceId(); }

 private:
  std::shared_ptr<audio::CaptureEngine> inner_;
  Tally& tally_;
};

// The system-audio counterpart of CountingEngine, with the same lifetime rules; here the counted
// callback is the one given to createInputCallback.
class CountingTap final : public audio::SystemTap {
 public:
  CountingTap(std::shared_ptr<audio::SystemTap> inner, Tally& tally)
      : inner_(std::move(inner)), tally_(tally) {}
  int32_t createTap() override { return inner_->createTap(); }
  int32_t readTapUID() override { return inner_->readTapUID(); }
  int32_t createAggregate(const std::string& name, const std::string& uid) override {
    return inner_->createAggregate(name, uid);
  }
  int32_t addFormatListener(std::shared_ptr<runtime::SerialQueue> queue,
                            std::function<void()> onChange) override {
    return inner_->addFormatListener(std::move(queue), std::move(onChange));
  }
  audio::HardwareResult<audio::AudioFormat> streamFormat() override {
    return inner_->streamFormat();
  }
  int32_t createInputCallback(InputCallback callback) override {
    return inner_->createInputCallback(
        [this, callback = std::move(callback)](const audio::AudioBuffer& buffer) {
          counted(tally_, [&] { callback(buffer); });
        });
  }
  int32_t start() override { return inner_->start(); }
  bool isAlive() override { return inner_->isAlive(); }
  void destroy() override { inner_->destroy(); }

 private:
  std::shared_ptr<audio::SystemTap> inner_;
  Tally& tally_;
};

// Gives the recorder the simulated world with only engines and taps wrapped. If a session makes
// several of them, they add to the same tally.
class CountingPlatform final : public audio::AudioPlatform {
 public:
  explicit CountingPlatform(audio::sim::SimAudioWorld& world) : world_(world) {}
  std::shared_ptr<audio::CaptureEngine> makeCaptureEngine() override {
    return std::make_shared<CountingEngine>(world_.makeCaptureEngine(), microphone);
  }
  audio::Hardware& hardware() override { return world_.hardware(); }
  std::shared_ptr<audio::SystemTap> makeSystemTap() override {
    return std::make_shared<CountingTap>(world_.makeSystemTap(), system);
  }
  audio::SystemAudioPermission& systemAudioPermission() override {
    return world_.systemAudioPermission();
  }
  audio::KeepAwake& keepAwake() override { return world_.keepAwake(); }

  // Public because runSession reads them once the session is over.
  Tally microphone;
  Tally system;

 private:
  audio::sim::SimAudioWorld& world_;
};

class NoEvents final : public recorder::EventSink {
 public:
  void emit(const Event&) override {}
};

void addDevice(audio::sim::SimAudioWorld& world, audio::DeviceId id, const std::string& uid,
               audio::sim::Waveform waveform, std::optional<audio::AudioFormat> format) {
  audio::sim::SimDevice device;
  device.id = id;
  device.uid = uid;
  // Without a format the device keeps SimDevice's default, which is how the speakers are set up.
  if (format) device.format = *format;
  device.waveform = std::move(waveform);
  world.addDevice(device);
}

void report(const char* source, const Tally& tally) {
  // A source that delivered nothing is divided by 1, which prints zeros instead of NaN; 120
  // allocations in 60 buffers print as 2.00.
  const double buffers = tally.buffers ? static_cast<double>(tally.buffers) : 1.0;
  std::printf("%-13s %7llu buffers  %6.2f allocations/buffer  %8.0f bytes/buffer\n", source,
              static_cast<unsigned long long>(tally.buffers), tally.allocations / buffers,
              tally.bytes / buffers);
}

// One session of `seconds` in the given source-activity mode ("" or "debug", which adds the
// per-source tracks).
void runSession(int seconds, const std::string& mode, const std::filesystem::path& dir) {
  // Declaration order matters in this function: locals are destroyed in reverse, so the program
  // goes first, while the platform, its tallies and the world it refers to still exist.
  runtime::SimRuntime runtime{7};
  auto world = audio::sim::SimAudioWorld::create(runtime);
  addDevice(*world, 1, "sim-mic", audio::sim::Waveform::tone(440, 0.5),
            audio::AudioFormat{48'000, 1, audio::SampleKind::float32, false});
  addDevice(*world, 2, "sim-speakers", audio::sim::Waveform::tone(1000, 0.25), std::nullopt);
  world->setDefaultDevice(audio::DefaultDeviceRole::input, 1);
  world->setDefaultDevice(audio::DefaultDeviceRole::output, 2);
  world->setDefaultDevice(audio::DefaultDeviceRole::systemOutput, 2);
  CountingPlatform platform(*world);
  NoEvents events;
  recorder::RecorderProgram program{runtime, events, platform, [mode] { return mode; }, [] {}, {}};
  // The mode is part of the file name, giving session.wav and sessiondebug.wav, so the second
  // session does not write over the first one's recording.
  program.handleLine("START meeting " + (dir / ("session" + mode + ".wav")).string());
  runtime.runFor(std::chrono::seconds(seconds));
  program.handleLine("STOP");
  // Advances virtual time once more after STOP, before the tallies are read; buffers still
  // delivered in this second are counted too.
  runtime.runFor(std::chrono::seconds(1));
  std::printf("%d s meeting session%s (microphone 48 kHz mono, system audio 48 kHz stereo)\n",
              seconds, mode.empty() ? "" : ", with per-source tracks");
  report("microphone", platform.microphone);
  report("system audio", platform.system);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const auto dir =
      std::filesystem::temp_directory_path() / ("corvena-alloc-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Each session builds its own world and platform, so its tallies start at zero although the
  // per-thread totals carry on.
  runSession(seconds, "", dir);
  runSession(seconds, "debug", dir);
  std::filesystem::remove_all(dir);
  return 0;
}
