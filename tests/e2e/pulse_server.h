#pragma once
// A private sound server for tests, with virtual devices: the sinks "speakers" (the default
// output) and "micfeed", and the source "mic" (the default input) that hears whatever is played
// into micfeed. The server is the PulseAudio daemon, or PipeWire with its PulseAudio protocol
// server (pipewire, wireplumber and pipewire-pulse under a private session bus) when
// CORVENA_TEST_SOUND_SERVER is "pipewire"; clients speak the PulseAudio protocol to either.
// Everything lives in a fresh directory; clients reach the server only through the environment
// it hands out, so a user's own server is never touched. Every process the fixture starts is its
// child, killed by its pid when the fixture goes and sent SIGKILL by the kernel if the test
// process dies first.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvena::testing {

struct ProgramResult {
  int status = -1;  // the exit status; -1 when it did not run or end normally in time
  std::string output;
};

enum class SoundServer { pulseaudio, pipewire };

class PulseServer {
 public:
  // The server the tests run on: CORVENA_TEST_SOUND_SERVER ("pulseaudio", the default, or
  // "pipewire").
  static SoundServer chosen();
  // Its programs' name, for messages ("pulseaudio", "pipewire").
  static const char* name(SoundServer server);
  // Whether the chosen server's programs are installed.
  static bool installed();

  // Starts the server and waits until it answers; ok() tells whether it did.
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  SoundServer kind() const { return kind_; }
  // The process that answers the clients (pulseaudio or pipewire-pulse): stopping it freezes
  // every client's streams and requests.
  pid_t pid() const { return pid_; }
  // The server's address, for PULSE_SERVER.
  std::string address() const;
  // PULSE_SERVER, PULSE_RUNTIME_PATH, XDG_RUNTIME_DIR and PULSE_COOKIE for a client.
  std::vector<std::string> environment() const;
  // Sets that environment in this process, for clients it starts or libpulse it runs.
  void exportEnvironment() const;
  const std::string& directory() const { return dir_; }

  // Runs pactl against the server.
  ProgramResult pactl(const std::vector<std::string>& args) const;
  // Loads a module; its index, or -1.
  int loadModule(const std::string& name, const std::string& arguments) const;
  bool unloadModule(int index) const;
  // The index of the loaded module with `argument` among its arguments ("source_name=mic"), or -1.
  int moduleWith(const std::string& argument) const;
  // Makes the sink or source (`kind`) the default, as a user does, and waits until the server
  // names it so. PipeWire's session manager can pass over a device created a moment before, so
  // the choice is made again until it holds.
  bool makeDefault(const std::string& kind, const std::string& device) const;

  // Stops the device delivering to its readers without telling them, and lets it deliver again.
  // The daemon suspends it; PipeWire ignores a suspension while the device is in use, so there
  // the links from the device to its readers are cut, and made again on resume (a reader that
  // has gone since is skipped).
  bool suspendSource(const std::string& source, bool suspended);
  bool suspendSink(const std::string& sink, bool suspended);

  // Starts silent playbacks that keep both sinks (and so mic and the monitors) clocked in small
  // blocks, then waits until an idle sink's first long block has passed. PipeWire clocks every
  // device from its graph's driver, so there nothing is needed.
  void keepClocked();
  // Keeps one more sink clocked the same way (no wait).
  void keepClocked(const std::string& sink);
  // Plays raw 32-bit float mono samples at 48 kHz into the sink; returns once played.
  bool play(const std::string& sink, const std::vector<float>& samples) const;
  // Plays a WAV file into the sink; returns once played.
  bool playFile(const std::string& sink, const std::string& wavPath) const;

  // Kills the server at once, as a crash would; clients see their connection fail.
  void kill();
  // Kills the server and starts it again at the same address with the same devices.
  bool restart();

 private:
  struct Link {
    int outputPort;
    int inputPort;
  };
  bool start();
  bool startPulseAudio();
  bool startPipeWire();
  bool loadDevices();
  bool answers(const std::function<bool(const std::string&)>& infoSays);
  bool suspend(const std::string& kind, const std::string& device, bool suspended);
  std::vector<std::string> serverEnvironment() const;
  void stopHelpers();

  SoundServer kind_ = chosen();
  std::string dir_;
  pid_t pid_ = -1;
  std::vector<pid_t> companions_;                      // PipeWire's bus, daemon and session manager
  std::map<std::string, std::vector<Link>> cutLinks_;  // by device, while suspended on PipeWire
  std::vector<pid_t> helpers_;                         // playbacks started by the fixture
  std::string error_;
};

// Runs a program with the extra environment (overriding inherited variables of the same
// name), its standard output captured, waiting at most `timeout`.
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20),
                         const std::optional<std::string>& stdinPath = std::nullopt);

// A program running in the background (a stand-in meeting application), with the extra
// environment; killed by its pid when stopped or destroyed.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const;
  void stop();

 private:
  pid_t pid_ = -1;
};

// Speech made by espeak-ng, written as a WAV file; false when espeak-ng failed.
bool synthesizeSpeech(const std::string& text, const std::string& wavPath);

// 48 kHz mono samples of a sine tone.
std::vector<float> sineTone(double frequencyHz, double amplitude, double seconds);

}  // namespace corvena::testing
