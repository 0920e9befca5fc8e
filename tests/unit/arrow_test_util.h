#pragma once
// Shared by the Arrow unit tests: fixture files (written by tests/fixtures/gen_arrow_fixtures.js
// with the apache-arrow package) and rows as tagged JSON for comparison with expected.json.

#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrow/ipc_reader.h"
#include "arrow/json_rows.h"

namespace kdb::arrow::testing {

inline std::string fixture_dir() { return std::string(KORVELDB_BINARY_DIR) + "/fixtures"; }

// Reads a generated fixture. A missing or empty file stops the test that asked for it: the bytes
// are never handed on as if they were an (empty) stream.
inline std::vector<uint8_t> read_fixture_file(const std::string& path, const char* generator) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.is_open() || bytes.empty()) {
    throw std::runtime_error("fixture " + path + " is missing or empty: " + generator +
                             " writes it in the CTest fixture setup (ctest runs it first; it needs node "
                             "and npm ci)");
  }
  return bytes;
}

inline std::vector<uint8_t> read_fixture(const std::string& name) {
  return read_fixture_file(fixture_dir() + "/" + name, "tests/fixtures/gen_arrow_fixtures.js");
}

// Where each message of a whole stream lies: header and body offsets and lengths, up to the end
// marker.
struct Frame {
  size_t header_at, header_len, body_at, body_len;
};

inline std::vector<Frame> frames(const std::vector<uint8_t>& s) {
  std::vector<Frame> out;
  size_t at = 0;
  while (at + 8 <= s.size()) {
    int32_t len;
    std::memcpy(&len, s.data() + at + 4, 4);
    if (len == 0) break;
    std::span<const uint8_t> header(s.data() + at + 8, size_t(len));
    size_t body = size_t(message_body_length(header).value());
    out.push_back({at + 8, size_t(len), at + 8 + size_t(len), body});
    at += 8 + size_t(len) + body;
  }
  return out;
}

inline nlohmann::json expected_fixtures() {
  auto bytes = read_fixture("expected.json");
  return nlohmann::json::parse(bytes.begin(), bytes.end());
}

inline nlohmann::json tagged(const JsonValue& v) {
  using nlohmann::json;
  switch (v.v.index()) {
    case 0: return nullptr;
    case 1: return std::get<bool>(v.v);
    case 2: return json{{"u", std::to_string(std::get<uint64_t>(v.v))}};
    case 3: return json{{"i", std::to_string(std::get<int64_t>(v.v))}};
    case 4: return json{{"d", std::get<double>(v.v)}};
    case 5: return std::get<std::string>(v.v);
    case 6: {
      json a = json::array();
      for (auto& e : std::get<JsonArray>(v.v)) a.push_back(tagged(e));
      return a;
    }
    default: {
      json o = json::array();
      for (auto& [k, e] : std::get<JsonObject>(v.v)) o.push_back(json::array({k, tagged(e)}));
      return json{{"o", o}};
    }
  }
}

inline nlohmann::json tagged(const JsonRow& row) {
  nlohmann::json o = nlohmann::json::array();
  for (size_t k = 0; k < row.values.size(); ++k)
    o.push_back(nlohmann::json::array({row.shape->keys[k], tagged(row.values[k])}));
  return nlohmann::json{{"o", o}};
}

}  // namespace kdb::arrow::testing
