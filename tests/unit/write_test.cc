/*
 * Exercises get_write_path, which turns an address, a database, optional write options and an
 * optional org into a request URL paired with the options in effect. One table-driven test
 * compares whole URLs and another inspects the returned options. The remaining two cover failures,
 * where the error line printed to stdout is checked as well as the failed result.
 */
#include "write/write.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <optional>
#include <string>

namespace kdb::write {
namespace {

// An unset no_sync here differs from passing no options: the table expects the v2 endpoint for the
// former and v3 for the latter.
WriteOptions opts(std::optional<bool> no_sync, std::optional<Precision> precision = std::nullopt) {
  WriteOptions o;
  o.gzip = true;
  o.no_sync = no_sync;
  o.precision = precision;
  return o;
}

struct Case {
  const char* address;
  const char* database;
  std::optional<WriteOptions> options;
  // Unset leaves the org parameter out of the URL, while an empty string still yields "&org=".
  std::optional<std::string_view> org;
  const char* expected;
};

TEST(WriteGetWritePath, BuildsTheUrl) {
  // The spelling follows the Precision alternative, not the endpoint: the V2 millisecond gives
  // "ms" even on the v3 path, and the V3 second gives "second" on the v2 path.
  const Precision ms{Precision::V2{TimeUnitV2::Millisecond}};
  const Precision second{Precision::V3{TimeUnitV3::Second}};
  const Precision us{Precision::V2{TimeUnitV2::Microsecond}};
  // The path is appended to the address as plain text, so a trailing slash doubles, and after
  // "?x=1" the path lands in the query and db joins with "&".
  const Case cases[] = {
      {"http://h:8181", "db1", std::nullopt, std::nullopt,
       "http://h:8181/api/v3/write_lp?db=db1&precision=nanosecond"},
      {"http://h:8181", "db1", opts(std::nullopt), std::nullopt,
       "http://h:8181/api/v2/write?bucket=db1&precision=nanosecond"},
      {"http://h:8181", "db1", opts(true, ms), "o1",
       "http://h:8181/api/v3/write_lp?db=db1&precision=ms&org=o1"},
      {"http://h:8181", "db1", opts(false, second), std::nullopt,
       "http://h:8181/api/v2/write?bucket=db1&precision=second"},
      {"http://h:8181", "db1", opts(std::nullopt, us), std::nullopt,
       "http://h:8181/api/v2/write?bucket=db1&precision=us"},
      {"http://h:8181/", "db1", std::nullopt, std::nullopt,
       "http://h:8181//api/v3/write_lp?db=db1&precision=nanosecond"},
      {"http://h/base", "db1", std::nullopt, std::nullopt,
       "http://h/base/api/v3/write_lp?db=db1&precision=nanosecond"},
      {"http://h/p?x=1", "db1", std::nullopt, std::nullopt,
       "http://h/p?x=1/api/v3/write_lp&db=db1&precision=nanosecond"},
      {"http://h", "a b&c=d\xC3\xA9", std::nullopt, "o p",
       "http://h/api/v3/write_lp?db=a+b%26c%3Dd%C3%A9&precision=nanosecond&org=o+p"},
      {"http://h", "", std::nullopt, "", "http://h/api/v3/write_lp?db=&precision=nanosecond&org="},
      {"localhost:8086", "db1", std::nullopt, std::nullopt,
       "localhost:8086/api/v3/write_lp?db=db1&precision=nanosecond"},
  };
  for (const auto& c : cases) {
    auto r = get_write_path(c.address, c.database, c.options, c.org);
    ASSERT_TRUE(r.ok()) << c.address;
    EXPECT_EQ(r->first.href(), c.expected) << c.address;
  }
}

TEST(WriteGetWritePath, ReturnsTheOptionsItWentOn) {
  auto r = get_write_path("http://h", "db", std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok());
  const WriteOptions& o = r->second;
  EXPECT_TRUE(o.gzip);
  // With no options given, no_sync comes back true, which matches the v3 endpoint in the table
  // above.
  EXPECT_EQ(o.no_sync, true);
  EXPECT_EQ(precision_value(o.precision), "nanosecond");
  EXPECT_FALSE(o.headers.has_value());
  EXPECT_FALSE(o.default_tags.has_value());

  WriteOptions given = opts(std::nullopt);
  given.gzip = false;
  given.headers = std::map<std::string, std::string>{{"a", "b"}};
  auto g = get_write_path("http://h", "db", given, std::nullopt);
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->second.gzip);
  EXPECT_EQ(g->second.headers->at("a"), "b");
}

TEST(WriteGetWritePath, ParseFailurePrintsOneLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:8086", "RelativeUrlWithoutBase"},
      {"http://h:65536", "InvalidPort"},
      {"http://u@", "EmptyHost"},
      {"http://[::1", "InvalidIpv6Address"},
  };
  for (const auto& [address, name] : cases) {
    testing::internal::CaptureStdout();
    auto r = get_write_path(address, "db1", std::nullopt, std::nullopt);
    // Capture ends before the assertions, since a failing ASSERT returns at once and would leave
    // stdout captured.
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, Status::GenericFailure);
    EXPECT_EQ(r.error().reason, "Error parsing URL");
    EXPECT_EQ(printed, std::string("Error occurred in get_write_path: ") + name + "\n");
  }
}

TEST(WriteGetWritePath, AddressNear4GiBIsOverflowBeforeAnyCopy) {
  if (sizeof(std::size_t) < 8) GTEST_SKIP() << "needs a 64-bit address space";
  // 4294967288 bytes plus the 16 of "/api/v3/write_lp" make 4294967304, past 2^32 by 8.
  const std::size_t size = std::size_t((uint64_t{1} << 32) - 8);  // with the path it passes the limit
  // Untouched anonymous pages take no physical memory, so the huge view is cheap as long as
  // nothing reads through it.
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "no room for the mapping";
  testing::internal::CaptureStdout();
  auto r =
      get_write_path(std::string_view(static_cast<const char*>(p), size), "db1", std::nullopt, std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error occurred in get_write_path: Overflow\n");
  // EXPECT rather than ASSERT, so munmap still runs on failure.
  EXPECT_FALSE(r.ok());
  munmap(p, size);
}

}  // namespace
}  // namespace kdb::write
