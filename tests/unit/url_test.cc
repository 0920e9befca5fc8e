/*
 * Tests the URL parser and the form encoding of query pairs. Most checks compare one string per
 * input, the href or the name of the failure, which keeps the tables short; others read single
 * components, try unusual sizes and bytes, or add pairs to a parsed URL and look at it again.
 */
#include "url/url.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

namespace kdb::url {
namespace {

struct Case {
  const char* input;
  const char* expected;  // href, or "!" followed by the failure name
};

std::string outcome(std::string_view input) {
  auto r = parse(input);
  if (auto* u = std::get_if<Url>(&r)) return u->href();
  return std::string("!") + parse_error_name(std::get<ParseError>(r));
}

TEST(UrlParse, HrefsAndFailureNames) {
  const Case cases[] = {
      {"http://localhost:8181", "http://localhost:8181/"},
      {"HTTP://Example.COM:80/a", "http://example.com/a"},
      {"https://h:443", "https://h/"},
      {"localhost:8086", "localhost:8086"},
      {"localhost:8086/api/v2/write", "localhost:8086/api/v2/write"},
      {"127.0.0.1:8086/api", "!RelativeUrlWithoutBase"},
      {"", "!RelativeUrlWithoutBase"},
      {"/just/a/path", "!RelativeUrlWithoutBase"},
      {"http://h:65536/", "!InvalidPort"},
      {"http://h:8a/", "!InvalidPort"},
      {"http://h:99999999999999999999/", "!InvalidPort"},
      {"http://", "!EmptyHost"},
      {"http://:80/", "!EmptyHost"},
      {"http://u@/", "!EmptyHost"},
      {"http://%C2%AD/", "!EmptyHost"},
      {"http://a b/", "!InvalidDomainCharacter"},
      {"http://a%25b/", "!InvalidDomainCharacter"},
      {"sc://a<b/", "!InvalidDomainCharacter"},
      {"http://xn--ab.com/", "!IdnaError"},
      {"http://1.2.3.256/", "!InvalidIpv4Address"},
      {"http://foo.09/", "!InvalidIpv4Address"},
      {"http://[::1/", "!InvalidIpv6Address"},
      {"http://[1::2::3]/", "!InvalidIpv6Address"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://017700000001/", "http://127.0.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://[0:0:1:0:0:1:0:0]/", "http://[::1:0:0:1:0:0]/"},
      {"http://[::ffff:1.2.3.4]:8086/", "http://[::ffff:102:304]:8086/"},
      {"http://münchen.de/", "http://xn--mnchen-3ya.de/"},
      {"https://%e2%98%83", "https://xn--n3h/"},
      {"http://☕.com/", "http://xn--53h.com/"},
      {"http://ü-.com/", "http://xn----dha.com/"},
      {"http://a..b./", "http://a..b./"},
      {"http://xn--ab-.com/", "!IdnaError"},
      {"https://xn--/", "!IdnaError"},
      {"http://0a.\u05d0/", "!IdnaError"},
      {"http://a\u200db/", "!IdnaError"},
      {"http://%FF.com/", "!IdnaError"},
      {"http://％４１.com/", "!InvalidDomainCharacter"},
      {"foo://host/^", "foo://host/%5E"},
      {"https://h/a^b?c^#d^", "https://h/a%5Eb?c^#d^"},
      {"non-special:opaque  ?hi", "non-special:opaque %20?hi"},
      {"non-special:opaque \t #hi", "non-special:opaque %20#hi"},
      {"sc:a?b", "sc:a?b"},
      {"sc: ?b", "sc:%20?b"},
      {"non-special:opaque  x?hi", "non-special:opaque  x?hi"},
      {"http://a@b:c@h/", "http://a%40b:c@h/"},
      {" \thttp://h/a\nb \x01", "http://h/ab"},
      {"http:\\\\h\\a\\..\\b", "http://h/b"},
      {"http://h/a/./b/../%2e%2E/c?x y#z`", "http://h/c?x%20y#z%60"},
      {"sc:/..//p", "sc:/.//p"},
      {"file:C|/a/../..", "file:///C:/"},
      {"file://localhost/x", "file:///x"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << c.input;
}

TEST(UrlParse, Components) {
  auto r = parse("https://u:p@Host.example:8443/a/b?q=1#frag");
  ASSERT_TRUE(std::holds_alternative<Url>(r));
  const Url& u = std::get<Url>(r);
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.username(), "u");
  EXPECT_EQ(u.password(), "p");
  EXPECT_EQ(u.host(), "host.example");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.path(), "/a/b");
  EXPECT_EQ(u.query(), "q=1");
  EXPECT_EQ(u.fragment(), "frag");

  // No slash follows the scheme, so the rest is an opaque path and its "@" is plain text, not the
  // end of a user name.
  auto o = std::get<Url>(parse("mailto:someone@example.com"));
  EXPECT_TRUE(o.has_opaque_path());
  EXPECT_FALSE(o.has_host());
  EXPECT_EQ(o.path(), "someone@example.com");
  EXPECT_EQ(o.query(), std::nullopt);
  // 80 is the default for http, so it is dropped, unlike 8443 above.
  EXPECT_EQ(std::get<Url>(parse("http://h:80/")).port(), std::nullopt);
}

TEST(UrlParse, EmbeddedNulAndLongInputStayInBounds) {
  // The explicit length 11 counts the NUL; built from the bare literal, the view would stop in
  // front of it.
  EXPECT_EQ(outcome(std::string_view("http://h/\0x", 11)), "http://h/%00x");
  EXPECT_EQ(outcome(std::string_view("http://a\0b/", 11)), "!InvalidDomainCharacter");
  // Plain letters need no escaping, so the href must be as long as the input.
  const std::string long_path = "http://h/" + std::string(1 << 20, 'a');
  EXPECT_EQ(outcome(long_path).size(), long_path.size());
}

TEST(UrlParse, TextOver4GiBIsOverflow) {
  // A 32-bit size_t cannot hold 2^32+1, so the view could not be built there.
  if (sizeof(std::size_t) < 8) GTEST_SKIP() << "needs a 64-bit address space";
  // Address space only: the parser must refuse the length before it reads a byte.
  const std::size_t size = std::size_t((uint64_t{1} << 32) + 1);
  // Untouched pages of this mapping take no memory, which makes a text of more than 4 GiB
  // affordable.
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "no room for the mapping";
  EXPECT_EQ(outcome(std::string_view(static_cast<const char*>(p), size)), "!Overflow");
  munmap(p, size);
}

// A space becomes "+", so a real plus sign has to be written %2B. Text outside ASCII is encoded
// byte by byte: é is C3 A9 in UTF-8.
TEST(UrlForm, Encoding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"aZ09*-._", "aZ09*-._"},
      {"a b", "a+b"},  {"&=+%~!'()/", "%26%3D%2B%25%7E%21%27%28%29%2F"},
      {"é", "%C3%A9"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    form_urlencode_append(out, in);
    EXPECT_EQ(out, want) << in;
  }
  // An empty value still keeps its "=".
  const QueryPair pairs[] = {{"db", "a b"}, {"k", ""}};
  EXPECT_EQ(form_urlencode(pairs), "db=a+b&k=");
}

// New pairs go after the existing query and before the fragment: "?x#f" turns into "?x&a=1&b=2#f".
// An empty query, as in "/p?", gets no leading "&".
TEST(UrlForm, AppendQueryPairs) {
  const QueryPair pairs[] = {{"a", "1"}, {"b", "2"}};
  const Case cases[] = {
      {"http://h/p", "http://h/p?a=1&b=2"},         {"http://h/p?", "http://h/p?a=1&b=2"},
      {"http://h/p?x", "http://h/p?x&a=1&b=2"},     {"http://h/p#f", "http://h/p?a=1&b=2#f"},
      {"http://h/p?x#f", "http://h/p?x&a=1&b=2#f"},
  };
  for (const auto& c : cases) {
    Url u = std::get<Url>(parse(c.input));
    append_query_pairs(u, pairs);
    EXPECT_EQ(u.href(), c.expected);
    // The href alone would not show a path or fragment accessor that went wrong when text was
    // inserted between them.
    EXPECT_EQ(u.path(), "/p");
    if (std::string_view(c.input).find('#') != std::string_view::npos) {
      EXPECT_EQ(u.fragment(), "f");
    }
  }
}

}  // namespace
}  // namespace kdb::url
