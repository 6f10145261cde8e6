#include "front/front_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/front_sandbox.h"
#include "support/full_disk.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "support/text_files.h"
#include "text/file_hash.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::FrontSandbox;
using testing::LogCapture;

using testing::readText;

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

ResourceData resource(int64_t id, std::string name) {
    ResourceData r;
    r.L7ResourceID = id;
    r.ServerName = std::move(name);
    r.Settings.L7ResourceID = id;
    return r;
}

// One client "acme" with one resource and one container; `port` varies the content.
struct Client {
    std::vector<ResourceData> resources{resource(7, "acme.example.test")};
    PortPlan plan{{7, {PortMapping{{{80, 18000}}, {{443, 21000}}}}}};
    Config cfg;

    // Generates the front file and, when it changed, stores its digest as a reload that took it
    // would.
    Result<bool> generate() const {
        Result<bool> changed = generateAngieConfigsWithoutReload("acme", resources, plan, cfg);
        if (changed && *changed) recordAngieConfigApplied("acme");
        return changed;
    }
};

// The client's three paths in a sandbox.
struct FrontPaths {
    std::string front, hash, tmp;
    explicit FrontPaths(const std::string& root)
        : front(root + "/etc/angie/http.d/angie-kvar-acme.conf"),
          hash(front + ".hash"),
          tmp(front + ".tmp") {}
};

timespec mtimeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

