#include "point/point_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace kdb::point {
namespace {

PointValues with_fields() {
  PointValues r;
  r.measurement = "m";
  store_field(r, "f", FieldValue(std::in_place_index<0>, 1.0));
  store_field(r, "i", FieldValue(std::in_place_index<1>, int64_t{1}));
  store_field(r, "u", FieldValue(std::in_place_index<2>, uint32_t{1}));
  store_field(r, "s", FieldValue(std::in_place_index<3>, "t"));
  store_field(r, "b", FieldValue(std::in_place_index<4>, true));
  return r;
}

// The reason of a GenericFailure, or a marker when the call did not fail that way.
template <class T>
std::string failure(const Result<T>& r) {
  if (r.ok()) return "<ok>";
  if (r.error().status != Status::GenericFailure) return "<other status>";
  return r.error().reason;
}

TEST(PointFieldTypeTest, ValuesAndNames) {
  const PointFieldType all[] = {PointFieldType::Float, PointFieldType::Integer, PointFieldType::UInteger,
                                PointFieldType::String, PointFieldType::Boolean};
  const char* values[] = {"float", "integer", "uinteger", "string", "boolean"};
  const char* names[] = {"Float", "Integer", "UInteger", "String", "Boolean"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(point_field_type_value(all[i]), values[i]);
    EXPECT_EQ(point_field_type_debug(all[i]), names[i]);
  }
}

TEST(PointRecordTest, MapsAreByteOrdered) {
  PointValues r;
  for (const char* k : {"b", "ab", "\xff", "a", "B", ""}) r.tags[k] = "x";
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.tags) keys.push_back(k);
  // "\xff" after "b": keys compare as unsigned bytes; a prefix sorts first.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "ab", "b", "\xff"}));
}

TEST(PointRecordTest, TypedReads) {
  const PointValues r = with_fields();
  EXPECT_EQ(get_float_field(r, "f").value(), 1.0);
  EXPECT_EQ(get_int_field(r, "i").value(), 1);
  EXPECT_EQ(get_uinteger_field(r, "u").value(), 1u);
  EXPECT_EQ(get_string_field(r, "s").value(), "t");
  EXPECT_EQ(get_boolean_field(r, "b").value(), true);

  // Missing name: absent, no error (also for "F": names are exact).
  EXPECT_EQ(get_float_field(r, "F").value(), std::nullopt);
  EXPECT_EQ(get_string_field(r, "x").value(), std::nullopt);

  // Another kind: GenericFailure, nothing converted (an Integer 1 is not a float and back).
  EXPECT_EQ(failure(get_float_field(r, "i")), "Field exists but is not a float");
  EXPECT_EQ(failure(get_int_field(r, "f")), "Field exists but is not an integer");
  EXPECT_EQ(failure(get_uinteger_field(r, "i")), "Field exists but is not an unsigned integer");
  EXPECT_EQ(failure(get_string_field(r, "b")), "Field exists but is not a string");
  EXPECT_EQ(failure(get_boolean_field(r, "s")), "Field exists but is not a boolean");
}

TEST(PointRecordTest, FieldTypeAndGenericRead) {
  const PointValues r = with_fields();
  EXPECT_EQ(get_field_type(r, "f"), PointFieldType::Float);
  EXPECT_EQ(get_field_type(r, "i"), PointFieldType::Integer);
  EXPECT_EQ(get_field_type(r, "u"), PointFieldType::UInteger);
  EXPECT_EQ(get_field_type(r, "s"), PointFieldType::String);
  EXPECT_EQ(get_field_type(r, "b"), PointFieldType::Boolean);
  EXPECT_EQ(get_field_type(r, "x"), std::nullopt);

  EXPECT_EQ(get_field(r, "f")->index(), 1u);
  EXPECT_EQ(get_field(r, "u")->index(), 2u);
  EXPECT_EQ(std::get<3>(*get_field(r, "i")), 1);
  EXPECT_EQ(std::get<0>(*get_field(r, "b")), true);
  auto s = get_field(r, "s");
  EXPECT_EQ(std::get<4>(*s), "t");
  // Borrowed: it points at the stored text.
  EXPECT_EQ(std::get<4>(*s).data(), std::get<3>(r.fields.at("s")).data());
  EXPECT_FALSE(get_field(r, "x").has_value());
}

