/*
 * Checks how a point becomes one line of line protocol text: measurement, tags, fields, then a
 * timestamp. Field values are tested alone first, then whole lines with default tags and escaping,
 * then the timestamp. A record's own timestamp is used when present; otherwise a clock is read and
 * scaled to the requested precision. That clock is either a function passed to the call or the
 * process-wide wall clock source, which one test replaces and must restore.
 */
#include "point/line_protocol.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "common/wall_clock.h"

namespace kdb::point {
namespace {

// These helpers pick the variant alternative by index, so a literal such as 1 cannot land in
// another numeric kind through conversion. The indices must follow the declared order of
// FieldValue.
FieldValue f64(double v) { return FieldValue(std::in_place_index<0>, v); }
FieldValue i64(int64_t v) { return FieldValue(std::in_place_index<1>, v); }
FieldValue u32(uint32_t v) { return FieldValue(std::in_place_index<2>, v); }
FieldValue str(std::string v) { return FieldValue(std::in_place_index<3>, std::move(v)); }
FieldValue boolean(bool v) { return FieldValue(std::in_place_index<4>, v); }

std::string float_text(double v) { return format_field_value(f64(v)); }

// 1700000000.123456789 s after the epoch.
ClockReading fixed_clock() { return {1700000000u, 123456789u}; }
// The largest seconds count: scaled to milliseconds or finer, it no longer fits 64 bits.
ClockReading far_clock() { return {UINT64_MAX, 999999999u}; }

// Floats are written with the fewest digits that read back to the same double, without an
// exponent. Zeros fill the places after those digits: 1e23 is not exactly representable, yet it
// prints as 1 and 23 zeros. 9007199254740993 is 2^53 + 1, which the literal already rounds to
// 2^53. The sign is kept for -0 and -inf but dropped for NaN.
TEST(LineProtocolTest, FloatText) {
  struct Case {
    double in;
    std::string out;
  };
  const Case cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {100.0, "100"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e21, "1000000000000000000000"},
      {1e23, "1" + std::string(23, '0')},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {-0.001, "-0.001"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {-std::numeric_limits<double>::max(), "-17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::min(), "0." + std::string(307, '0') + "22250738585072014"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.in), c.out) << c.in;
}

// The suffix carries the type: i for signed, u for unsigned, none for a float. Strings are quoted,
// and inside the quotes only the quote and the backslash are escaped; comma, space, equals sign
// and newline stay as they are.
TEST(LineProtocolTest, FieldValueText) {
  EXPECT_EQ(format_field_value(i64(-5)), "-5i");
  EXPECT_EQ(format_field_value(i64(std::numeric_limits<int64_t>::min())), "-9223372036854775808i");
  EXPECT_EQ(format_field_value(i64(std::numeric_limits<int64_t>::max())), "9223372036854775807i");
  EXPECT_EQ(format_field_value(u32(7)), "7u");
  EXPECT_EQ(format_field_value(u32(4294967295u)), "4294967295u");
  EXPECT_EQ(format_field_value(boolean(false)), "false");
  EXPECT_EQ(format_field_value(boolean(true)), "true");
  EXPECT_EQ(format_field_value(str("")), "\"\"");
  EXPECT_EQ(format_field_value(str("a\"b\\c, =\n")), "\"a\\\"b\\\\c, =\n\"");
}

// Random bit patterns cover every exponent; each text must read back to the same bits. A fresh
// string per value keeps the text at the end of its allocation, where a sanitizer sees overruns.
TEST(LineProtocolTest, FloatTextRoundTrips) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  int checked = 0;
  while (checked < 1000000) {
    const uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN and infinity patterns are skipped and do not count towards the million.
    if (!std::isfinite(v)) continue;
    const std::string text = float_text(v);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    double back = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    // The end pointer must reach the end of the text; otherwise a valid number followed by stray
    // characters would pass.
    ASSERT_TRUE(r.ec == std::errc() && r.ptr == text.data() + text.size()) << text;
    uint64_t back_bits;
    std::memcpy(&back_bits, &back, sizeof back);
    // Comparing bits tells -0 from 0, which == on doubles would not.
    ASSERT_EQ(back_bits, bits) << text;
    ++checked;
  }
}

// Gives the line m,a=b s="hi",x=1.5 5. Field x is set before s, but fields are written in key
// order.
PointValues sample() {
  PointValues r;
  r.measurement = "m";
  r.timestamp = 5;
  r.tags["a"] = "b";
  r.fields["x"] = f64(1.5);
  r.fields["s"] = str("hi");
  return r;
}

// Each row is a record, its default tags and the expected line; nullopt means that no line is
// produced, as for a record without fields or without a measurement. Default tags come first,
// sorted by bytes (B before b), and one with an empty name or with the name of an own tag is
// dropped.
TEST(LineProtocolTest, Lines) {
  struct Case {
    const char* what;
    PointValues record;
    DefaultTags defaults;
    bool use_defaults;
    std::optional<std::string> line;
  };
  // Applies an edit to a fresh sample, so that each case states only what differs.
  auto make = [](auto&& edit) {
    PointValues r = sample();
    edit(r);
    return r;
  };
  const Case cases[] = {
      {"basic", sample(), {}, false, "m,a=b s=\"hi\",x=1.5 5"},
      {"defaults, clash dropped", sample(), {{"a", "z"}, {"c", "d"}}, true, "m,c=d,a=b s=\"hi\",x=1.5 5"},
      {"defaults sorted, before own tags",
       sample(),
       {{"zz", "1"}, {"b", "2"}, {"B", "3"}, {"", "skip"}, {"c", ""}},
       true,
       "m,B=3,b=2,c=,zz=1,a=b s=\"hi\",x=1.5 5"},
      {"empty defaults map", sample(), {}, true, "m,a=b s=\"hi\",x=1.5 5"},
      {"no field", make([](PointValues& r) { r.fields.clear(); }), {}, false, std::nullopt},
      {"no measurement",
       make([](PointValues& r) { r.measurement.reset(); }),
       {{"c", "d"}},
       true,
       std::nullopt},
      {"empty measurement",
       make([](PointValues& r) {
         // An empty measurement still gives a line, unlike a missing one; the line then starts
         // with the space before the fields.
         r.measurement = "";
         r.tags.clear();
         r.fields = {{"x", f64(1)}};
       }),
       {},
       false,
       " x=1 5"},
      {"empty measurement with tag",
       make([](PointValues& r) {
         r.measurement = "";
         r.fields = {{"x", f64(1)}};
       }),
       {},
       false,
       ",a=b x=1 5"},
      {"empty field name",
       make([](PointValues& r) {
         r.tags.clear();
         r.fields = {{"", f64(1.5)}};
       }),
       {},
       false,
       "m =1.5 5"},
      {"empty tag name skipped, empty value kept",
       make([](PointValues& r) {
         // For tags an empty name drops the pair, while an empty value is written as k=. An empty
         // field name, in the case above, is kept.
         r.tags = {{"", "v"}, {"k", ""}};
         r.fields = {{"x", f64(1)}};
       }),
       {},
       false,
       "m,k= x=1 5"},
      {"escaping",
       make([](PointValues& r) {
         // The escaped set depends on the position. The measurement escapes space, comma and
         // backslash but not the equals sign; tag names, tag values and field names escape all
         // four. The newline passes through as it is.
         r.measurement = "a b,c\\=\n";
         r.tags = {{"k=1", "v, =\\"}};
         r.fields = {{"f ,=\\", str("q\"\\ ,=")}};
       }),
       {{"d k", "d=v"}},
       true,
       "a\\ b\\,c\\\\=\n,d\\ k=d\\=v,k\\=1=v\\,\\ \\=\\\\ f\\ \\,\\=\\\\=\"q\\\"\\\\ ,=\" 5"},
      {"non-ASCII passes through",
       make([](PointValues& r) {
         r.measurement = "m\xc3\xa9\t";
         r.tags = {{"\xe2\x82\xac", "\xf0\x9f\x98\x80"}};
         r.fields = {{"x", f64(1)}};
       }),
       {},
       false,
       "m\xc3\xa9\t,\xe2\x82\xac=\xf0\x9f\x98\x80 x=1 5"},
      {"every kind, key order",
       make([](PointValues& r) {
         r.tags.clear();
         r.timestamp = 4294967295u;
         // Listed out of order on purpose: the line must come out as b, f, i, s, u.
         r.fields = {{"f", f64(-0.0)}, {"i", i64(-5)}, {"u", u32(7)}, {"s", str("")}, {"b", boolean(false)}};
       }),
       {},
       false,
       "m b=false,f=-0,i=-5i,s=\"\",u=7u 4294967295"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_line_protocol(c.record, std::nullopt, c.use_defaults ? &c.defaults : nullptr, fixed_clock),
              c.line)
        << c.what;
    // The ordered-map form gives the same line.
    std::map<std::string, std::string> sorted(c.defaults.begin(), c.defaults.end());
    // Passing Second here must not change the result, because the timestamp set in the record is
    // written without scaling.
    EXPECT_EQ(to_line_protocol(c.record, TimeUnitV2::Second, c.use_defaults ? &sorted : nullptr, fixed_clock),
              c.line)
        << c.what;
  }
}

TEST(LineProtocolTest, ManyDefaultTags) {
  // More default tags than fit the on-stack list.
  PointValues r = sample();
  DefaultTags defaults;
  std::string expected_tags;
  // Zero padding makes byte order equal to number order, d002 before d010, so the expected text
  // can be built in loop order. Each name takes four characters and a terminator.
  for (int i = 0; i < 100; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "d%03d", i);
    defaults.emplace(name, "v");
    expected_tags.append(",").append(name).append("=v");
  }
  EXPECT_EQ(to_line_protocol(r, std::nullopt, &defaults, fixed_clock),
            "m" + expected_tags + ",a=b s=\"hi\",x=1.5 5");
}

TEST(LineProtocolTest, Timestamps) {
  PointValues r = sample();
  // Precision does not touch a timestamp that the record already has.
  for (auto p : {std::optional<TimeUnitV2>(), std::optional(TimeUnitV2::Second),
                 std::optional(TimeUnitV2::Nanosecond)}) {
    EXPECT_EQ(to_line_protocol(r, p, nullptr, fixed_clock), "m,a=b s=\"hi\",x=1.5 5");
  }

  // From here on the stamp comes from the clock. Coarser units cut off the rest and do not round:
  // 123456789 ns becomes 123456 in microseconds, dropping 789.
  r.timestamp.reset();
  struct Case {
    std::optional<TimeUnitV2> precision;
    ClockFn clock;
    std::string stamp;
  };
  const Case cases[] = {
      {std::nullopt, fixed_clock, "1700000000123456789"},
      {TimeUnitV2::Nanosecond, fixed_clock, "1700000000123456789"},
      {TimeUnitV2::Microsecond, fixed_clock, "1700000000123456"},
      {TimeUnitV2::Millisecond, fixed_clock, "1700000000123"},
      {TimeUnitV2::Second, fixed_clock, "1700000000"},
      {TimeUnitV2::Second, [] { return ClockReading{}; }, "0"},
      // No overflow: (2^64 - 1) * 10^9 + 999999999 in 128 bits.
      {std::nullopt, far_clock, "18446744073709551615999999999"},
      {TimeUnitV2::Millisecond, far_clock, "18446744073709551615999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_line_protocol(r, c.precision, nullptr, c.clock), "m,a=b s=\"hi\",x=1.5 " + c.stamp);
  }

  // The real clock: nanoseconds have 19 digits in this era, seconds 10.
  auto ns = to_line_protocol(r, std::nullopt, nullptr);
  auto s = to_line_protocol(r, TimeUnitV2::Second, nullptr);
  ASSERT_TRUE(ns && s);
  // Counts the characters after the last space, which are the timestamp digits.
  EXPECT_EQ(ns->size() - ns->rfind(' ') - 1, 19u);
  EXPECT_EQ(s->size() - s->rfind(' ') - 1, 10u);
}

// The system clock read where a nanosecond count in 64 bits, or a 32-bit time_t, no longer holds:
// the clock source is set under the line protocol code, which reads it as any clock.
WallTime g_wall_time;
// Installs a fixed wall clock for its lifetime and puts the previous source back on destruction.
// Instances share g_wall_time, and the destructor does not restore that time, so they must not be
// nested.
class SetWallClock {
 public:
  // The lambda captures nothing and reads the global on each call, so the time assigned in the
  // body is seen although the source is installed first.
  explicit SetWallClock(WallTime t) : previous_(set_wall_clock_source([] { return g_wall_time; })) {
    g_wall_time = t;
  }
  ~SetWallClock() { set_wall_clock_source(previous_); }

