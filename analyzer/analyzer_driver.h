// The program's entry: command line, start-up, the read loop over the frame stream and the
// exit statuses with their one line on standard error. Single-threaded; blocks on input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analyzer/speech_classifier.h"

namespace corvena::activity {

enum ExitStatus : int {
  kExitOk = 0,
  kExitUsage = 2,
  kExitEngines = 3,
  kExitInputEnded = 4,
  kExitMalformedHeader = 5,
  kExitTruncatedPayload = 6,
  kExitUndecodable = 7,
  kExitChunkFailed = 8,
  kExitFinishBatchFailed = 9,
  kExitTimelineUnfinished = 10,
  kExitLastSegmentsFailed = 11,
  kExitFinalizeFailed = 12,
};

inline constexpr std::uint32_t kWarmupFrames = 100;

struct AnalyzerIo {
  // Reads up to `size` bytes; returns how many arrived, 0 at the end of input or on error.
  std::function<std::size_t(std::uint8_t* buffer, std::size_t size)> read;
  std::FILE* out = stdout;  // standard-output mode's lines and document
  std::FILE* err = stderr;  // the one diagnostic line
};

using ClassifierFactory = std::function<std::unique_ptr<SpeechClassifier>(std::uint32_t warmup)>;

// Reads from file descriptor `fd` with read(2), retrying interrupted calls.
std::function<std::size_t(std::uint8_t*, std::size_t)> fdReader(int fd);

bool HasActivitySuffix(const std::string& path);

// `args` excludes the program name. Returns the exit status.
int runAnalyzer(const std::vector<std::string>& args, const AnalyzerIo& io,
                const ClassifierFactory& createClassifier);

}  // namespace corvena::activity
