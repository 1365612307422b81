/*
 * Runs a private sound server and the client programs of the tests as child processes. spawn()
 * starts them and waitFor() collects most of them; runProgram() adds captured output and a
 * deadline, and the pactl calls, playbacks and PipeWire link changes are built on it. start()
 * brings up the server of the chosen kind and polls it with pactl until it answers. The directory
 * made by the constructor holds sockets, logs and configuration, and both address() and the two
 * environments are derived from it, so a restart keeps the address. pid_, companions_ and helpers_
 * record what must be ended before that directory is removed.
 */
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
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>
#include <string_view>
#include <thread>

#include "tests/support/eventually.h"

extern char** environ;

namespace corvena::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Without an '=' find() gives npos and substr() returns the whole string, so a bare name compares
// equal to the variable it is meant to remove.
std::string nameOf(const std::string& assignment) {
  return assignment.substr(0, assignment.find('='));
}

// This process's environment with `overrides` replacing variables of the same name; an
// override that is a bare name ("PIPEWIRE_REMOTE") removes the variable.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  // Inherited entries come first, minus the overridden ones, then the overrides that carry a
  // value. With "PULSE_SERVER=a" inherited, the override "PULSE_SERVER=b" leaves only the new
  // value, and the bare "PULSE_SERVER" leaves none, since it drops the old entry and has no '=' to
  // be added itself.
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string assignment(*entry);
    bool overridden = false;
    for (const auto& o : overrides) overridden = overridden || nameOf(o) == nameOf(assignment);
    if (!overridden) merged.push_back(assignment);
  }
  for (const auto& o : overrides) {
    if (o.find('=') != std::string::npos) merged.push_back(o);
  }
  return merged;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are used. The
// closing null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Starts a child that the kernel kills when this thread ends, so nothing outlives a crashed
// test. Standard output goes to `stdoutFd` and standard error to `stderrFd` (or are discarded).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            int stdoutFd = -1, const std::optional<std::string>& stdinPath = std::nullopt,
            int stderrFd = -1) {
  // Everything that allocates is done before the fork: the child of a process with several threads
  // may call only async-signal-safe functions until it execs.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = mergedEnvironment(environment);
  auto argp = pointers(args);
  auto envp = pointers(env);
  // O_CLOEXEC closes the original descriptors at exec, while the copies made by dup2 do not
  // inherit the flag, so of these the program keeps just its three standard streams.
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int input = stdinPath ? ::open(stdinPath->c_str(), O_RDONLY | O_CLOEXEC) : devNull;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died between the fork and the prctl call would never trigger the death signal.
    // The child then has another parent than the pid noted before the fork, and leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(input, STDIN_FILENO);
    ::dup2(stdoutFd >= 0 ? stdoutFd : devNull, STDOUT_FILENO);
    ::dup2(stderrFd >= 0 ? stderrFd : devNull, STDERR_FILENO);
    ::execvpe(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  // Without a stdin path `input` is devNull itself, which must not be closed twice.
  if (input != devNull && input >= 0) ::close(input);
  ::close(devNull);
  return pid;
}

// The exit status, or -1 when the child did not end normally within the timeout (it is
// killed then).
int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls every 10 ms, because waitpid has no timeout of its own. A child ended by a signal also
  // gives -1, so callers cannot tell a crash from a timeout.
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Checked after waitpid, so a child that has already ended is still collected with its real
    // status when the timeout is zero.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// Starts a server whose output and errors go to the log file.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  const std::string& logPath) {
  // O_APPEND keeps the log of the run before a restart. Output and errors share this one
  // descriptor, so they appear in the order they were written.
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t pid = spawn(argv, environment, log, std::nullopt, log);
  if (log >= 0) ::close(log);
  return pid;
}

// A process that ignores `signal` is killed by waitFor() once the timeout has passed. The guard
// matters because kill() takes 0 and negative values as process groups or as every process it may
// signal.
void terminate(pid_t pid, int signal, std::chrono::milliseconds timeout) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  waitFor(pid, timeout);
}

// waitpid gives 0 only while the child is running. Finding it ended also reaps it, so its exit
// status cannot be read afterwards; later calls get an error from waitpid and still answer false.
bool alive(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) == 0;
}

// Bare samples without a header: play() has to tell paplay the format, rate and channel count.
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

