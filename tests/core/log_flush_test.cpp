// The logger keeps lines and writes them together; these tests catch a line that is lost,
// reordered, or still waiting when something else may need to see it (a command, a sleep, the
// end of the process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/clock.h"
#include "core/exec.h"
#include "core/log.h"
#include "support/temp_root.h"
#include "support/text_files.h"

namespace kvar {
namespace {

// Standard error goes to a file while the fixture lives; what reached the file is what a reader
// of the log (the journal) would have seen so far.
class LogFlush : public ::testing::Test {
  protected:
    void SetUp() override {
        flushLog();
        file_ = tmp_.root() + "/stderr.txt";
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        saved_ = ::dup(STDERR_FILENO);
        ASSERT_GE(saved_, 0);
        ASSERT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
        ::close(fd);
    }
    void TearDown() override {
        flushLog();
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    std::string written() const { return testing::readText(file_); }

    testing::TempRoot tmp_;
    std::string file_;
    int saved_ = -1;
};

// Whether `line` starts with a "YYYY/MM/DD HH:MM:SS " time stamp.
bool stamped(const std::string& line) {
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                            : line[i] != shape[i])
            return false;
    return true;
}

// The messages of `text` without their time stamps, in order; a line of another shape fails.
std::vector<std::string> messagesOf(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (line.empty()) {
            out.push_back("");
            continue;
        }
        EXPECT_TRUE(stamped(line)) << line.substr(0, 80);
        out.push_back(stamped(line) ? line.substr(20) : line);
    }
    return out;
}

TEST_F(LogFlush, LinesWaitAndComeOutWholeAndInOrder) {
    std::vector<std::string> want;
    // Lines logged within one second wait together; a second that turns in between lets them
    // out early, so that case is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::time_t start = std::time(nullptr);
        klog("первая %d", 1);
        klog("\nвторая с пустой строкой");
        klog("третья\n");
        want.insert(want.end(), {"первая 1", "", "вторая с пустой строкой", "третья"});
        if (std::time(nullptr) != start) continue;
        EXPECT_EQ(written(), "") << "the lines went out one by one";
        break;
    }
    flushLog();
    EXPECT_EQ(messagesOf(written()), want);
    flushLog();
    EXPECT_EQ(messagesOf(written()), want) << "a second flush writes nothing again";
}

TEST_F(LogFlush, AFullBufferGoesOutAndNothingIsLostOrReordered) {
    std::vector<std::string> want;
    for (int i = 0; i < 2000; ++i) {
        want.push_back(std::string(40, 'x') + " строка " + std::to_string(i));
        klog("%s", want.back());
    }
    // 2000 lines of about 80 bytes do not fit the buffer: most are out already.
    EXPECT_GT(written().size(), 100000u);
    flushLog();
    EXPECT_EQ(messagesOf(written()), want);
}

TEST_F(LogFlush, ALineLongerThanTheBufferKeepsItsPlace) {
    std::string huge(40000, 'z');
    klog("до");
    klog("%s", huge);
    klog("после");
    flushLog();
    std::vector<std::string> want{"до", huge, "после"};
    EXPECT_EQ(messagesOf(written()), want);
}

TEST_F(LogFlush, ACommandSeesEveryLineLoggedBeforeIt) {
    klog("→ перед командой");
    // The command reads the log file itself: the line must be there when it starts.
    CommandResult r = runCommand(Command{"cat", {file_}, "", false});
    ASSERT_FALSE(r.error) << r.error->text();
    EXPECT_NE(r.output.find("→ перед командой\n"), std::string::npos) << r.output;
}

TEST_F(LogFlush, ASleepShowsTheStepsBeforeIt) {
    const char* old = std::getenv("KVAR_TIME_SCALE");
    std::string saved = old ? old : "";
    ::setenv("KVAR_TIME_SCALE", "0.001", 1);
    klog("ожидание порта");
    SystemClock().sleep(std::chrono::milliseconds(1));
    std::string seen = written();
    if (old)
        ::setenv("KVAR_TIME_SCALE", saved.c_str(), 1);
    else
        ::unsetenv("KVAR_TIME_SCALE");
    EXPECT_NE(seen.find("ожидание порта\n"), std::string::npos) << seen;
}

void endByFatalStop() {
    klog("шаг перед остановкой");
    fatalf("❌ Фатальная ошибка: %s", "нет БД");
}
void endByExit() {
    klog("шаг перед выходом");
    std::exit(0);
}
void endByTerm() {
    klog("шаг перед SIGTERM");
    std::raise(SIGTERM);
}
void endByAbort() {
    klog("шаг перед abort");
    std::abort();
}

TEST(LogFlushAtEnd, EveryWayOfEndingWritesTheWaitingLines) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(endByFatalStop(), ::testing::ExitedWithCode(1),
                "шаг перед остановкой\n[0-9/: ]+❌ Фатальная ошибка: нет БД\n");
    EXPECT_EXIT(endByExit(), ::testing::ExitedWithCode(0), "шаг перед выходом\n");
    EXPECT_EXIT(endByTerm(), ::testing::KilledBySignal(SIGTERM), "шаг перед SIGTERM\n");
    EXPECT_EXIT(endByAbort(), ::testing::KilledBySignal(SIGABRT), "шаг перед abort\n");
}

}  // namespace
}  // namespace kvar
