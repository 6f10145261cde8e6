/*
 * Pins the exact text produced by strf, by Error and by errnoText, so a change in spacing, quoting
 * or letter case fails here. The first test runs strf over a table of templates and values, Error
 * and Status among them. The other two cover errors built from a cause and from an errno value.
 * The tests share no state and can run in any order.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <map>

namespace kvar {
namespace {

TEST(Format, VerbsTable) {
    struct Case {
        std::string got;
        std::string want;
    };
    std::vector<std::string> names = {"a", "b", "c"};
    // Inserted out of key order on purpose: std::map iterates by key, so %v has to print a, b, c.
    std::map<std::string, int> ports = {{"b", 2}, {"a", 1}, {"c", 3}};
    Error inner("no such file");
    Error outer("ошибка чтения", inner);
    // Every strf call runs while this array is initialised; the loop below just compares. Widths
    // are minimums, so %03d pads 7 to 007 but leaves 1234 whole, and %.1f rounds 9.96 up to 10.0.
    const Case cases[] = {
        {strf("%d шт.", 3), "3 шт."},
        {strf("kvar_%s_%03d", "acme", 7), "kvar_acme_007"},
        {strf("%03d", 1234), "1234"},
        {strf("%.1f", 9.96), "10.0"},
        {strf("%.1f", 0.0), "0.0"},
        {strf("%t/%t", true, false), "true/false"},
        {strf("%q", "a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\""},
        {strf("%q", "кириллица\t"), "\"кириллица\\t\""},
        {strf("%q", std::string("\x01\xff", 2)), "\"\\x01\\xff\""},
        {strf("%v", names), "[a b c]"},
        {strf("%v", std::vector<std::string>{}), "[]"},
        {strf("%v", std::vector<int64_t>{80, 443}), "[80 443]"},
        {strf("%v", ports), "map[a:1 b:2 c:3]"},
        {strf("%v", outer), "ошибка чтения: no such file"},
        {strf("%v", Status{}), "<nil>"},
        {strf("%s=%s", "DB_PORT", "5432x"), "DB_PORT=5432x"},
        {strf("%v %v", 5, "x"), "5 x"},
        {strf("100%%"), "100%"},
        // Faulty templates do not compile; the formatter's own answer to them still matters
        // for a template that is chosen at run time.
        {strf(runtimeFormat("%d")), "%!d(MISSING)"},
        {strf(runtimeFormat("%d"), "x"), "%!d(string=x)"},
        {strf(runtimeFormat("%s"), 1, 2), "%!s(int=1)%!(EXTRA int=2)"},
        {strf(runtimeFormat("50%")), "50%!(NOVERB)"},
        {strf("%-5s|", "ab"), "ab   |"},
        {strf("%5d", 42), "   42"},
        {strf("%x", 255), "ff"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, WrapPlacesCauseWhereTheTemplateSays) {
    Error cause("ERROR: column \"mode\" does not exist");
    // %w marks where the cause's text goes, here mid-sentence, so the closing parenthesis must
    // follow it.
    Error e = Error::wrap(
        "ошибка структуры таблицы apps_settings: %w (возможно изменилась схема БД)", cause);
    EXPECT_EQ(e.text(),
              "ошибка структуры таблицы apps_settings: ERROR: column \"mode\" does not exist "
              "(возможно изменилась схема БД)");
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->text(), cause.text());
    // Without a template the cause goes last, after a colon and a space.
    EXPECT_EQ(Error("шаг", cause).text(), "шаг: " + cause.text());
}

TEST(Format, ErrnoTextIsLowerCase) {
    // The C library's own message starts with a capital N, so the expected text depends on the
    // lower-casing.
    EXPECT_EQ(Error::fromErrno("open", "/x", ENOENT).text(), "open /x: no such file or directory");
    EXPECT_EQ(errnoText(EACCES), "permission denied");
}

}  // namespace
}  // namespace kvar
