// Frame streams the analyzer must refuse, with the exit status and the one line on standard
// error each one ends in. The driver's in-process table runs them all; the process tests run a
// few to show that the program answers as the driver does.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "tests/analyzer/stream_builder.h"

namespace corvena::activity::testing {

struct MalformedStream {
  std::string name;
  std::vector<std::uint8_t> bytes;
  int status;
  std::string err;  // "" when the status alone tells what happened
  // Input bytes the driver reads before it stops; unchecked when negative.
  long long consumed = -1;
};

// Test names say which row failed; the bytes would say nothing.
inline void PrintTo(const MalformedStream& c, std::ostream* os) {
  *os << c.name;
}

inline constexpr const char* kInputEnded = "activity analyzer: input ended before finish\n";
inline constexpr const char* kMalformedHeader = "activity analyzer: malformed frame header\n";
inline constexpr const char* kTruncatedPayload = "activity analyzer: truncated frame payload\n";

// `seconds` of silence in 100 ms chunks: past the warm-up, so segments are confirmed on the way.
inline StreamBuilder silentSeconds(int seconds) {
  StreamBuilder stream;
  for (std::uint64_t start = 0; start < std::uint64_t(seconds) * 16000; start += 1600) {
    stream.silent(start, 1600);
  }
  return stream;
}

inline std::vector<MalformedStream> malformedStreams() {
  std::vector<MalformedStream> cases;
  cases.push_back({"empty_input", {}, 4, kInputEnded, 0});
  cases.push_back({"part_of_a_header", std::vector<std::uint8_t>(20, 0x41), 4, kInputEnded, 20});
  cases.push_back({"chunk_without_finish", StreamBuilder().silent(0, 800).take(), 4, kInputEnded});
  // Cut between two messages after segments were confirmed: the next header read fails.
  cases.push_back({"cut_between_messages", silentSeconds(5).take(), 4, kInputEnded});

  std::vector<std::uint8_t> chunkVersion2 = StreamBuilder().silent(0, 160).take();
  chunkVersion2[4] = 2;
  cases.push_back({"chunk_header_version_2", chunkVersion2, 5, kMalformedHeader, 32});
  std::vector<std::uint8_t> finishVersion2 = StreamBuilder().Finish(0).take();
  finishVersion2[4] = 2;
  cases.push_back({"finish_header_version_2", finishVersion2, 5, kMalformedHeader, 32});

  std::vector<std::uint8_t> shortPayload = StreamBuilder().silent(0, 160).take();
  shortPayload.resize(32 + 320);
  cases.push_back({"truncated_payload", shortPayload, 6, kTruncatedPayload, 32 + 320});
  std::vector<std::uint8_t> cutPayload = silentSeconds(5).take();
  cutPayload.resize(cutPayload.size() - 1000);
  cases.push_back({"cut_inside_the_last_payload", cutPayload, 6, kTruncatedPayload});

  cases.push_back({"overlapping_chunk",
                   StreamBuilder().silent(0, 800).silent(799, 100).Finish(1000).take(), 8, ""});
  cases.push_back({"finish_before_the_end_of_the_last_chunk",
                   StreamBuilder().silent(0, 800).Finish(799).take(), 9, ""});
  return cases;
}

inline const MalformedStream& malformedStreamNamed(const std::string& name) {
  static const std::vector<MalformedStream> cases = malformedStreams();
  for (const MalformedStream& c : cases) {
    if (c.name == name) return c;
  }
  std::abort();
}

}  // namespace corvena::activity::testing
