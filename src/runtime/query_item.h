#pragma once
// One element of a query's item channel: an item of the serializer's kind, or a failure that errors
// the script's stream once the items queued before it have been delivered.

#include <cstddef>
#include <variant>

#include "common/result.h"

namespace kdb::runtime {

template <class T>
using QueryItem = std::variant<T, Error>;

// Items in flight between a result task and the script's stream.
inline constexpr std::size_t kItemChannelCapacity = 100;

}  // namespace kdb::runtime
