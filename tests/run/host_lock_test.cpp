/*
 * Pins down what takeLockFile does to a path and what it reports back, using real files in a
 * temporary directory. One table runs it against the things that can stand at the path; a separate
 * test has another descriptor hold the lock first. A lock counts as taken only when the file holds
 * this process's ID and the kernel refuses a second flock, so both the text and the kernel's state
 * are checked. On the other outcomes no descriptor may be handed out.
 */
#include "run/host_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "support/temp_root.h"
#include "support/text_files.h"

namespace kvar {
namespace {

// What one try at a lock file gives for each thing that can stand at its path; the pass's lock
// and the watcher's both read these outcomes.
TEST(LockFile, OutcomeForWhatStandsAtThePath) {
    testing::TempRoot tmp;
    const std::string me = std::to_string(::getpid()) + "\n";
    struct Case {
        const char* name;
        void (*prepare)(const std::string& path);
        LockOutcome want;
        bool created;
        std::string previous;
        std::string step;
    };
    // A leftover file is no obstacle, since its text alone locks nothing: " 4242\n" is taken over
    // and comes back trimmed as "4242". The directory and the link fail at "open", whereas the
    // FIFO fails with no step named.
    const Case cases[] = {
        {"nothing", [](const std::string&) {}, LockOutcome::Locked, true, "", ""},
        {"a dead holder's file", [](const std::string& p) { std::ofstream(p) << " 4242\n"; },
         LockOutcome::Locked, false, "4242", ""},
        {"an empty file", [](const std::string& p) { std::ofstream(p) << ""; }, LockOutcome::Locked,
         false, "", ""},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         LockOutcome::Failed, false, "", ""},
        {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         LockOutcome::Failed, false, "", "open"},
        {"a symbolic link",
         [](const std::string& p) { ASSERT_EQ(::symlink("/etc/hostname", p.c_str()), 0); },
         LockOutcome::Failed, false, "", "open"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh path per case, lock0, lock1 and so on, keeps one case's file out of the next.
        const std::string path = tmp.root() + "/lock" + std::to_string(n++);
        c.prepare(path);
        LockFile lock = takeLockFile(path);
        EXPECT_EQ(lock.outcome, c.want);
        EXPECT_EQ(lock.step, c.step);
        if (lock.outcome != LockOutcome::Locked) {
            EXPECT_EQ(lock.fd, -1);
            continue;
        }
        EXPECT_EQ(lock.created, c.created);
        EXPECT_EQ(lock.previous, c.previous);
        EXPECT_EQ(testing::readText(path), me);
        EXPECT_EQ(::fcntl(lock.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        // The kernel's lock is held: another open file description cannot take it.
        int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        // flock belongs to the open file description, so a second open conflicts even within one
        // process.
        EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        ::close(other);
        ::close(lock.fd);
    }
}

TEST(LockFile, HeldByALiveHolderIsLeftAlone) {
    testing::TempRoot tmp;
    const std::string path = tmp.root() + "/lock";
    std::ofstream(path) << "777\n";
    int holder = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    LockFile lock = takeLockFile(path);
    EXPECT_EQ(lock.outcome, LockOutcome::Held);
    EXPECT_EQ(lock.fd, -1);
    // The loser must not write its own ID over the holder's.
    EXPECT_EQ(testing::readText(path), "777\n");
    ::close(holder);
}

}  // namespace
}  // namespace kvar