// SIGTERM comes first so that a program can end its own children, as a shell with a TERM trap
// does; waitFor() kills it after 5 s. Setting pid_ to -1 makes a second call, such as the
// destructor's, do nothing.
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
  // The parent's write end is closed right after this, or the read below would never see the end
  // of the output. Standard error is not captured but discarded.
  const pid_t pid = spawn(argv, environment, out[1], stdinPath);
  ::close(out[1]);
  ProgramResult result;
  const auto deadline = Clock::now() + timeout;
  // The output is read before the exit is awaited, since a program that fills the pipe would block
  // and never end. Polling in slices of 50 ms lets the deadline be noticed while the program is
  // silent.
  while (Clock::now() < deadline) {
    pollfd fd{out[0], POLLIN, 0};
    if (::poll(&fd, 1, 50) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    result.output.append(chunk, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // The exit gets what is left of the timeout but at least 100 ms: output that ends 30 ms before
  // the deadline, or after it, still leaves the program a moment to finish.
  result.status = waitFor(
      pid,
      std::max<std::chrono::milliseconds>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 100ms));
  return result;
}

bool synthesizeSpeech(const std::string& text, const std::string& wavPath) {
  return runProgram({"espeak-ng", "-w", wavPath, text}, {}).status == 0;
}

// At 48 kHz a 1000 Hz tone takes 48 samples per period, so sample 12 is its first peak, equal to
// `amplitude`. Half a second gives 24000 samples; a fraction of a sample is cut off.
std::vector<float> sineTone(double frequencyHz, double amplitude, double seconds) {
  std::vector<float> samples(static_cast<size_t>(seconds * 48000));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequencyHz * i / 48000.0));
  }
  return samples;
}

// Unset or any value other than "pipewire" means PulseAudio. Each PulseServer keeps the answer in
// kind_ from its construction on.
SoundServer PulseServer::chosen() {
  const char* server = std::getenv("CORVENA_TEST_SOUND_SERVER");
  return server != nullptr && std::string_view(server) == "pipewire" ? SoundServer::pipewire
                                                                     : SoundServer::pulseaudio;
}

const char* PulseServer::name(SoundServer server) {
  return server == SoundServer::pipewire ? "pipewire" : "pulseaudio";
}

bool PulseServer::installed() {
  if (chosen() == SoundServer::pulseaudio) {
    return runProgram({"pulseaudio", "--version"}, {}, 10s).status == 0;
  }
  // A program that cannot be found ends with 127 from spawn(), so it counts as not installed.
  for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon"}) {
    if (runProgram({program, "--version"}, {}, 10s).status != 0) return false;
  }
  return true;
}

PulseServer::PulseServer() {
  char pattern[] = "/tmp/corvena-pulse-XXXXXX";
  // mkdtemp writes the final name into `pattern`, which therefore has to be a writable array. On
  // failure pid_ stays -1 and ok() is false; nothing is thrown.
  if (::mkdtemp(pattern) == nullptr) {
    error_ = "cannot make a private directory";
    return;
  }
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0700);
  start();
}

// Clients go before the server, and the companions in the reverse order of their start, so the
// session bus ends last. The directory is removed only after the processes that write into it.
PulseServer::~PulseServer() {
  stopHelpers();
  terminate(pid_, SIGTERM, 3s);
  for (auto it = companions_.rbegin(); it != companions_.rend(); ++it) terminate(*it, SIGTERM, 3s);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool PulseServer::start() {
  if (kind_ == SoundServer::pipewire ? startPipeWire() : startPulseAudio()) return true;
  error_ = std::string("the private ") + name(kind_) + " server did not come up (see the logs in " +
           dir_ + ")";
  // Clears away whatever was started and sets pid_ to -1, which is what makes ok() false.
  kill();
  return false;
}

bool PulseServer::startPulseAudio() {
  // Staying in the foreground keeps the daemon a direct child, so pid_ is the server itself. "-n"
  // leaves out the default startup script, so the modules come from this command line and the
  // devices' file.
  pid_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
                "--use-pid-file=no", "--log-target=file:" + dir_ + "/server.log",
                "--load=module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native",
                "-F", CORVENA_PRIVATE_PULSE_DEVICES},
               serverEnvironment());
  return answers([](const std::string&) { return true; });
}

