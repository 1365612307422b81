#pragma once
// Helpers shared by the runtime implementations; not part of the seam.

#include <string>

#include "platform/runtime/runtime.h"

namespace corvena::runtime::internal {

// Writes "corvena runtime: <message>" to stderr and aborts: a broken invariant of the caller.
[[noreturn]] void fatal(const std::string& message);

// Thrown by the runtime itself into a task blocked when its runtime is torn down, so that the
// task's frames unwind and release what they own. Never caught by tasks' own code (it is no
// std::exception); runTask lets it through.
struct TaskUnwind {};

// Runs a queue task. A task that throws would unwind into the runtime's own frames (or off a
// fiber's stack), so an escaping exception aborts, naming the queue.
void runTask(const Task& task, const std::string& queueLabel);

}  // namespace corvena::runtime::internal
