/*
 * Checks how a site file and its link are written, how the two fixed files in static are created,
 * and how nginx is tested and reloaded, mostly inside a fresh SolidwallSandbox. A Status is true
 * when it holds an error, while a Result is true when it holds a value, so success is ASSERT_FALSE
 * for the one and ASSERT_TRUE for the other. The value from generateSWConfig tells whether the
 * file changed. Log lines are compared as well, so a LogCapture has to exist before the call it
 * watches. The reload tests install a site first and then call reloadSWNginx.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/fs.h"
#include "support/log_capture.h"
#include "support/solidwall_sandbox.h"
#include "support/text_files.h"
#include "sw/client.h"
#include "sw/site_content.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::SolidwallSandbox;

using testing::readText;

// The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
// the whole process: nothing else may create files between the two calls, or they would get their
// mode bits uncut.
mode_t currentUmask() {
    mode_t m = ::umask(0);
    ::umask(m);
    // Callers use the result to work out expected modes, so the tests hold under whatever mask
    // they are started with.
    return m;
}

// The id goes into both the resource and its settings, and it ends the site file name: client "c"
// with id 1 gives solidwall-c-1.conf. Two calls with the same arguments give equal data, which the
// tests for unchanged files rely on.
ResourceData sampleResource(int64_t id, std::vector<std::string> aliases = {}) {
    ResourceData r;
    r.L7ResourceID = id;
    r.ServerName = "site.example.test";
    r.Aliases = std::move(aliases);
    r.Origins = {{"192.0.2.1", 0, ""}};
    r.Settings.L7ResourceID = id;
    return r;
}

// Time stands still: now() returns the same moment on each call, and sleep() returns at once
// without moving it. Two renderings under one such clock therefore carry the same time line.
class FixedClock : public Clock {
  public:
    explicit FixedClock(int64_t unixSeconds) : t_(std::chrono::seconds(unixSeconds)) {}
    time_point now() override { return t_; }
    void sleep(duration) override {}

  private:
    time_point t_;
};

// Installs a fixed clock for the scope.
class ClockAt {
  public:
    explicit ClockAt(int64_t unixSeconds) : clock_(unixSeconds), previous_(setClock(&clock_)) {}
    // The destructor body runs before the members are destroyed, so the installed pointer is
    // replaced while clock_ still exists. Scopes may nest, as each puts back the clock it found.
    ~ClockAt() { setClock(previous_); }

  private:
    // Must stay above previous_: members are initialised in the order of declaration, and the
    // initialiser of previous_ hands the address of clock_ to setClock, which needs a finished
    // object.
    FixedClock clock_;
    Clock* previous_;
};

TEST(SWSiteFiles, SanitizeFilename) {
    struct Case {
        std::string in, want;
    };
    // Each of the nine characters in the second case turns into one underscore, so the length is
    // kept. Cyrillic letters, blanks and dots pass through unchanged, and so does an empty name.
    std::vector<Case> cases = {
        {"a/b:c", "a_b_c"},
        {"/\\:*?\"<>|", "_________"},
        {"Клиент Co. v1.2", "Клиент Co. v1.2"},
        {"..", ".."},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizeFilename(c.in), c.want) << c.in;
}

TEST(SWSiteFiles, SameSiteContentIgnoresOnlyTheTimeLine) {
    const std::string head = "# SolidWall WAF configuration\n# Client: a.tld, Resource ID: 1\n";
    // The time line is the third line, right after the two header lines. The cases change one part
    // of this text at a time; only a new time in that very place may leave the contents equal.
    const std::string a = head + "# Generated: 2024-01-01 10:00:00\n\nupstream secure1 {\n}\n";
    struct Case {
        const char* name;
        std::string b;
        bool same;
    };
    std::vector<Case> cases = {
        {"identical", a, true},
        {"another time", head + "# Generated: 2025-12-31 23:59:59\n\nupstream secure1 {\n}\n",
         true},
        {"another body", head + "# Generated: 2024-01-01 10:00:00\n\nupstream secure2 {\n}\n",
         false},
        {"another header",
         "# SolidWall WAF configuration\n# Client: b.tld, Resource ID: 1\n" +
             std::string("# Generated: 2024-01-01 10:00:00\n\nupstream secure1 {\n}\n"),
         false},
        {"no time line", head + "\nupstream secure1 {\n}\n", false},
        {"a time line further down does not count",
         head + "# Generated: 2024-01-01 10:00:00\n\nupstream secure1 {\n}\n# Generated: x\n",
         false},
        {"empty", "", false},
    };
    // Compared both ways round, since the answer must not depend on which of the two texts is the
    // old one.
    for (const auto& c : cases) {
        EXPECT_EQ(sameSiteContent(a, c.b), c.same) << c.name;
        EXPECT_EQ(sameSiteContent(c.b, a), c.same) << c.name;
    }
}

TEST(SWSiteFiles, WritesReplacesAndDetectsChanges) {
    SolidwallSandbox sandbox;
    // The question mark of "Acme Co?" has become an underscore, while the blank stays. The number
    // is the resource id.
    const std::string name = "solidwall-Acme Co_-7.conf";
    const std::string site = sandbox.confDir() + "/site-available/" + name;
    const std::string link = sandbox.confDir() + "/site-enabled/" + name;

    {
        ClockAt t(1700000000);
        LogCapture logs;
        Result<bool> changed = generateSWConfig("Acme Co?", Config{}, sampleResource(7));
        ASSERT_TRUE(changed) << changed.error().text();
        EXPECT_TRUE(*changed);
        EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                    "  → Генерация конфига SW: " + name,
                                    "  ✓ Создан симлинк в site-enabled",
                                    "  ✓ Конфиг " + name + " изменён",
                                }));
        // Rendered while the fixed clock is still installed, so even the time line agrees and the
        // file can be compared byte for byte.
        StringBufferWriter want;
        ASSERT_FALSE(writeSWConfigContent(want, Config{}, sampleResource(7)));
        EXPECT_EQ(readText(site), want.str());
        struct stat sb {};
        ASSERT_EQ(::stat(site.c_str(), &sb), 0);
        // The file is asked for with 0666 and the umask cuts it down: a mask of 022 leaves 0644. A
        // mode left over from a private temporary file, such as 0600, would fail here under that
        // mask.
        EXPECT_EQ(sb.st_mode & 0777, 0666 & ~currentUmask());
        // A relative target is resolved from the directory that holds the link, here site-enabled,
        // so the link still works when the whole tree is moved or mounted elsewhere.
        EXPECT_EQ(fs::read_symlink(link).string(), "../site-available/" + name);
        EXPECT_FALSE(fs::exists(site + ".tmp"));
    }

    // The same data an hour later: only the time line differs, so nothing counts as changed and
    // the file stays as it stands, its time line that of the last change.
    struct stat before {};
    // Taken between the two calls, so that the later stat can show whether the second one touched
    // the file at all.
    ASSERT_EQ(::stat(site.c_str(), &before), 0);
    const std::string first = readText(site);
    {
        ClockAt t(1700003600);
        LogCapture logs;
        Result<bool> changed = generateSWConfig("Acme Co?", Config{}, sampleResource(7));
        ASSERT_TRUE(changed);
        EXPECT_FALSE(*changed);
        EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                    "  → Генерация конфига SW: " + name,
                                    "  ℹ Конфиг " + name + " не изменился",
                                }));
        EXPECT_EQ(readText(site), first);
        struct stat after {};
        ASSERT_EQ(::stat(site.c_str(), &after), 0);
        // A new file renamed over the old one would have another inode, and a rewrite in place
        // would move the modification time. Checking both, down to the nanosecond, catches a
        // needless write that leaves the bytes equal.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_FALSE(fs::exists(site + ".tmp"));
    }

    // A new alias changes the content.
    {
        LogCapture logs;
        Result<bool> changed =
            generateSWConfig("Acme Co?", Config{}, sampleResource(7, {"alias.example.test"}));
        ASSERT_TRUE(changed);
        EXPECT_TRUE(*changed);
        EXPECT_TRUE(logs.has("  ✓ Конфиг " + name + " изменён"));
        EXPECT_NE(readText(site).find("www.alias.example.test"), std::string::npos);
    }
}

// The change test reads the old file in one go when it can be equal; a longer or shorter file,
// or one whose only difference is a longer time line, must still be judged by its whole content.
TEST(SWSiteFiles, TheOldFileIsJudgedByItsWholeContent) {
    ClockAt t(1700000000);
    StringBufferWriter fresh;
    ASSERT_FALSE(writeSWConfigContent(fresh, Config{}, sampleResource(7)));
    const std::string want = fresh.str();
    const std::string stamp = "# Generated: ";
    const size_t timeAt = want.find(stamp) + stamp.size();
    // Swaps the characters between the stamp and the end of its line. The second substr starts at
    // the newline itself, so the line stays closed and the rest of the text is unchanged.
    auto withTime = [&](const std::string& time) {
        return want.substr(0, timeAt) + time + want.substr(want.find('\n', timeAt));
    };
    struct Case {
        std::string name;
        // Because empty text is the marker for the FIFO, this table cannot hold a case with an
        // empty old file.
        std::string old;  // empty: a FIFO stands at the site path
        bool changed;
    };
    const Case cases[] = {
        {"same bytes", want, false},
        {"another time of the same length", withTime("2020-01-01 00:00:00"), false},
        {"a longer time line", withTime("2020-01-01 00:00:00 UTC"), false},
        {"a time line longer than the new file's slack", withTime(std::string(300, '9')), false},
        {"one byte more", want + "#", true},
        {"far longer", want + std::string(100000, '#'), true},
        {"one byte less", want.substr(0, want.size() - 1), true},
        {"a FIFO with no writer", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SolidwallSandbox sandbox;
        const std::string site = sandbox.confDir() + "/site-available/solidwall-a-7.conf";
        // Opening a FIFO for reading normally blocks until a writer appears, so a plain open in
        // the change test would hang here. The call has to return, count the site as changed and
        // leave a regular file with the new text in the FIFO's place.
        if (c.old.empty())
            ASSERT_EQ(::mkfifo(site.c_str(), 0644), 0);
        else
            testing::writeText(site, c.old);
        LogCapture logs;
        Result<bool> changed = generateSWConfig("a", Config{}, sampleResource(7));
        ASSERT_TRUE(changed) << changed.error().text();
        EXPECT_EQ(*changed, c.changed);
        // An unchanged site keeps its old bytes, time line and all.
        EXPECT_EQ(readText(site), c.changed ? want : c.old);
    }
}

// Whatever stands at the link path stays; only a missing link is created.
TEST(SWSiteFiles, LinkIsCreatedOnlyWhereNothingStands) {
    struct Case {
        const char* name;
        std::function<void(const std::string& link)> prepare;
        std::string wantTarget;  // empty: a plain file stays
        bool wantLinkLog;
    };
    const std::string own = "../site-available/solidwall-c-1.conf";
    // The dangling link counts as something standing there, although a check that follows it to
    // /nowhere/x finds nothing. In the last case the path holds a plain file, so there is no
    // target to compare and its text is checked instead.
    std::vector<Case> cases = {
        {"missing link is created", [](const std::string&) {}, own, true},
        {"link to another target stays",
         [](const std::string& l) { fs::create_symlink("../site-available/other.conf", l); },
         "../site-available/other.conf", false},
        {"dangling link stays", [](const std::string& l) { fs::create_symlink("/nowhere/x", l); },
         "/nowhere/x", false},
        {"plain file stays", [](const std::string& l) { std::ofstream(l) << "# local\n"; }, "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SolidwallSandbox sandbox;
        const std::string link = sandbox.confDir() + "/site-enabled/solidwall-c-1.conf";
        c.prepare(link);
        LogCapture logs;
        // The call succeeds in each of these cases: what stands at the link path does not decide
        // the result, only whether the log line about a new link appears.
        ASSERT_TRUE(generateSWConfig("c", Config{}, sampleResource(1)));
        EXPECT_EQ(logs.has("  ✓ Создан симлинк в site-enabled"), c.wantLinkLog);
        if (c.wantTarget.empty()) {
            EXPECT_EQ(readText(link), "# local\n");
        } else {
            EXPECT_EQ(fs::read_symlink(link).string(), c.wantTarget);
        }
    }
}

TEST(SWSiteFiles, LinkFailureIsLoggedAndTheFileStillCounts) {
    SolidwallSandbox sandbox;
    // With the directory gone, creating the link fails with "no such file or directory", while
    // site-available is still there for the file itself.
    fs::remove_all(sandbox.confDir() + "/site-enabled");
    LogCapture logs;
    Result<bool> changed = generateSWConfig("c", Config{}, sampleResource(1));
    ASSERT_TRUE(changed);
    // The result speaks of the site file alone. The link error goes to the log as a warning and is
    // not returned, so a caller that needs to know about it cannot learn it from the Result.
    EXPECT_TRUE(*changed);
    const std::string link = sandbox.confDir() + "/site-enabled/solidwall-c-1.conf";
    EXPECT_TRUE(
        logs.has("  ⚠ Ошибка создания симлинка: symlink ../site-available/solidwall-c-1.conf " +
                 link + ": no such file or directory"))
        << logs.text();
    EXPECT_TRUE(fs::exists(sandbox.confDir() + "/site-available/solidwall-c-1.conf"));
}

// The cases stop the writer at three successive steps: opening the temporary file, writing to it,
// and renaming it over the site file. Whichever step fails, the error names that step and its
// paths, the old state stays, and neither a temporary file nor a link is left.
TEST(SWSiteFiles, FailuresKeepTheOldSiteFile) {
    using Check = std::function<void(const std::string& site)>;
    struct Case {
        const char* name;
        Check prepare;
        std::function<std::string(const std::string& site)> wantError;
        Check verifyKept;
    };
    std::vector<Case> cases = {
        {"site-available missing", [](const std::string& site) { fs::remove_all(parentDir(site)); },
         [](const std::string& site) {
             return "создание временного файла: open " + site + ".tmp: no such file or directory";
         },
         [](const std::string& site) { EXPECT_FALSE(fs::exists(site)); }},
        {"content write fails",
         [](const std::string& site) {
             std::ofstream(site) << "old\n";
             // Writes to /dev/full fail with "no space left on device". Since the temporary path
             // is a link to it, opening succeeds and the write fails, without a disk that is
             // really full.
             fs::create_symlink("/dev/full", site + ".tmp");
         },
         [](const std::string& site) {
             return "запись конфига: write " + site + ".tmp: no space left on device";
         },
         [](const std::string& site) { EXPECT_EQ(readText(site), "old\n"); }},
        {"rename fails", [](const std::string& site) { fs::create_directories(site + "/keep"); },
         [](const std::string& site) {
             // A plain file cannot be renamed onto a directory, so this step fails after the new
             // content has been written. The entry "keep" inside lets the check below see that the
             // directory was not emptied.
             return "замена конфига: rename " + site + ".tmp " + site + ": is a directory";
         },
         [](const std::string& site) { EXPECT_TRUE(fs::is_directory(site + "/keep")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SolidwallSandbox sandbox;
        const std::string site = sandbox.confDir() + "/site-available/solidwall-c-3.conf";
        c.prepare(site);
        LogCapture logs;
        Result<bool> r = generateSWConfig("c", Config{}, sampleResource(3));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.wantError(site));
        // symlink_status looks at the entry itself and does not follow it, so a leftover link
        // counts as a leftover wherever it points.
        EXPECT_FALSE(fs::exists(fs::symlink_status(site + ".tmp")));
        c.verifyKept(site);
        // The site may be enabled only after the new file is in place. A link made earlier would
        // point nginx at a missing or outdated file.
        EXPECT_FALSE(
            fs::exists(fs::symlink_status(sandbox.confDir() + "/site-enabled/solidwall-c-3.conf")));
    }
}

// Written out in full, so a change to the fixed content of waf.conf has to be made here as well.
const std::string kWantWAFConf =
    "uninitialized_variable_warn off;\n"
    "rewrite_by_lua_block { require \"solidwall.waf.nginx\"() }\n"
    "content_by_lua_block { require \"solidwall.waf.nginx\"() }\n"
    "log_by_lua_block { require \"solidwall.waf.nginx\"() }\n";

// The same holds for server.conf. Its last line is an include without a wildcard, and nginx
// rejects a configuration when the file named by such a line does not exist.
const std::string kWantServerConf =
    "root conf/templates;\n"
    "set $solidwall_request_id \"\";\n"
    "set $solidwall_request_decision \"\";\n"
    "set $solidwall_request_analysis_time \"\";\n"
    "set $solidwall_response_decision \"\";\n"
    "set $solidwall_response_analysis_time \"\";\n"
    "set $solidwall_backend_response_status_code \"\";\n"
    "set $solidwall_backend_header_time \"\";\n"
    "set $reason \"\";\n"
    "location = /__sw {\n"
    "    client_max_body_size 8k;\n"
    "    client_body_buffer_size 8k;\n"
    "    content_by_lua_block { require \"solidwall.waf.nginx.external_api\"() }\n"
    "}\n"
    "include user/server.conf;\n";

TEST(SWStaticFiles, WrittenOnlyWhenMissing) {
    SolidwallSandbox sandbox;
    const std::string dir = sandbox.confDir() + "/static";
    {
        LogCapture logs;
        ASSERT_FALSE(ensureSWStaticFiles());
        EXPECT_EQ(logs.lines(),
                  (std::vector<std::string>{"✓ Создан файл: " + dir + "/waf.conf",
                                            "✓ Создан файл: " + dir + "/server.conf"}));
        EXPECT_EQ(readText(dir + "/waf.conf"), kWantWAFConf);
        EXPECT_EQ(readText(dir + "/server.conf"), kWantServerConf);
        struct stat sb {};
        ASSERT_EQ(::stat(dir.c_str(), &sb), 0);
        // Directory and files are cut by the umask like the site file, but start from 0755 and
        // 0644. A mask of 027 gives 0750 and 0640.
        EXPECT_EQ(sb.st_mode & 0777, 0755 & ~currentUmask());
        ASSERT_EQ(::stat((dir + "/waf.conf").c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0644 & ~currentUmask());
    }
    // A local edit survives; a deleted file comes back with the fixed content.
    std::ofstream(dir + "/server.conf") << "# edited\n";
    fs::remove(dir + "/waf.conf");
    {
        LogCapture logs;
        ASSERT_FALSE(ensureSWStaticFiles());
        // One log line instead of two: each file is looked at on its own, so a missing waf.conf
        // does not cause server.conf to be written again.
        EXPECT_EQ(logs.lines(), (std::vector<std::string>{"✓ Создан файл: " + dir + "/waf.conf"}));
        EXPECT_EQ(readText(dir + "/waf.conf"), kWantWAFConf);
        EXPECT_EQ(readText(dir + "/server.conf"), "# edited\n");
    }
}

TEST(SWStaticFiles, DirectoryFailureIsReturned) {
    SolidwallSandbox sandbox;
    const std::string dir = sandbox.confDir() + "/static";
    // A plain file takes the directory's name. mkdir itself would report that the path exists, yet
    // the expected text says "not a directory", so the message depends on what kind of entry
    // stands there.
    std::ofstream(dir) << "not a directory\n";
    Status st = ensureSWStaticFiles();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->text(), "создание директории " + dir + ": mkdir " + dir + ": not a directory");
}

// Installs, in the current sandbox, a site file that nginx accepts (or, with `bad`, rejects).
void installSite(bool bad) {
    // Takes the lines logged during the setup. The tests open their own LogCapture only after this
    // function has returned, so they see the reload lines alone.
    LogCapture quiet;
    // An ASSERT that fails here ends only this helper; the calling test is marked as failed but
    // runs on.
    ASSERT_FALSE(ensureSWStaticFiles());
    ResourceData r = sampleResource(1);
    // Free ports keep nginx from clashing with whatever already listens on the machine.
    r.Settings.CustomInputHTTPPorts = {testing::pickFreePort()};
    r.Settings.CustomInputHTTPSPorts = {testing::pickFreePort()};
    // An unknown directive makes nginx -t fail, while the site file itself is still written
    // without complaint.
    if (bad) r.Settings.LocationNginxCustom = "no_such_directive on;";
    ASSERT_TRUE(generateSWConfig("c", Config{}, r));
}

TEST(SWReload, TestThenReload) {
    SolidwallSandbox sandbox;
    installSite(false);
    // "-s reload" signals a master that is already running, so one has to be started after the
    // site is installed and before the reload.
    ASSERT_EQ(sandbox.startMaster(), "");
    // Drops what was recorded up to here, so the list compared below holds only the calls made by
    // reloadSWNginx.
    sandbox.clearCalls();
    LogCapture logs;
    Status st = reloadSWNginx();
    EXPECT_FALSE(st) << st->text();
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"  → Проверка конфигурации SW nginx...",
                                                      "  ✓ Конфигурация валидна",
                                                      "  → Перезагрузка SW nginx..."}));
    EXPECT_EQ(sandbox.calls(),
              (std::vector<std::string>{"solidwall-nginx -t", "solidwall-nginx -s reload"}));
}

TEST(SWReload, FailuresAreLoggedWithTheOutput) {
    struct Case {
        const char* name;
        bool badSite;
        bool emptyPath;
        std::string wantError;
        std::string wantLogStart;
        std::string wantOutputPart;
        // Shows how far the reload got. A failed "-t" must stop it before "-s reload", and a
        // program that is not found leaves no call at all.
        std::vector<std::string> wantCalls;
    };
    std::vector<Case> cases = {
        {"test rejects the site file",
         true,
         false,
         "nginx -t failed: exit status 1",
         "  ✗ Ошибка проверки конфигурации:\n",
         "unknown directive \"no_such_directive\"",
         {"solidwall-nginx -t"}},
        {"no master to reload",
         false,
         false,
         "nginx -s reload failed: exit status 1",
         "  ✗ Ошибка reload:\n",
         "no running master",
         {"solidwall-nginx -t", "solidwall-nginx -s reload"}},
        {"program not found",
         false,
         true,
         "nginx -t failed: exec: \"solidwall-nginx\": executable file not found in $PATH",
         "  ✗ Ошибка проверки конфигурации:\n",
         "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SolidwallSandbox sandbox;
        installSite(c.badSite);
        // Copied into a string, because the pointer from getenv may no longer be valid once setenv
        // has changed the variable.
        std::string path = std::getenv("PATH");
        if (c.emptyPath) ::setenv("PATH", sandbox.root().c_str(), 1);
        LogCapture logs;
        Status st = reloadSWNginx();
        ::setenv("PATH", path.c_str(), 1);
        // The asserts begin only after PATH is back. A failed ASSERT leaves the test at once, and
        // later tests in the process would otherwise run with the sandbox path.
        ASSERT_TRUE(st);
        EXPECT_EQ(st->text(), c.wantError);
        // begin and end come from separate calls and the iterator is used further down, so lines()
        // has to return a reference to one container and not a fresh copy.
        auto failure = std::find_if(logs.lines().begin(), logs.lines().end(),
                                    [&](const auto& l) { return l.starts_with(c.wantLogStart); });
        ASSERT_NE(failure, logs.lines().end()) << logs.text();
        // Searching for an empty string finds it at position 0, so in the case without expected
        // output this check passes for any text.
        EXPECT_NE(failure->find(c.wantOutputPart), std::string::npos) << *failure;
        EXPECT_EQ(sandbox.calls(), c.wantCalls);
    }
}

}  // namespace
}  // namespace kvar