// PipeWire's daemon first (its socket tells it is up), then the session manager, which needs a
// session bus to take default-device changes, and the PulseAudio protocol server.
bool PulseServer::startPipeWire() {
  const std::string runtime = dir_ + "/runtime";
  std::filesystem::create_directories(dir_ + "/home");
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  // A killed server leaves its sockets behind; the new one must not be taken as up before time.
  for (const char* stale : {"/pipewire-0", "/pipewire-0.lock", "/pulse/native", "/pulse/pid"}) {
    std::filesystem::remove(runtime + stale);
  }
  const auto environment = serverEnvironment();
  // The bus is always the first companion and survives kill(), so a restart finds the list filled
  // and starts no second one.
  if (companions_.empty()) {
    companions_.push_back(spawnLogged({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                       "--address=unix:path=" + runtime + "/bus"},
                                      environment, dir_ + "/dbus.log"));
    if (!eventually([&] { return std::filesystem::exists(runtime + "/bus"); }, 10s)) return false;
  }
  companions_.push_back(spawnLogged({"pipewire"}, environment, dir_ + "/pipewire.log"));
  if (!eventually([&] { return std::filesystem::exists(runtime + "/pipewire-0"); }, 10s)) {
    return false;
  }
  companions_.push_back(spawnLogged({"wireplumber"}, environment, dir_ + "/wireplumber.log"));
  pid_ = spawnLogged({"pipewire-pulse"}, environment, dir_ + "/pipewire-pulse.log");
  if (!answers([](const std::string&) { return true; }) || !loadDevices()) return false;
  // The session manager takes the defaults a moment after they were set.
  return answers([](const std::string& info) {
    // The newline is part of the match, so a default named "speakers2" does not pass for
    // "speakers".
    return info.find("Default Sink: speakers\n") != std::string::npos &&
           info.find("Default Source: mic\n") != std::string::npos;
  });
}

// The daemon reads the devices' file itself; PipeWire's pulse server is given its lines one by
// one, so both servers have the same devices.
bool PulseServer::loadDevices() {
  std::ifstream devices(CORVENA_PRIVATE_PULSE_DEVICES);
  std::string line;
  while (std::getline(devices, line)) {
    // Words are split at white space alone, without regard to quotes, and each becomes one
    // argument of pactl. Empty lines and lines starting with '#' are skipped.
    std::istringstream words(line);
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    if (args.empty() || args[0][0] == '#') continue;
    if (pactl(args).status != 0) return false;
  }
  return true;
}

// Waits until the server answers and its information satisfies the condition.
bool PulseServer::answers(const std::function<bool(const std::string&)>& infoSays) {
  return eventually(
      [&] {
        if (!alive(pid_)) return false;
        const auto info = pactl({"info"});
        return info.status == 0 && infoSays(info.output);
      },
      15s);
}

std::vector<std::string> PulseServer::serverEnvironment() const {
  if (kind_ == SoundServer::pulseaudio) {
    return {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config",
            "PULSE_RUNTIME_PATH=" + dir_ + "/runtime"};
  }
  // The bare names below remove variables that the tester's own session may have set, through
  // mergedEnvironment().
  const std::string runtime = dir_ + "/runtime";
  // pipewire-pulse makes its socket in PULSE_RUNTIME_PATH: where address() says it is.
  return {"HOME=" + dir_ + "/home",
          "XDG_RUNTIME_DIR=" + runtime,
          "XDG_CONFIG_HOME=" + dir_ + "/home/.config",
          "XDG_STATE_HOME=" + dir_ + "/home/.local/state",
          "PULSE_RUNTIME_PATH=" + runtime + "/pulse",
          "PULSE_SERVER",
          "PIPEWIRE_REMOTE",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"};
}

std::string PulseServer::address() const {
  // These paths must agree with the socket given to the daemon in startPulseAudio() and with
  // PULSE_RUNTIME_PATH in serverEnvironment().
  return kind_ == SoundServer::pipewire ? "unix:" + dir_ + "/runtime/pulse/native"
                                        : "unix:" + dir_ + "/native";
}

// XDG_RUNTIME_DIR also leads PipeWire's own tools (pw-record, pw-dump) to the private daemon.
std::vector<std::string> PulseServer::environment() const {
  const std::string runtime = kind_ == SoundServer::pipewire ? dir_ + "/runtime" : dir_;
  return {"PULSE_SERVER=" + address(), "PULSE_RUNTIME_PATH=" + dir_ + "/client",
          "XDG_RUNTIME_DIR=" + runtime, "PULSE_COOKIE=" + dir_ + "/config/pulse/cookie"};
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
  // Against a frozen server pactl gets no reply, is killed after 10 s and yields status -1.
  return runProgram(argv, environment(), 10s);
}

int PulseServer::loadModule(const std::string& name, const std::string& arguments) const {
  const auto result = pactl({"load-module", name, arguments});
  if (result.status != 0) return -1;
  // pactl prints the index of the new module on a line; atoi stops at the newline, so "23\n" gives
  // 23.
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
      // Whole words are compared, so "source_name=mic" does not match "source_name=mic2". The
      // listing starts each line with the module's index, which is what atoi reads.
      if (word == argument) return std::atoi(line.c_str());
    }
  }
  return -1;
}

