#pragma once
// A number as a script wrote it, for messages: the shortest text that reads back to it, and
// JavaScript's spelling of NaN and the infinities.

#include <string>

namespace kdb {

std::string number_text(double v);

}  // namespace kdb
