// Fuzzes the analyzer's stream reader: the whole driver (header validation, decoding,
// reblocking, timeline, writer) on arbitrary standard input, in standard-output mode, with
// cheap fake engines (a short warm-up, so that small inputs reach the smoothing). Every run
// must end with one of the analyzer's exit statuses; the input is finite, so a run that
// does not end is a hang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analyzer/analyzer_driver.h"
#include "tests/analyzer/fake_engines.h"

namespace {

std::FILE* nullFile() {
  static std::FILE* file = std::fopen("/dev/null", "wb");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvena::activity;
  std::size_t position = 0;
  AnalyzerIo io;
  io.read = [&](std::uint8_t* buffer, std::size_t length) -> std::size_t {
    // Hand out the input in uneven pieces, as a pipe may.
    const std::size_t piece = 1 + (position * 7919 + size) % 97;
    const std::size_t n = std::min({length, size - position, piece});
    if (n > 0) std::memcpy(buffer, data + position, n);
    position += n;
    return n;
  };
  io.out = nullFile();
  io.err = nullFile();
  testing::FakeEngineLogs logs;
  logs.microphone.energyMode = true;
  logs.system.energyMode = true;
  logs.echo.fail = size > 0 && data[size - 1] == 0xEC;  // sometimes an engine that fails
  const int status = runAnalyzer({"--activity-stdout"}, io, [&](std::uint32_t) {
    return testing::makeFakeClassifier(logs, 2);
  });
  const bool known = status == 0 || (status >= 2 && status <= 12);
  if (!known || status == 2 || status == 3 || position > size) std::abort();
  return 0;
}
