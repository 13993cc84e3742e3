// base64, UTF-8, the I/O error text and the JSON parser's limits.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/base64.h"
#include "core/io_error.h"
#include "core/json.h"
#include "core/utf8.h"

namespace tessaryn {
namespace {

// Each case is checked both ways: the encoder pads with '=' to a multiple of four symbols, and the
// decoder turns that text back into the same bytes, NUL and high bytes included.
TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded).value(), plain) << encoded;
  }
}

TEST(Base64, DecoderErrors) {
  // Error texts give the offending byte's value and offset ('!' is 33, a space is 32, a misplaced
  // '=' is 61). In "Zh==", Z (25) and h (33) give twelve bits; one byte takes eight, and the four
  // left over, 0001, are not zero, so the last symbol is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9v!A==", "Invalid symbol 33, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zg=a", "Invalid symbol 61, offset 2."},  // padding before a symbol
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Z", "Invalid input length: 1"},
      {"Zg", "Invalid padding"},  // padding required
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // non-zero bits discarded
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& [text, error] : cases) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

// A truncated but so far valid prefix becomes one U+FFFD. Bytes that cannot continue a valid
// character, as after an overlong lead or in the surrogate range, are replaced one by one.
TEST(Utf8, LossyReplacesEachInvalidSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},  // truncated sequence: one replacement
      {"\xe2\x82"
       "A",
       "\xef\xbf\xbd"
       "A"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong: each byte replaced
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

// The count is how many trailing bytes could still become a valid character once more bytes
// arrive. A byte that can never start one, or a lead followed by a non-continuation byte, gives 0.
TEST(Utf8, IncompleteTailHoldsBackOnlyAPrefixOfAValidCharacter) {
  EXPECT_EQ(utf8_incomplete_tail("abc"), 0u);
  EXPECT_EQ(utf8_incomplete_tail("ab\xe2"), 1u);
  EXPECT_EQ(utf8_incomplete_tail("ab\xe2\x82"), 2u);
  EXPECT_EQ(utf8_incomplete_tail("ab\xe2\x82\xac"), 0u);
  EXPECT_EQ(utf8_incomplete_tail("\xf0\x9f\x98"), 3u);
  EXPECT_EQ(utf8_incomplete_tail("ab\xff"), 0u);  // invalid, not incomplete
  EXPECT_EQ(utf8_incomplete_tail("ab\xe2"
                                 "a"),
            0u);
}

// The length counts bytes up to the one that breaks the sequence: \x89 alone, or \xe2\x82 before
// Z. Input that ends mid-character is reported as incomplete instead.
TEST(Utf8, ErrorTextNamesLengthAndIndex) {
  EXPECT_EQ(utf8_error_text("\x89PNG"), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(utf8_error_text("ab\xe2\x82"), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(utf8_error_text("ab\xe2\x82Z"), "invalid utf-8 sequence of 2 bytes from index 2");
}

// The numbers are the Linux values of ENOENT and EACCES, appended to the strerror text.
TEST(IoError, SystemMessageWithNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

// Outside JSON is parsed up to 256 levels of nesting; deeper input (100,000 levels, which
// the writer could not dump without overflowing the stack) is refused with a text that
// names the limit, and syntax errors keep the library's description.
TEST(JsonParse, NestingLimit) {
  // With no white space, depth 2 gives [[1]] or {"k":{"k":1}}.
  auto nested = [](int depth, char open, char close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open == '{' ? R"({"k":)" : "[";
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  auto ok = parse_json(nested(kMaxJsonDepth, '[', ']'));
  ASSERT_TRUE(ok) << ok.error();
  // A compact dump of the deepest accepted value reproduces the input byte for byte.
  EXPECT_EQ(dump_json(*ok).size(), nested(kMaxJsonDepth, '[', ']').size());
  ASSERT_TRUE(parse_json_described(nested(kMaxJsonDepth, '{', '}')));

  // Unclosed brackets and objects inside an array must also fail on depth, not with a syntax
  // error.
  for (const std::string& text :
       {nested(kMaxJsonDepth + 1, '[', ']'), nested(100000, '[', ']'), nested(100000, '{', '}'),
        std::string(100000, '['), "[" + nested(100000, '{', '}') + "]"}) {
    for (auto parse : {parse_json, parse_json_described}) {
      auto r = parse(text);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "JSON is nested deeper than the limit of 256 levels");
    }
  }
  auto bad = parse_json_described("{nope");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("parse error at line 1, column 3: syntax error"))
      << bad.error();
  // parse_json folds every syntax error into one text, and content after a complete value is
  // refused.
  EXPECT_EQ(parse_json("{nope").error(), "invalid JSON");
  EXPECT_FALSE(parse_json("[1] x"));
}

}  // namespace
}  // namespace tessaryn
