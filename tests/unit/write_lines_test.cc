/*
 * Checks how a write ends. write_outcome is tested alone, as a mapping from an HTTP status or
 * transport error to a result; write_lines is tested against a live PeerProcess. write_and_wait
 * turns its callback into a return value and keeps a write that failed apart from one that was not
 * answered in time.
 */
#include "client/write_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>

#include "test_peer.h"

namespace kdb::client {
namespace {

using kdb::testing::PeerProcess;

TEST(WriteOutcome, StatusesAndFailures) {
  struct Case {
    Result<long> status;
    const char* reason;  // nullptr: the write succeeded
    Status code;
  };
  // Of these statuses only 200 and 204 succeed; 201 fails although it is in the 2xx range. 401 has
  // its own reason, and an Error passes through with status and reason unchanged.
  const Case cases[] = {
      {200L, nullptr, Status::Ok},
      {204L, nullptr, Status::Ok},
      {401L, "Unauthorized", Status::GenericFailure},
      {201L, "Unknown", Status::GenericFailure},
      {400L, "Unknown", Status::GenericFailure},
      {403L, "Unknown", Status::GenericFailure},
      {500L, "Unknown", Status::GenericFailure},
      {Error(Status::Cancelled, "request cancelled"), "request cancelled", Status::Cancelled},
  };
  for (const auto& c : cases) {
    auto outcome = write_outcome(c.status);
    if (!c.reason) {
      EXPECT_TRUE(outcome.ok()) << c.status.value();
      continue;
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().reason, c.reason);
    EXPECT_EQ(outcome.error().status, c.code);
  }
}

// Runs one write against `address`; nullopt when `done` was never called.
std::optional<Result<void>> write_and_wait(const std::string& address, std::string body,
                                           std::optional<write::WriteOptions> options = std::nullopt) {
  auto http_client = http::build_http_client("t");
  if (!http_client.ok()) return Result<void>(std::move(http_client).error());
  // Shared with the callback, so that a call arriving after the wait has run out still finds a
  // live promise.
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto future = done->get_future();
  write_lines(
      WriteRequest{address, http_client.value(), std::move(body), "db", std::move(options), std::nullopt},
      [done](Result<void> outcome) { done->set_value(std::move(outcome)); });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST(WriteLines, PostsTheBodyAndStopsBeforeSendingBadHeaders) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok());

  write::WriteOptions bad;
  // A line feed is not allowed in a header value, so this write ends before a request is made.
  bad.headers = std::map<std::string, std::string>{{"x-bad", "a\nb"}};
  auto http_client = http::build_http_client("t");
  ASSERT_TRUE(http_client.ok());
  // A plain flag instead of write_and_wait, since this callback is expected not to run.
  bool called = false;
  write_lines(WriteRequest{peer.address(), http_client.value(), "m f=0i", "db", bad, std::nullopt},
              [&](Result<void>) { called = true; });
  EXPECT_FALSE(called);

  auto outcome = write_and_wait(peer.address(), "m f=1i\nm f=2i");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->ok()) << outcome->error().reason;
  // The first request the peer saw is the valid one: the bad write sent nothing.
  EXPECT_EQ(peer.wait_event("http").value("body", ""), "m f=1i\nm f=2i");

  // Unlike the bad header, an address that cannot be parsed is reported through the callback.
  auto unparsable = write_and_wait("not an address", "m f=1i");
  ASSERT_TRUE(unparsable.has_value());
  ASSERT_FALSE(unparsable->ok());
  EXPECT_EQ(unparsable->error().reason, "Error parsing URL");
}

}  // namespace
}  // namespace kdb::client