 private:
  WallClockSource previous_;
};

// The instants lie on both sides of common limits: 9223372036 s and 854775808 ns together are 2^63
// ns, one more than a signed 64-bit count holds. A time before the epoch is written as 0, even
// when it is only 1 ns before, as with {-1, 999999999}.
TEST(LineProtocolTest, SystemClockAtAnyInstant) {
  PointValues r = sample();
  r.timestamp.reset();
  const struct {
    WallTime clock;
    std::optional<TimeUnitV2> precision;
    std::string stamp;
  } cases[] = {
      {{10000000000, 5}, TimeUnitV2::Second, "10000000000"},  // the year 2286
      {{10000000000, 5}, std::nullopt, "10000000000000000005"},
      {{10000000000, 5}, TimeUnitV2::Millisecond, "10000000000000"},
      {{10000000000, 123456789}, TimeUnitV2::Microsecond, "10000000000123456"},
      {{9223372036, 854775808}, std::nullopt, "9223372036854775808"},  // 2262-04-11, 2^63 ns
      {{2147483648, 1}, std::nullopt, "2147483648000000001"},          // 2038-01-19, 2^31 s
      {{2147483648, 1}, TimeUnitV2::Second, "2147483648"},
      {{4294967296, 0}, TimeUnitV2::Second, "4294967296"},  // 2106, 2^32 s
      {{INT64_MAX, 999999999}, std::nullopt, "9223372036854775807999999999"},
      {{-1, 999999999}, std::nullopt, "0"},  // before the epoch
      {{0, 0}, TimeUnitV2::Second, "0"},
  };
  for (const auto& c : cases) {
    // Lives for one iteration, so the source is restored before the next case installs its own.
    SetWallClock at(c.clock);
    EXPECT_EQ(to_line_protocol(r, c.precision, nullptr), "m,a=b s=\"hi\",x=1.5 " + c.stamp) << c.stamp;
  }

  // Restored: the real clock again.
  const WallTime now = read_realtime_clock();
  EXPECT_GT(now.seconds, 1700000000);
  EXPECT_GE(now.nanoseconds, 0);
  EXPECT_LT(now.nanoseconds, 1000000000);
  // The last case left g_wall_time at 0, so a source that was not restored would return 0 seconds
  // and fail here.
  EXPECT_GE(wall_clock_now().seconds, now.seconds);
}

}  // namespace
}  // namespace kdb::point
