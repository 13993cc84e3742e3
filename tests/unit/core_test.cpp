/*
 * Checks that decoding an encoded short string gives it back unchanged.
 */
#include <gtest/gtest.h>

#include "core/base64.h"

TEST(Base64, RoundTrip) { EXPECT_EQ(tessaryn::base64_decode(tessaryn::base64_encode("hi")).value(), "hi"); }
