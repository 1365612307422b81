#pragma once
// A private PulseAudio server for tests, with virtual devices: the sinks "speakers" (the
// default output) and "micfeed", and the source "mic" (the default input) that hears whatever
// is played into micfeed. Everything lives in a fresh directory; clients reach the server only
// through the environment it hands out, so a user's own server is never touched. Every process
// the fixture starts is its child, killed by its pid when the fixture goes and sent SIGKILL by
// the kernel if the test process dies first.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvena::testing {

struct ProgramResult {
  int status = -1;  // the exit status; -1 when it did not run or end normally in time
  std::string output;
};

class PulseServer {
 public:
  // Whether the pulseaudio program is installed.
  static bool installed();

  // Starts the server and waits until it answers; ok() tells whether it did.
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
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

  // Starts silent playbacks that keep both sinks (and so mic and the monitors) clocked in small
  // blocks, then waits until an idle sink's first long block has passed.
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
  bool start();
  void stopHelpers();

  std::string dir_;
  pid_t pid_ = -1;
  std::vector<pid_t> helpers_;  // playbacks started by the fixture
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
