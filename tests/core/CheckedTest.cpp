#include <gtest/gtest.h>

#include <limits>

#include <ostrel/core/Checked.h>

using namespace ostrel;

TEST(Checked, ArithmeticRaisesInsteadOfWrapping) {
    constexpr int32_t max32 = std::numeric_limits<int32_t>::max();
    constexpr int64_t min64 = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(max32, CheckedAdd(max32 - 1, 1));
    EXPECT_THROW(CheckedAdd(max32, 1), EIntOverflow);
    EXPECT_THROW(CheckedSub(min64, int64_t{1}), EIntOverflow);
    EXPECT_THROW(CheckedMul(max32, 2), EIntOverflow);
    EXPECT_EQ(-6, CheckedMul(-2, 3));
}

TEST(Checked, NarrowingRaisesRangeError) {
    EXPECT_EQ(255, (CheckedNarrow<uint8_t>(255)));
    EXPECT_THROW((CheckedNarrow<uint8_t>(256)), ERangeError);
    EXPECT_THROW((CheckedNarrow<uint32_t>(-1)), ERangeError);
    EXPECT_THROW((CheckedNarrow<int32_t>(int64_t{1} << 31)), ERangeError);
    EXPECT_EQ(-5, (CheckedNarrow<int32_t>(int64_t{-5})));
}
