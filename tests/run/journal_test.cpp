// A whole run whose standard error is the journal's stream (JOURNAL_STREAM names it): every
// line carries its priority and no time stamp; with the variable naming another file, the lines
// are the plain ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/binary_run.h"
#include "support/pg_sandbox.h"

namespace kvar {
namespace {

using testing::PgSandbox;
using testing::SandboxRoot;

struct Output {
    int exitCode = -1;
    std::vector<std::string> lines;  // standard error, split at line ends, nothing taken off
};

// Runs the binary with standard error on a file of its own; `journal` decides whether
// JOURNAL_STREAM names that file or another one (/dev/null), as it does for a child whose
// standard error was sent elsewhere.
Output runWithJournalStream(const std::string& root,
                            std::vector<std::pair<std::string, std::string>> env, bool journal) {
    Output out;
    int err = ::memfd_create("kvar-main-stderr", MFD_CLOEXEC);
    if (err < 0) return out;
    struct stat st {};
    if (journal ? ::fstat(err, &st) != 0 : ::stat("/dev/null", &st) != 0) return out;
    env.emplace_back("JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    std::vector<std::string> entries = testing::kvarMainEnvironment(root, env, "");
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    std::string binary = std::string(KVAR_BINARY_DIR) + "/kvar-main";
    char* argv[] = {binary.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::string text;
        char buf[65536];
        ssize_t n;
        off_t at = 0;
        while ((n = ::pread(err, buf, sizeof buf, at)) > 0) {
            text.append(buf, static_cast<size_t>(n));
            at += n;
        }
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.lines.push_back(line);
    }
    ::close(err);
    return out;
}

class JournalE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
        pg_ = std::make_unique<PgSandbox>();
        // One client of a vendor the program does not know: a warning among the other lines.
        pg_->exec("INSERT INTO instances_new VALUES ('" + testing::currentHostname() +
                  "', 'i1');"
                  "INSERT INTO client_info VALUES (1, NULL, 'odd', NULL, 'i1');"
                  "INSERT INTO apps_settings (l7resourceid, waf_enabled, waf_vendor, "
                  "client_title) VALUES (1, true, 'other', 'odd');");
    }
    Output run(bool journal) {
        return runWithJournalStream(root_.path(), testing::withClosedAPI(pg_->env()), journal);
    }

    SandboxRoot root_;
    std::unique_ptr<PgSandbox> pg_;
};

const std::regex kStamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");

TEST_F(JournalE2E, EachLineCarriesItsPriorityAndNoTimeStamp) {
    Output r = run(true);
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_FALSE(r.lines.empty());
    for (const std::string& line : r.lines) {
        EXPECT_TRUE(line.starts_with("<6>") || line.starts_with("<4>") || line.starts_with("<3>"))
            << line;
        EXPECT_FALSE(std::regex_search(line.substr(std::min<size_t>(3, line.size())), kStamped))
            << line;
    }
    auto has = [&](const std::string& line) {
        return std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end();
    };
    EXPECT_TRUE(has("<4>⚠ Неизвестный или не указан waf_vendor для клиента odd, пропускаем"));
    EXPECT_TRUE(has("<6>=== Программа завершена успешно ==="));
    EXPECT_TRUE(has("<6>")) << "the empty line before a section";
    EXPECT_EQ(r.lines.back(), "<6>✓ Lock файл удален");

    // A failure: the start that a live pass's lock refuses.
    std::string lock = root_.at("/var/lock/kvar-main.lock");
    std::ofstream(lock) << "1\n";
    int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    Output locked = run(true);
    ::close(held);
    EXPECT_EQ(locked.exitCode, 1);
    EXPECT_EQ(locked.lines, std::vector<std::string>{
                                "<3>❌ Программа уже запущена! Lock файл существует: " + lock});
}

TEST_F(JournalE2E, StandardErrorElsewhereKeepsThePlainLines) {
    Output r = run(false);
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_FALSE(r.lines.empty());
    for (const std::string& line : r.lines)
        EXPECT_TRUE(line.empty() || std::regex_match(line, kStamped)) << line;
    EXPECT_TRUE(r.lines.back().ends_with(" ✓ Lock файл удален")) << r.lines.back();
}

}  // namespace
}  // namespace kvar
