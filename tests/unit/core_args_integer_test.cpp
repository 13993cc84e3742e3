#include <gtest/gtest.h>

#include "core/args.h"

namespace tessaryn {
namespace {

// Arguments built in C++ (tests, internal callers) hold signed integers; a non-negative
// one must decode like the same number parsed from the page.
TEST(ArgsInteger, SignedNonNegativeValuesDecodeAsUnsigned) {
  const Json args{{"pid", int64_t{4242}}, {"zero", 0}, {"neg", -1}};
  Args a("ports_stop", &args);
  EXPECT_EQ(a.required<uint32_t>("pid").value(), 4242u);
  EXPECT_EQ(a.required<uint16_t>("zero").value(), 0u);
  EXPECT_EQ(
      a.required<uint32_t>("neg").error(),
      "invalid args `neg` for command `ports_stop`: invalid value: integer `-1`, expected u32");
  const Json big{{"n", int64_t{70000}}};
  EXPECT_EQ(Args("terminal_resize", &big).required<uint16_t>("n").error(),
            "invalid args `n` for command `terminal_resize`: invalid value: integer `70000`, "
            "expected u16");
}

}  // namespace
}  // namespace tessaryn
