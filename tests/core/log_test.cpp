#include "core/log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace kvar {
namespace {

TEST(Log, RenderTable) {
    struct Case {
        std::string message, want;
    };
    const Case cases[] = {
        {"plain", "2026/12/15 10:00:00 plain\n"},
        {"\n=== Обработка instance: a ===",
         "\n2026/12/15 10:00:00 === Обработка instance: a ===\n"},
        {"ends with newline\n", "2026/12/15 10:00:00 ends with newline\n"},
        {"", "2026/12/15 10:00:00 \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Logger::render(c.message, "2026/12/15 10:00:00"), c.want);
}

TEST(Log, CaptureSeesFormattedMessages) {
    testing::LogCapture cap;
    klog("✓ Lock файл создан: %s (PID: %d)", "/var/lock/kvar-main.lock", 42);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0], "✓ Lock файл создан: /var/lock/kvar-main.lock (PID: 42)");
}

TEST(Log, FatalStopExitsWithOne) {
    EXPECT_EXIT(fatalf("Ошибка получения hostname: %v", Error("boom")),
                ::testing::ExitedWithCode(1), "Ошибка получения hostname: boom");
}

}  // namespace
}  // namespace kvar
