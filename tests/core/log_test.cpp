/*
 * Checks how log messages become text and where they end up. Three tests feed tables to static
 * functions of Logger, which get their input as arguments, so the clock and the real standard
 * error play no part. The last two go through klog and fatalf: one reads the message back from a
 * LogCapture, the other checks the exit code and error output of a child process.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace kvar {
namespace {

TEST(Log, RenderTable) {
    struct Case {
        std::string message, want;
    };
    // A leading newline stays ahead of the stamp, a trailing one is not doubled, and an empty
    // message still gives a stamped line.
    const Case cases[] = {
        {"plain", "2026/12/15 10:00:00 plain\n"},
        {"\n=== Обработка instance: a ===",
         "\n2026/12/15 10:00:00 === Обработка instance: a ===\n"},
        {"ends with newline\n", "2026/12/15 10:00:00 ends with newline\n"},
        {"", "2026/12/15 10:00:00 \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Logger::render(c.message, "2026/12/15 10:00:00"), c.want);
}

// In the journal each line carries the priority of its message's first symbol and no time
// stamp; the symbols count only at the start, after blanks and the section's empty line.
TEST(Log, RenderForJournalTable) {
    struct Case {
        std::string message, want;
    };
    // ❌ and ✗ give 3, ⚠ gives 4, the rest 6. A section's empty line gets 6 even when the line
    // after it gets 4, and a "<6>" inside the message stays as text behind the added prefix.
    const Case cases[] = {
        {"plain", "<6>plain\n"},
        {"✓ Lock файл удален", "<6>✓ Lock файл удален\n"},
        {"❌ Программа уже запущена! Lock файл существует: /var/lock/kvar-main.lock",
         "<3>❌ Программа уже запущена! Lock файл существует: /var/lock/kvar-main.lock\n"},
        {"  ✗ Ошибка: x", "<3>  ✗ Ошибка: x\n"},
        {"⚠ Соединение с БД потеряно, переподключение",
         "<4>⚠ Соединение с БД потеряно, переподключение\n"},
        {"    ⚠ indented", "<4>    ⚠ indented\n"},
        {"\n⚠ after a section's empty line", "<6>\n<4>⚠ after a section's empty line\n"},
        {"\n=== Обработка instance: a ===", "<6>\n<6>=== Обработка instance: a ===\n"},
        // Not at the start: the line is no failure or warning.
        {"→ nginx -t: ❌ in the output", "<6>→ nginx -t: ❌ in the output\n"},
        {"x ⚠", "<6>x ⚠\n"},
        // Every line of a message of several lines keeps its priority.
        {"⚠ Ошибка reload:\nnginx: [emerg] x\n", "<4>⚠ Ошибка reload:\n<4>nginx: [emerg] x\n"},
        {"❌ a\n<6>b", "<3>❌ a\n<3><6>b\n"},
        {"ends with newline\n", "<6>ends with newline\n"},
        {"", "<6>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Logger::renderForJournal(c.message), c.want) << c.message;
}

TEST(Log, JournalStreamMustNameTheFile) {
    struct Case {
        const char* value;
        bool want;
    };
    // Only the exact text "8:12345" may match: blanks, a sign, a hex prefix or a third field are
    // refused, and so is a number too large for 64 bits.
    const Case cases[] = {
        {"8:12345", true},
        {"8:12346", false},
        {"9:12345", false},
        {"", false},
        {"8", false},
        {":12345", false},
        {"8:", false},
        {"8:12345 ", false},
        {" 8:12345", false},
        {"8:12345:1", false},
        {"0x8:12345", false},
        {"-8:12345", false},
        {"99999999999999999999:12345", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Logger::journalStreamNames(c.value, 8, 12345), c.want) << c.value;
}

TEST(Log, CaptureSeesFormattedMessages) {
    testing::LogCapture cap;
    klog("✓ Lock файл создан: %s (PID: %d)", "/var/lock/kvar-main.lock", 42);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0], "✓ Lock файл создан: /var/lock/kvar-main.lock (PID: 42)");
}

TEST(Log, FatalStopExitsWithOne) {
    // The pattern is searched for anywhere in the child's standard error, so text before the
    // message, such as a time stamp, does not matter.
    EXPECT_EXIT(fatalf("Ошибка получения hostname: %v", Error("boom")),
                ::testing::ExitedWithCode(1), "Ошибка получения hostname: boom");
}

}  // namespace
}  // namespace kvar
