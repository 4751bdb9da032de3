#include <gtest/gtest.h>

#include <cerrno>

#include "util/format.h"

namespace lumora {
namespace {

TEST(Format, FillsPlaceholdersInOrder) {
  EXPECT_EQ(strfmt("a={} b={} c={}", 1, std::string("x"), 2.5), "a=1 b=x c=2.5");
  EXPECT_EQ(strfmt("no placeholders"), "no placeholders");
  EXPECT_EQ(strfmt("{}{}", uint64_t{18446744073709551615ull}, int64_t{-3}), "18446744073709551615-3");
}

TEST(Format, QuotedEscapesLikeDebugStrings) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a/b", "\"a/b\""},
      {"x\\y", "\"x\\\\y\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("\x01", 1), "\"\\u{1}\""},
      {"\x1b", "\"\\u{1b}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_name(c.in), c.out) << c.in;
}

TEST(Format, OsErrorText) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lumora
