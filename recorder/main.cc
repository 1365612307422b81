// corvena-recorder: reads commands on standard input, writes JSON event lines on standard
// output, and always exits with status 0.

#include "platform/runtime/real/real_runtime.h"
#include "recorder/control/event_channel.h"
#include "recorder/control/recorder_program.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace {

// Ends the process at once with status 0: the recorder's threads may still be running, so no
// static destructors are run.
[[noreturn]] void endProcess() {
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace

int main() {
  // A reader of our output that goes away must not kill the recorder mid-session.
  std::signal(SIGPIPE, SIG_IGN);

  using namespace corvena;
  runtime::RealRuntime runtime;
  recorder::LineEventChannel events(stdout);
  audio::LinuxSystemAudioPermission permission;
  recorder::RecorderProgram program(runtime, events, permission, endProcess);
  program.announceReady();
  recorder::runCommandReader(program, stdin);
  endProcess();
}
