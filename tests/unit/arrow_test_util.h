#pragma once
// Shared by the Arrow unit tests: fixture files (written by tests/fixtures/gen_arrow_fixtures.js
// with the apache-arrow package) and rows as tagged JSON for comparison with expected.json.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arrow/json_rows.h"

namespace kdb::arrow::testing {

inline std::string fixture_dir() { return std::string(KORVELDB_BINARY_DIR) + "/fixtures"; }

// Generates the fixtures on first use when the build has not done so yet.
inline std::vector<uint8_t> read_fixture(const std::string& name) {
  static bool generated = [] {
    std::ifstream probe(fixture_dir() + "/expected.json");
    if (probe) return true;
    std::string cmd = "cd '" + std::string(KORVELDB_SOURCE_DIR) +
                      "' && node tests/fixtures/gen_arrow_fixtures.js '" + fixture_dir() + "' >/dev/null";
    return std::system(cmd.c_str()) == 0;
  }();
  (void)generated;
  std::ifstream in(fixture_dir() + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline nlohmann::json expected_fixtures() {
  auto bytes = read_fixture("expected.json");
  return nlohmann::json::parse(bytes.begin(), bytes.end());
}

inline nlohmann::json tagged(const JsonValue& v) {
  using nlohmann::json;
  switch (v.v.index()) {
    case 0:
      return nullptr;
    case 1:
      return std::get<bool>(v.v);
    case 2:
      return json{{"u", std::to_string(std::get<uint64_t>(v.v))}};
    case 3:
      return json{{"i", std::to_string(std::get<int64_t>(v.v))}};
    case 4:
      return json{{"d", std::get<double>(v.v)}};
    case 5:
      return std::get<std::string>(v.v);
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
