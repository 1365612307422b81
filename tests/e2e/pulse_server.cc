#include "tests/e2e/pulse_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

extern char** environ;

namespace corvena::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string nameOf(const std::string& assignment) {
  return assignment.substr(0, assignment.find('='));
}

// This process's environment with `overrides` replacing variables of the same name.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string assignment(*entry);
    bool overridden = false;
    for (const auto& o : overrides) overridden = overridden || nameOf(o) == nameOf(assignment);
    if (!overridden) merged.push_back(assignment);
  }
  merged.insert(merged.end(), overrides.begin(), overrides.end());
  return merged;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Starts a child that the kernel kills when this thread ends, so nothing outlives a crashed
// test. Standard error is discarded; standard output goes to `stdoutFd` (or is discarded).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            int stdoutFd = -1, const std::optional<std::string>& stdinPath = std::nullopt) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = mergedEnvironment(environment);
  auto argp = pointers(args);
  auto envp = pointers(env);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int input = stdinPath ? ::open(stdinPath->c_str(), O_RDONLY | O_CLOEXEC) : devNull;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(input, STDIN_FILENO);
    ::dup2(stdoutFd >= 0 ? stdoutFd : devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    ::execvpe(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  if (input != devNull && input >= 0) ::close(input);
  ::close(devNull);
  return pid;
}

// The exit status, or -1 when the child did not end normally within the timeout (it is
// killed then).
int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

bool alive(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) == 0;
}

void writeFloats(const std::string& path, const std::vector<float>& samples) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

}  // namespace

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& environment)
    : pid_(spawn(argv, environment)) {}

BackgroundProgram::~BackgroundProgram() {
  stop();
}

bool BackgroundProgram::running() const {
  return pid_ > 0 && alive(pid_);
}

void BackgroundProgram::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  waitFor(pid_, 5s);
  pid_ = -1;
}

ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment,
                         std::chrono::milliseconds timeout,
                         const std::optional<std::string>& stdinPath) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn(argv, environment, out[1], stdinPath);
  ::close(out[1]);
  ProgramResult result;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd fd{out[0], POLLIN, 0};
    if (::poll(&fd, 1, 50) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    result.output.append(chunk, static_cast<size_t>(n));
  }
  ::close(out[0]);
  result.status = waitFor(
      pid,
      std::max<std::chrono::milliseconds>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 100ms));
  return result;
}

bool synthesizeSpeech(const std::string& text, const std::string& wavPath) {
  return runProgram({"espeak-ng", "-w", wavPath, text}, {}).status == 0;
}

std::vector<float> sineTone(double frequencyHz, double amplitude, double seconds) {
  std::vector<float> samples(static_cast<size_t>(seconds * 48000));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequencyHz * i / 48000.0));
  }
  return samples;
}

bool PulseServer::installed() {
  return runProgram({"pulseaudio", "--version"}, {}, 10s).status == 0;
}

PulseServer::PulseServer() {
  char pattern[] = "/tmp/corvena-pulse-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error_ = "cannot make a private directory";
    return;
  }
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0700);
  start();
}

PulseServer::~PulseServer() {
  stopHelpers();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    waitFor(pid_, 3s);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool PulseServer::start() {
  const std::vector<std::string> serverEnvironment{"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_,
                                                   "XDG_CONFIG_HOME=" + dir_ + "/config",
                                                   "PULSE_RUNTIME_PATH=" + dir_ + "/runtime"};
  pid_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
                "--use-pid-file=no", "--log-target=file:" + dir_ + "/server.log",
                "--load=module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native",
                "-F", CORVENA_PRIVATE_PULSE_DEVICES},
               serverEnvironment);
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline && alive(pid_)) {
    if (pactl({"info"}).status == 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  error_ = "the private pulseaudio server did not come up (see " + dir_ + "/server.log)";
  kill();
  return false;
}

std::string PulseServer::address() const {
  return "unix:" + dir_ + "/native";
}

std::vector<std::string> PulseServer::environment() const {
  return {"PULSE_SERVER=" + address(), "PULSE_RUNTIME_PATH=" + dir_ + "/client",
          "XDG_RUNTIME_DIR=" + dir_, "PULSE_COOKIE=" + dir_ + "/config/pulse/cookie"};
}

void PulseServer::exportEnvironment() const {
  for (const auto& assignment : environment()) {
    const auto at = assignment.find('=');
    ::setenv(assignment.substr(0, at).c_str(), assignment.substr(at + 1).c_str(), 1);
  }
}

ProgramResult PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, environment(), 10s);
}

int PulseServer::loadModule(const std::string& name, const std::string& arguments) const {
  const auto result = pactl({"load-module", name, arguments});
  if (result.status != 0) return -1;
  return std::atoi(result.output.c_str());
}

bool PulseServer::unloadModule(int index) const {
  return pactl({"unload-module", std::to_string(index)}).status == 0;
}

int PulseServer::moduleWith(const std::string& argument) const {
  std::istringstream listing(pactl({"list", "short", "modules"}).output);
  std::string line;
  while (std::getline(listing, line)) {
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      if (word == argument) return std::atoi(line.c_str());
    }
  }
  return -1;
}

void PulseServer::keepClocked() {
  for (const char* sink : {"micfeed", "speakers"}) keepClocked(sink);
  std::this_thread::sleep_for(2200ms);
}

void PulseServer::keepClocked(const std::string& sink) {
  helpers_.push_back(spawn({"paplay", "--device=" + sink, "--latency-msec=20", "--raw",
                            "--format=s16le", "--rate=48000", "--channels=1", "/dev/zero"},
                           environment()));
}

bool PulseServer::play(const std::string& sink, const std::vector<float>& samples) const {
  const std::string path =
      dir_ + "/play-" + std::to_string(Clock::now().time_since_epoch().count()) + ".raw";
  writeFloats(path, samples);
  const auto seconds = std::chrono::seconds(static_cast<long>(samples.size() / 48000) + 20);
  const int status = runProgram({"paplay", "--device=" + sink, "--raw", "--format=float32le",
                                 "--rate=48000", "--channels=1", path},
                                environment(), seconds)
                         .status;
  std::filesystem::remove(path);
  return status == 0;
}

bool PulseServer::playFile(const std::string& sink, const std::string& wavPath) const {
  return runProgram({"paplay", "--device=" + sink, wavPath}, environment(), 60s).status == 0;
}

void PulseServer::stopHelpers() {
  for (const pid_t helper : helpers_) {
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
  }
  helpers_.clear();
}

void PulseServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool PulseServer::restart() {
  stopHelpers();
  kill();
  return start();
}

}  // namespace corvena::testing
