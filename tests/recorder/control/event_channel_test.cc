/*
 * Emits events into a temporary file and reads it back, checking that each serialisable event
 * becomes one complete JSON line, even when several threads share the channel.
 */
#include "recorder/control/event_channel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvena::recorder {
namespace {

std::vector<std::string> linesOf(std::FILE* file) {
  std::rewind(file);
  std::vector<std::string> lines;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length = 0;
  while ((length = ::getline(&line, &capacity, file)) >= 0) lines.emplace_back(line, length);
  // getline allocates and grows this one buffer across calls, so it is freed once, after the loop.
  std::free(line);
  return lines;
}

TEST(LineEventChannel, WritesOneFlushedLinePerEventAndDropsUnserialisableOnes) {
  std::FILE* file = std::tmpfile();
  LineEventChannel channel(file);
  Event ready = makeEvent("ready");
  ready["sourceHealthV2"] = true;
  channel.emit(ready);
  Event broken = makeEvent("audioLevel");
  // JSON has no NaN, so the whole event is dropped and leaves no partial line.
  broken["rms"] = std::nan("");
  channel.emit(broken);
  Event warn = makeEvent("warn");
  // The line feed must be written as an escape, or one event would span two lines.
  warn["message"] = "two\nlines";
  channel.emit(warn);
  EXPECT_EQ(linesOf(file),
            (std::vector<std::string>{"{\"event\":\"ready\",\"sourceHealthV2\":true}\n",
                                      "{\"event\":\"warn\",\"message\":\"two\\nlines\"}\n"}));
  std::fclose(file);
}

TEST(LineEventChannel, ConcurrentEmitsNeverInterleave) {
  std::FILE* file = std::tmpfile();
  LineEventChannel channel(file);
  constexpr int kThreads = 4;
  constexpr int kEvents = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is copied because the loop changes it while threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEvents; ++i) {
        Event event = makeEvent("audioLevel");
        event["thread"] = t;
        // Lengths vary from 100 to 499 characters.
        event["padding"] = std::string(static_cast<size_t>(100 + (i % 400)), 'x');
        channel.emit(event);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = linesOf(file);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEvents));
  for (const auto& line : lines) {
    // Interleaved writes would leave text that does not parse.
    EXPECT_TRUE(Event::accept(line)) << line;
  }
  std::fclose(file);
}

}  // namespace
}  // namespace corvena::recorder
