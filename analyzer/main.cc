// corvena-activity-analyzer: reads the two-source frame stream on standard input and writes
// the speaker-activity timeline (see analyzer_driver.h).
#include <csignal>
#include <string>
#include <vector>

#include "analyzer/analyzer_driver.h"
#include "analyzer/engines/native_engines.h"

int main(int argc, char** argv) {
  // A closed standard output must surface as a failed write (an exit status), not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  corvena::activity::silenceEngineLogging();
  const std::vector<std::string> args(argv + 1, argv + argc);
  corvena::activity::AnalyzerIo io;
  io.read = corvena::activity::fdReader(0);
  return corvena::activity::runAnalyzer(args, io, corvena::activity::CreateNativeSpeechClassifier);
}
