#pragma once
// JSON string literals for the texts we build ourselves: the query ticket and generated row code.

#include <string>
#include <string_view>

namespace kdb {

// Appends `text` as a JSON string: RFC 8259's required escapes and nothing more.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kdb