TEST(PointRecordTest, SetFieldMatchesExpectedKind) {
  const JsFieldValue values[] = {
      JsFieldValue(std::in_place_index<0>, true), JsFieldValue(std::in_place_index<1>, 5.0),
      JsFieldValue(std::in_place_index<2>, uint32_t{5}), JsFieldValue(std::in_place_index<3>, int64_t{5}),
      JsFieldValue(std::in_place_index<4>, "a")};
  const char* provided[] = {"boolean", "float", "unsigned integer", "integer", "string"};
  const PointFieldType kinds[] = {PointFieldType::Boolean, PointFieldType::Float, PointFieldType::UInteger,
                                  PointFieldType::Integer, PointFieldType::String};
  for (int v = 0; v < 5; ++v) {
    for (PointFieldType expected : {PointFieldType::Float, PointFieldType::Integer, PointFieldType::UInteger,
                                    PointFieldType::String, PointFieldType::Boolean}) {
      PointValues r = with_fields();
      const FieldValue before = r.fields.at("f");
      auto res = set_field(r, "f", values[v], expected);
      if (expected == kinds[v]) {
        ASSERT_TRUE(res.ok());
        EXPECT_EQ(get_field_type(r, "f"), kinds[v]);
      } else {
        EXPECT_EQ(failure(res), std::string("Type mismatch: provided ") + provided[v] +
                                    " value but expected type " +
                                    std::string(point_field_type_debug(expected)));
        EXPECT_EQ(r.fields.at("f"), before);  // nothing stored
      }
    }
    // Without an expected kind the member decides, replacing a field of another kind.
    PointValues r = with_fields();
    ASSERT_TRUE(set_field(r, "f", values[v]).ok());
    EXPECT_EQ(get_field_type(r, "f"), kinds[v]);
  }
}

TEST(PointRecordTest, SetFieldsStoresEveryEntry) {
  PointValues r = with_fields();
  set_fields(r, {});
  EXPECT_EQ(r.fields.size(), 5u);

  std::unordered_map<std::string, JsFieldValue> values;
  values.emplace("a", JsFieldValue(std::in_place_index<1>, 1.0));
  values.emplace("i", JsFieldValue(std::in_place_index<0>, true));
  values.emplace("f", JsFieldValue(std::in_place_index<4>, "now text"));
  values.emplace("", JsFieldValue(std::in_place_index<4>, ""));
  set_fields(r, std::move(values));
  EXPECT_EQ(r.fields.size(), 7u);
  EXPECT_EQ(get_float_field(r, "a").value(), 1.0);
  EXPECT_EQ(get_boolean_field(r, "i").value(), true);  // an Integer field turned Boolean
  EXPECT_EQ(get_string_field(r, "f").value(), "now text");
  EXPECT_EQ(get_string_field(r, "").value(), "");
}

TEST(PointRecordTest, Removals) {
  PointValues r = with_fields();
  r.tags["t"] = "v";
  remove_tag(r, "absent");
  remove_tag(r, "t");
  remove_tag(r, "t");
  EXPECT_TRUE(r.tags.empty());

  ASSERT_TRUE(remove_field(r, "f").ok());
  EXPECT_EQ(failure(remove_field(r, "f")), "Field 'f' not found");
  EXPECT_EQ(failure(remove_field(r, "it's")), "Field 'it's' not found");
  EXPECT_EQ(r.fields.size(), 4u);
}

