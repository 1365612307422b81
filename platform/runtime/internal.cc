/*
 * Turns broken runtime contracts into an immediate abort: an exception escaping a queue task and a
 * call made off its queue both end in fatal.
 */
#include "platform/runtime/internal.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace corvena::runtime::internal {

void fatal(const std::string& message) {
  std::fprintf(stderr, "corvena runtime: %s\n", message.c_str());
  // abort() need not flush stdio buffers, so the message goes out first.
  std::fflush(stderr);
  std::abort();
}

void runTask(const Task& task, const std::string& queueLabel) {
  try {
    task();
  } catch (const TaskUnwind&) {
    // Must come before the catch-all, which would turn the unwinding at teardown into an abort;
    // fiberMain catches it further up.
    throw;
  } catch (const std::exception& e) {
    fatal("a task of queue \"" + queueLabel + "\" threw an exception: " + e.what());
  } catch (...) {
    fatal("a task of queue \"" + queueLabel + "\" threw an exception");
  }
}

}  // namespace corvena::runtime::internal

namespace corvena::runtime {

void assertOnQueue(const SerialQueue& queue, std::source_location where) {
  if (queue.isCurrent()) return;
  internal::fatal(std::string(where.function_name()) + " ran off its queue \"" + queue.label() +
                  "\"");
}

}  // namespace corvena::runtime
