#include "common/result.h"

#include <gtest/gtest.h>

namespace kdb {
namespace {

Result<int> half(int x) {
  if (x % 2) return Error(Status::InvalidArg, "odd");
  return x / 2;
}

Result<int> quarter(int x) {
  int h = TRY(half(x));
  return TRY(half(h));
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, Status::InvalidArg);
  EXPECT_EQ(r.error().reason, "odd");
}

TEST(Status, NamesFollowTheHostOrder) {
  EXPECT_STREQ(status_name(Status::Ok), "Ok");
  EXPECT_STREQ(status_name(Status::GenericFailure), "GenericFailure");
  EXPECT_STREQ(status_name(Status::NoExternalBuffersAllowed), "NoExternalBuffersAllowed");
  EXPECT_EQ(status_from_host(9), Status::GenericFailure);
  EXPECT_EQ(status_from_host(22), Status::NoExternalBuffersAllowed);
  EXPECT_EQ(status_from_host(23), Status::Unknown);
  EXPECT_EQ(status_from_host(-1), Status::Unknown);
}

}  // namespace
}  // namespace kdb
