#include <gtest/gtest.h>

#include "core/strings.h"

namespace tessaryn {
namespace {

TEST(Strings, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  \t\r\n", ""},
      {"  v1.2.3\n", "v1.2.3"},
      {"a b", "a b"},
      {"\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},  // U+00A0 and U+3000
      {"\xE2\x80\xA8x\xE2\x80\x89", "x"},    // U+2028, U+2009
      {"\xEF\xBF\xBD ", "\xEF\xBF\xBD"},     // U+FFFD is not white space
      {" \xC3\xA9 ", "\xC3\xA9"},            // é kept whole
      {"\xFF x \xFF", "\xFF x \xFF"},        // undecodable bytes stop the trim
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_whitespace(in), want) << in;
}

TEST(Strings, LowersAsciiOnly) {
  EXPECT_EQ(ascii_lower("ControlCenter PYTHON \xC3\x89"), "controlcenter python \xC3\x89");
}

}  // namespace
}  // namespace tessaryn
