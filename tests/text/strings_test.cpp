#include "text/strings.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace kvar {
namespace {

TEST(Strings, SharedHelpersTable) {
    EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(join({"only"}, " "), "only");
    EXPECT_EQ(join({}, " "), "");
    EXPECT_EQ(join({"", "x"}, ","), ",x");  // an empty first item still gets its separator
    EXPECT_EQ(lowerASCII("BackUP Ж"), "backup Ж");
    EXPECT_EQ(lowerTrimmed("\xC2\xA0 KVAR\t"), "kvar");
    EXPECT_EQ(trimmedOrEmpty(std::nullopt), "");
    EXPECT_EQ(trimmedOrEmpty(std::string(" \n\xE3\x80\x80")), "");
    EXPECT_EQ(trimmedOrEmpty(std::string("  return 204;\n")), "return 204;");
    EXPECT_EQ(replaceAll("a.b.c", ".", "-"), "a-b-c");
    EXPECT_EQ(Error::fromErrno("rename", "/a.tmp", "/a", ENOENT).text(),
              "rename /a.tmp /a: no such file or directory");
}

}  // namespace
}  // namespace kvar
