// Token comparison shared by the command bus and the page IPC channel.
#include <gtest/gtest.h>

#include "core/secret_compare.h"

namespace tessaryn {
namespace {

TEST(CoreSecret, OnlyTheWholeSecretMatches) {
  const std::string secret = "0123456789abcdef";
  struct Case {
    std::string candidate;
    bool same;
  };
  const Case cases[] = {
      {secret, true},
      {"", false},
      {"0123456789abcde", false},  // a prefix
      {secret + "0", false},       // longer
      {"0123456789abcdeF", false},
      {std::string("0123456789abcde\0", 16), false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_secret(c.candidate, secret), c.same) << c.candidate;
  EXPECT_FALSE(same_secret("x", ""));
  EXPECT_TRUE(same_secret("", ""));
}

}  // namespace
}  // namespace tessaryn
