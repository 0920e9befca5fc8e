// TEMPORARY stand-in until the runtime lands.
#include <thread>
#include "runtime/runtime.h"
namespace kdb::runtime {
void start() {}
void shutdown() {}
bool running() { return true; }
void spawn(Task task) { std::thread(std::move(task)).detach(); }
void spawn_blocking(Task job) { std::thread(std::move(job)).detach(); }
}  // namespace kdb::runtime
