/*
 * Checks that the test build links and that a fresh Array is empty.
 */
#include <gtest/gtest.h>
#include "orvane-zemi/base/array.h"
TEST(Smoke, Array) { orvane::zemi::Array<int64_t> a; EXPECT_EQ(a.size(), 0u); }