bool PulseServer::makeDefault(const std::string& kind, const std::string& device) const {
  return eventually(
      [&] {
        if (pactl({"set-default-" + kind, device}).status != 0) return false;
        // The server may accept the request before it names the new default, so this waits up to 1
        // s before the outer loop makes the choice again.
        return eventually(
            [&] {
              const auto named = pactl({"get-default-" + kind});
              return named.status == 0 && named.output == device + "\n";
            },
            1s);
      },
      15s);
}

bool PulseServer::suspendSource(const std::string& source, bool suspended) {
  return suspend("source", source, suspended);
}

bool PulseServer::suspendSink(const std::string& sink, bool suspended) {
  return suspend("sink", sink, suspended);
}

bool PulseServer::suspend(const std::string& kind, const std::string& device, bool suspended) {
  if (kind_ == SoundServer::pulseaudio) {
    return pactl({"suspend-" + kind, device, suspended ? "1" : "0"}).status == 0;
  }
  if (!suspended) {
    // A device that was not suspended has no links here, so resuming it does nothing and succeeds.
    // The results of pw-link are ignored because a reader may have gone.
    for (const Link& link : cutLinks_[device]) {
      runProgram({"pw-link", std::to_string(link.outputPort), std::to_string(link.inputPort)},
                 environment(), 10s);
    }
    cutLinks_.erase(device);
    return true;
  }
  const auto dump = runProgram({"pw-dump"}, environment(), 10s);
  // With exceptions turned off, unreadable output becomes a discarded value, which is not an array
  // and ends in false.
  const auto objects = nlohmann::json::parse(dump.output, nullptr, false);
  if (dump.status != 0 || !objects.is_array()) return false;
  std::optional<int> node;
  for (const auto& object : objects) {
    // The type is tested first because operator[] on constant JSON must not be given a key that is
    // absent, and other objects need not have these properties.
    if (object.value("type", "") == "PipeWire:Interface:Node" &&
        object["info"]["props"].value("node.name", "") == device) {
      node = object["id"].get<int>();
    }
  }
  if (!node) return false;
  auto& cut = cutLinks_[device];
  for (const auto& object : objects) {
    if (object.value("type", "") != "PipeWire:Interface:Link") continue;
    const auto& info = object["info"];
    // Only links leaving the device are cut. For a sink those are the ones from its monitor; the
    // playbacks into it have it as their input node and go on.
    if (info.value("output-node-id", -1) != *node) continue;
    // Ports are noted rather than the link's id, since a link made again is a new object. Noting
    // them before the cut lets a resume restore the links already cut when a later one fails.
    cut.push_back({info["output-port-id"].get<int>(), info["input-port-id"].get<int>()});
    if (runProgram({"pw-cli", "destroy", std::to_string(object["id"].get<int>())}, environment(),
                   10s)
            .status != 0) {
      return false;
    }
  }
  // Without a reader there is nothing to cut, so on PipeWire the reader must be connected before
  // the device is suspended.
  return !cut.empty();
}

void PulseServer::keepClocked() {
  if (kind_ == SoundServer::pipewire) return;
  for (const char* sink : {"micfeed", "speakers"}) keepClocked(sink);
  std::this_thread::sleep_for(2200ms);
}

void PulseServer::keepClocked(const std::string& sink) {
  if (kind_ == SoundServer::pipewire) return;
  // /dev/zero never ends, so the playback runs until stopHelpers(). A latency of 20 ms is 960
  // samples at 48 kHz.
  helpers_.push_back(spawn({"paplay", "--device=" + sink, "--latency-msec=20", "--raw",
                            "--format=s16le", "--rate=48000", "--channels=1", "/dev/zero"},
                           environment()));
}

bool PulseServer::play(const std::string& sink, const std::vector<float>& samples) const {
  const std::string path =
      dir_ + "/play-" + std::to_string(Clock::now().time_since_epoch().count()) + ".raw";
  writeFloats(path, samples);
  // The whole seconds of sound plus 20 s of slack: 120000 samples last 2.5 s and get 22 s.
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

// On PipeWire the daemon and its session manager die with the pulse server (their bus stays),
// so a restart finds nothing of the old graph.
void PulseServer::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Stops at one entry, the bus; on PulseAudio the list is empty. The session manager, started
  // last, goes before the daemon.
  while (companions_.size() > 1) {
    terminate(companions_.back(), SIGKILL, 3s);
    companions_.pop_back();
  }
  // The noted port ids belong to the graph that has just died and mean nothing in a new one.
  cutLinks_.clear();
}

bool PulseServer::restart() {
  // The silent playbacks are not started again: a test that needs the sinks clocked has to call
  // keepClocked() after the restart.
  stopHelpers();
  kill();
  return start();
}

}  // namespace corvena::testing
