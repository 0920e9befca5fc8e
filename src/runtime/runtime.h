#pragma once
// TEMPORARY stand-in until the runtime lands.
#include <functional>
namespace kdb::runtime {
using Task = std::function<void()>;
void start();
void shutdown();
bool running();
void spawn(Task task);
void spawn_blocking(Task job);
}  // namespace kdb::runtime