void setOldMtime(const std::string& path) {
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FrontFile, FirstRunCreatesThenAnUnchangedRunTouchesNothing) {
    testing::TempRoot root;
    FrontPaths p(root.root());
    Client c;
    ::umask(022);
    {
        LogCapture logs;
        Result<bool> r = c.generate();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(*r);
        EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                    "Генерация конфигов Angie для acme",
                                    "    → Angie HTTP порт 80: default server с 2 доменами",
                                    "    → Angie HTTPS порт 443: default server с 2 доменами "
                                    "(SSL включен)",
                                    "  ✓ Конфиг Angie создан: " + p.front + " (БЕЗ reload)"}));
    }
    const std::string content = readText(p.front);
    ASSERT_FALSE(content.empty());
    const std::string digest = readText(p.hash);
    EXPECT_EQ(digest, getStringHash(content));  // 64 hex characters, no line end
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_FALSE(fs::exists(p.tmp));
    struct stat st {};
    ASSERT_EQ(::stat(p.hash.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(p.front.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 less the umask
    ASSERT_EQ(::stat(p.front.substr(0, p.front.rfind('/')).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    setOldMtime(p.front);
    setOldMtime(p.hash);
    LogCapture logs;
    Result<bool> again = c.generate();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(*again);
    EXPECT_TRUE(logs.has("  ℹ Конфигурация Angie не изменилась (SHA256: " + digest.substr(0, 12) +
                         "), reload не требуется"))
        << logs.text();
    EXPECT_EQ(mtimeOf(p.front).tv_sec, 1000000000);
    EXPECT_EQ(mtimeOf(p.hash).tv_sec, 1000000000);
    EXPECT_EQ(readText(p.front), content);
    EXPECT_FALSE(fs::exists(p.tmp));
}

// The stored digest alone decides whether the content changed.
TEST(FrontFile, StoredDigestDecides) {
    struct Case {
        const char* name;
        // What to do to the installed files after a first run; `digest` is the stored one.
        void (*tamper)(const FrontPaths&, const std::string& digest);
        bool wantChanged;
        // Expected old-digest prefix of the "обновлён" line when changed.
        const char* wantOldPrefix;
    } cases[] = {
        {"trailing line end still matches",
         [](const FrontPaths& p, const std::string& d) { writeText(p.hash, d + "\n"); }, false,
         nullptr},
        {"surrounding blanks still match",
         [](const FrontPaths& p, const std::string& d) { writeText(p.hash, "  " + d + " \n\n"); },
         false, nullptr},
        {"front file deleted by hand is not recreated",
         [](const FrontPaths& p, const std::string&) { fs::remove(p.front); }, false, nullptr},
        {"a short digest shows whole in the update line",
         [](const FrontPaths& p, const std::string&) { writeText(p.hash, "abc"); }, true, "abc"},
        {"another digest shows its first 12 characters",
         [](const FrontPaths& p, const std::string&) {
             writeText(p.hash, std::string(64, 'f'));
             writeText(p.front, "edited by hand\n");
         },
         true, "ffffffffffff"},
        {"a missing digest gives the create line",
         [](const FrontPaths& p, const std::string&) { fs::remove(p.hash); }, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        FrontPaths p(root.root());
        Client client;
        LogCapture logs;
        ASSERT_TRUE(client.generate());
        const std::string content = readText(p.front);
        const std::string digest = getStringHash(content);
        c.tamper(p, digest);
        logs.clear();

        Result<bool> r = client.generate();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.wantChanged);
        EXPECT_FALSE(fs::exists(p.tmp));
        if (!c.wantChanged) {
            EXPECT_TRUE(logs.contains(
                "Конфигурация Angie не изменилась (SHA256: " + digest.substr(0, 12) + ")"))
                << logs.text();
            continue;
        }
        EXPECT_EQ(readText(p.front), content);
        EXPECT_EQ(readText(p.hash), digest);
        std::string want = c.wantOldPrefix
                               ? "  ✓ Конфиг Angie обновлён: " + p.front +
                                     " (SHA256: " + c.wantOldPrefix + " → " + digest.substr(0, 12) +
                                     ") (БЕЗ reload)"
                               : "  ✓ Конфиг Angie создан: " + p.front + " (БЕЗ reload)";
        EXPECT_TRUE(logs.has(want)) << logs.text();
    }
}

TEST(FrontFile, ResourcesFollowEachOtherInListOrder) {
    testing::TempRoot root;
    FrontPaths p(root.root());
    Client c;
    c.resources = {resource(9, "b.example.test"), resource(3, "a.example.test")};
    c.plan = {{3, {PortMapping{{{80, 18001}}, {{443, 21001}}}}},
              {9, {PortMapping{{{80, 18002}}, {{443, 21002}}}}}};
    LogCapture quiet;
    ASSERT_TRUE(c.generate());
    std::string text = readText(p.front);
    size_t b = text.find("upstream secure9_443_b.example.test {");
    size_t a = text.find("upstream secure3_443_a.example.test {");
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(b, a);
    // The first section starts right after the head.
    EXPECT_EQ(text.find("upstream "), text.find("}\n\nupstream ") + 3);
}

// A resource without ports aborts the whole file: no section is installed, the old files stay.
TEST(FrontFile, ResourceMissingFromThePlanKeepsTheOldFile) {
    testing::TempRoot root;
    FrontPaths p(root.root());
    Client c;
    LogCapture logs;
    ASSERT_TRUE(c.generate());
    const std::string oldFront = readText(p.front);
    const std::string oldHash = readText(p.hash);

    c.resources.push_back(resource(8, "new.example.test"));
    c.resources.push_back(resource(42, "unplanned.example.test"));
    c.plan[8] = {PortMapping{{{80, 18003}}, {{443, 21003}}}};
    Result<bool> r = c.generate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "не найдены порты для l7ResourceID 42");
    EXPECT_EQ(r.error().cause(), nullptr);
    EXPECT_EQ(readText(p.front), oldFront);
    EXPECT_EQ(readText(p.hash), oldHash);
    EXPECT_FALSE(fs::exists(p.tmp));
}

// Failures of the file system steps: the error names the step, nothing is installed.
TEST(FrontFile, FileSystemFailuresInstallNothing) {
    struct Case {
        const char* name;
        void (*prepare)(const FrontPaths&);
        std::string (*wantError)(const FrontPaths&);
    } cases[] = {
        {"directory cannot be created",
         [](const FrontPaths& p) {
             std::string angie = p.front.substr(0, p.front.find("/http.d/"));
             fs::remove_all(angie);
             writeText(angie, "a file where the directory belongs");
         },
         [](const FrontPaths& p) {
             std::string dir = p.front.substr(0, p.front.rfind('/'));
             std::string angie = dir.substr(0, dir.rfind('/'));
             return "ошибка создания директории " + dir + ": mkdir " + angie + ": not a directory";
         }},
        {"temporary file cannot be created",
         [](const FrontPaths& p) { fs::create_directory(p.tmp); },
         [](const FrontPaths& p) {
             return "ошибка создания временного файла " + p.tmp + ": open " + p.tmp +
                    ": is a directory";
         }},
        {"rename fails",
         [](const FrontPaths& p) {
             fs::remove(p.front);
             fs::create_directories(p.front + "/busy");
             fs::remove(p.hash);
         },
         [](const FrontPaths& p) {
             return "ошибка замены конфига: rename " + p.tmp + " " + p.front + ": is a directory";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        FrontPaths p(root.root());
        Client client;
        LogCapture logs;
        ASSERT_TRUE(client.generate());
        client.plan[7][0].HTTPPorts[80] = 18100;  // new content, so the run would install
        c.prepare(p);
        const std::string hashBefore = readText(p.hash);
        const bool frontWasFile = fs::is_regular_file(p.front);
        const std::string frontBefore = readText(p.front);

        Result<bool> r = client.generate();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.wantError(p));
        EXPECT_EQ(readText(p.hash), hashBefore);
        if (frontWasFile) {
            EXPECT_EQ(readText(p.front), frontBefore);
        }
        if (!fs::is_directory(p.tmp)) {
            EXPECT_FALSE(fs::exists(p.tmp));
        }
    }
}

// An unchanged front file needs no temporary file: a pass with nothing to change writes nothing,
// so even a path it could not write at is no error then.
TEST(FrontFile, UnchangedContentTouchesNoTemporaryFile) {
    testing::TempRoot root;
    FrontPaths p(root.root());
    Client client;
    LogCapture logs;
    ASSERT_TRUE(client.generate());
    fs::create_directory(p.tmp);
    struct stat before {};
    ASSERT_EQ(::stat(p.front.c_str(), &before), 0);

    Result<bool> r = client.generate();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(*r);
    EXPECT_TRUE(fs::is_directory(p.tmp));
    struct stat after {};
    ASSERT_EQ(::stat(p.front.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// The stored digest says what Angie runs: a file installed without a reload that took it (the
// reload failed, was deferred, or the pass stopped) stays a change for every later run, also
// when the content goes back to what Angie runs.
TEST(FrontFile, DigestIsStoredOnlyForAFileAngieReloaded) {
    testing::TempRoot root;
    FrontPaths p(root.root());
    Client c;
    LogCapture logs;
    ASSERT_TRUE(c.generate());
    const std::string applied = readText(p.hash);

    c.plan[7][0].HTTPPorts[80] = 18100;
    Result<bool> unloaded = generateAngieConfigsWithoutReload("acme", c.resources, c.plan, c.cfg);
    ASSERT_TRUE(unloaded) << unloaded.error().text();
    EXPECT_TRUE(*unloaded);
    EXPECT_NE(readText(p.front).find("18100"), std::string::npos);
    EXPECT_FALSE(fs::exists(p.hash));

    // Back to the content Angie runs: the file on disk is not that content, so it is a change.
    c.plan[7][0].HTTPPorts[80] = 18000;
    logs.clear();
    Result<bool> back = generateAngieConfigsWithoutReload("acme", c.resources, c.plan, c.cfg);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back);
    EXPECT_TRUE(logs.has("  ✓ Конфиг Angie создан: " + p.front + " (БЕЗ reload)")) << logs.text();
    EXPECT_FALSE(fs::exists(p.hash));

    recordAngieConfigApplied("acme");
    EXPECT_EQ(readText(p.hash), applied);
    Result<bool> idle = generateAngieConfigsWithoutReload("acme", c.resources, c.plan, c.cfg);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);
}

// A digest file that cannot be written is a warning: the front file is installed all the same
// and the next run finds a change again.
TEST(FrontFile, UnwritableDigestOnlyWarns) {
    testing::TempRoot root;
    FrontPaths p(root.root());
    Client c;
    fs::create_directories(p.hash);  // a directory where the digest file belongs
    LogCapture logs;
    Result<bool> r = c.generate();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(*r);
    EXPECT_FALSE(readText(p.front).empty());
    EXPECT_TRUE(logs.has("  ⚠ Не удалось сохранить хеш: open " + p.hash + ": is a directory"))
        << logs.text();
    EXPECT_TRUE(logs.has("  ✓ Конфиг Angie создан: " + p.front + " (БЕЗ reload)"));
    logs.clear();
    r = c.generate();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
}

// A write that fails while the content is generated: the temporary file is a link to
// /dev/full, so every write fails with "no space left on device". Needs no privileges.
TEST(FrontFile, FailedWriteInstallsNothing) {
    testing::TempRoot root;
    FrontPaths p(root.root());
    Client c;
    LogCapture logs;
    ASSERT_TRUE(c.generate());
    const std::string oldFront = readText(p.front);
    const std::string oldHash = readText(p.hash);
    c.plan[7][0].HTTPPorts[80] = 18100;
    fs::create_symlink("/dev/full", p.tmp);

    Result<bool> r = c.generate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ошибка записи временного файла " + p.tmp + ": write " + p.tmp +
                                    ": no space left on device");
    EXPECT_EQ(readText(p.front), oldFront);
    EXPECT_EQ(readText(p.hash), oldHash);
    EXPECT_FALSE(fs::is_symlink(p.tmp));
    EXPECT_FALSE(fs::exists(p.tmp));
}

// The same on a real full file system: a small tmpfs in a private mount namespace, filled up
// except for one page, so the temporary file is cut off in the middle of its content.
TEST(FrontFile, FullFileSystemInstallsNothing) {
    testing::TmpfsRun run = testing::runOnSmallTmpfs(256 * 1024, [](const std::string& dir) {
        FrontPaths p(dir);
        Client c;
        LogCapture logs;
        Result<bool> first = c.generate();
        if (!first || !*first) return std::string("the first run did not install");
        const std::string oldFront = readText(p.front);
        const std::string oldHash = readText(p.hash);

        // Many resources: far more than the page that is left.
        for (int64_t id = 100; id < 140; ++id) {
            c.resources.push_back(resource(id, "r" + std::to_string(id) + ".example.test"));
            c.plan[id] = {PortMapping{{{80, 18000 + id}}, {{443, 21000 + id}}}};
        }
        if (std::string err = testing::fillFileSystem(dir, 4096); !err.empty()) return err;

        Result<bool> r = c.generate();
        if (r) return std::string("the run succeeded on a full file system");
        std::string want = "ошибка записи временного файла " + p.tmp + ": write " + p.tmp +
                           ": no space left on device";
        if (r.error().text() != want) return "error: " + r.error().text();
        if (readText(p.front) != oldFront) return std::string("the front file changed");
        if (readText(p.hash) != oldHash) return std::string("the digest file changed");
        if (fs::exists(p.tmp)) return std::string("the temporary file was left behind");
        return std::string();
    });
    if (!run.ran) GTEST_SKIP() << run.message;
    EXPECT_EQ(run.message, "");
}

TEST(ReloadAngie, LogsTheOutcomeOfTheStandIn) {
    struct Case {
        const char* name;
        const char* failEnv;
        std::string wantLast;
    } cases[] = {
        {"reload succeeds", nullptr, "  ✓ Angie перезагружен"},
        {"reload fails", "1", "  ⚠ Ошибка перезагрузки Angie: exit status 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrontSandbox sandbox;
        if (c.failEnv)
            ::setenv("KVAR_STANDIN_SYSTEMCTL_FAIL", c.failEnv, 1);
        else
            ::unsetenv("KVAR_STANDIN_SYSTEMCTL_FAIL");
        LogCapture logs;
        reloadAngie();
        ::unsetenv("KVAR_STANDIN_SYSTEMCTL_FAIL");
        EXPECT_EQ(logs.lines(), (std::vector<std::string>{"  Перезагрузка Angie...", c.wantLast}));
        EXPECT_EQ(sandbox.systemctlCalls(), std::vector<std::string>{"systemctl reload angie"});
    }
}

// With a front running, the reload reaches it: its master re-reads the configuration.
TEST(ReloadAngie, ReloadsARunningFront) {
    FrontSandbox sandbox;
    LogCapture logs;
    ASSERT_TRUE(generateAngieConfigsWithoutReload("empty", {}, {}, Config{}));
    ASSERT_EQ(sandbox.startFront(), "");
    ASSERT_EQ(sandbox.frontErrorLog().find("reconfiguring"), std::string::npos);
    logs.clear();
    reloadAngie();
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"  Перезагрузка Angie...", "  ✓ Angie перезагружен"}));
    bool reloaded = false;
    for (int i = 0; i < 500 && !reloaded; ++i) {
        reloaded = sandbox.frontErrorLog().find("reconfiguring") != std::string::npos;
        if (!reloaded) ::usleep(10000);
    }
    EXPECT_TRUE(reloaded) << sandbox.frontErrorLog();

    // Once it has stopped, the reload fails, as systemctl does for an inactive unit.
    const std::string pidFile = std::getenv("KVAR_STANDIN_ANGIE_PID");
    sandbox.stopFront();
    ::setenv("KVAR_STANDIN_ANGIE_PID", pidFile.c_str(), 1);
    logs.clear();
    reloadAngie();
    ::unsetenv("KVAR_STANDIN_ANGIE_PID");
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"  Перезагрузка Angie...",
                                                      "  ⚠ Ошибка перезагрузки Angie: exit "
                                                      "status 1"}));
}

}  // namespace
}  // namespace kvar