// The record's maps against std::map as the model, under a seeded mix of stores, removals and
// whole-object stores, with keys that share prefixes and bytes above 0x7F.
TEST(PointRecordTest, MapsBehaveAsOrderedMapsUnderMixedUpdates) {
  PointValues r;
  std::map<std::string, FieldValue> fields;
  std::map<std::string, std::string> tags;
  std::mt19937 rng(20261226);
  const std::vector<std::string> names = {"",     "a",        "ab", "abc", "b",  "B",   "\x7f", "\x80",
                                          "\xff", "\xff\x01", "zz", "m",   "m1", "m10", "m2"};
  auto pick = [&] { return names[rng() % names.size()]; };
  for (int step = 0; step < 5000; ++step) {
    const std::string name = pick();
    switch (rng() % 6) {
      case 0:
      case 1: {
        const auto v = static_cast<int64_t>(rng());
        store_field(r, name, FieldValue(std::in_place_index<1>, v));
        fields.insert_or_assign(name, FieldValue(std::in_place_index<1>, v));
        break;
      }
      case 2: {
        const bool had = fields.erase(name) == 1;
        EXPECT_EQ(remove_field(r, name).ok(), had);
        break;
      }
      case 3: {
        std::unordered_map<std::string, JsFieldValue> batch;
        for (int k = 0, n = static_cast<int>(rng() % 6); k < n; ++k) {
          const std::string key = pick();
          batch.insert_or_assign(key, JsFieldValue(std::in_place_index<4>, key + "!"));
        }
        for (const auto& [k, v] : batch)
          fields.insert_or_assign(k, FieldValue(std::in_place_index<3>, k + "!"));
        set_fields(r, std::move(batch));
        break;
      }
      case 4:
        r.tags[name] = std::to_string(step);
        tags[name] = std::to_string(step);
        break;
      default:
        remove_tag(r, name);
        tags.erase(name);
        break;
    }
    ASSERT_EQ(r.fields.size(), fields.size());
    ASSERT_TRUE(
        std::equal(r.fields.begin(), r.fields.end(), fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }))
        << "step " << step;
    ASSERT_TRUE(
        std::equal(r.tags.begin(), r.tags.end(), tags.begin(), tags.end(),
                   [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }))
        << "step " << step;
    for (const auto& n : names) ASSERT_EQ(get_field_type(r, n).has_value(), fields.count(n) == 1) << n;
  }
}

TEST(PointRangeTest, CheckedConversions) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string u32 = " is out of range for an unsigned 32-bit integer (0 to 4294967295)";
  const std::string i64 =
      " is out of range for a signed 64-bit integer (-9223372036854775808 to 9223372036854775807)";

  // Each case converts to its value, or fails with InvalidArg naming the number and the range.
  auto check = [](const auto& cases, auto convert, const std::string& range) {
    for (const auto& c : cases) {
      auto r = convert(c.in);
      if (c.out) {
        ASSERT_TRUE(r.ok()) << c.in;
        EXPECT_EQ(*r, *c.out);
      } else {
        ASSERT_FALSE(r.ok()) << c.in;
        EXPECT_EQ(r.error().status, Status::InvalidArg);
        EXPECT_EQ(r.error().reason, std::string("Value ") + c.shown + range);
      }
    }
  };

  struct U32Case {
    double in;
    std::optional<uint32_t> out;
    const char* shown;
  };
  const U32Case u32_cases[] = {
      {0, 0u, ""},
      {-0.0, 0u, ""},
      {-0.9, 0u, ""},
      {1.9, 1u, ""},
      {42, 42u, ""},
      {4294967295.0, 4294967295u, ""},
      {4294967295.9, 4294967295u, ""},
      {-1, {}, "-1"},
      {-1.5, {}, "-1.5"},
      {4294967296.0, {}, "4294967296"},
      {nan, {}, "NaN"},
      {inf, {}, "Infinity"},
      {-inf, {}, "-Infinity"},
      {1e300, {}, "1e+300"},
  };
  check(u32_cases, checked_uint32, u32);

  struct I64Case {
    double in;
    std::optional<int64_t> out;
    const char* shown;
  };
  const I64Case i64_cases[] = {
      {0, 0, ""},
      {-5.7, -5, ""},
      {5.7, 5, ""},
      {-9223372036854775808.0, std::numeric_limits<int64_t>::min(), ""},
      {9223372036854774784.0, 9223372036854774784, ""},  // largest double below 2^63
      {9223372036854775808.0, {}, "9223372036854775808"},
      {-9223372036854777856.0, {}, "-9223372036854777856"},  // next double below -2^63
      {nan, {}, "NaN"},
      {inf, {}, "Infinity"},
      {-inf, {}, "-Infinity"},
  };
  check(i64_cases, checked_int64, i64);
}

}  // namespace
}  // namespace kdb::point
