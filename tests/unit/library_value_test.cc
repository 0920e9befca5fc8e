/*
 * Pins the order of the value variant, checks that a clone outlives its source, and checks the
 * text form of a count with its unit.
 */
#include "serializer/library_value.h"

#include <gtest/gtest.h>

namespace kdb {
namespace {

// Inserting or moving an alternative shifts the later indices and fails here.
TEST(Value, VariantOrderIsTheDeclaredOne) {
  EXPECT_EQ(Value(value::Int32WithUnit{1, "s"}).v.index(), 0u);
  EXPECT_EQ(Value(uint64_t{1}).v.index(), 9u);
  EXPECT_EQ(Value(value::StringView{"x"}).v.index(), 13u);
  EXPECT_EQ(Value(value::List{}).v.index(), 19u);
  EXPECT_EQ(Value(value::Unsupported{}).v.index(), 21u);
  EXPECT_EQ(std::variant_size_v<ValueVariant>, 22u);
}

TEST(Value, CloneSharesNothing) {
  auto original = std::make_unique<Value>(value::List{{Value(value::String{"abc"}), Value(int32_t{3})}});
  Value copy = clone_value(*original);
  // Destroying the source first means that a copy still pointing into it would read freed memory.
  original.reset();
  const auto& items = std::get<value::List>(copy.v).items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<value::String>(items[0].v).text, "abc");
  EXPECT_FALSE(clone_value(OptionalValue()).has_value());
}

TEST(Value, CountUnitText) {
  EXPECT_EQ(count_unit_text(-5, "ms"), "-5_ms");
  EXPECT_EQ(count_unit_text(INT64_MIN, "ns"), "-9223372036854775808_ns");
}

}  // namespace
}  // namespace kdb
