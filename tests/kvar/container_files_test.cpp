#include "kvar/container_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "containers/client_names.h"
#include "core/exec.h"
#include "kvar/mime_types.h"
#include "kvar/nginx_conf.h"
#include "ports/saved_ports.h"
#include "resources/recording_clock.h"
#include "support/docker_engine.h"
#include "support/docker_standins.h"
#include "support/log_capture.h"
#include "support/pg_sandbox.h"
#include "support/temp_root.h"
#include "support/text_files.h"
#include "text/strings.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempRoot;

using testing::readText;

std::string golden(const std::string& name) {
    return readText(std::string(KVAR_SOURCE_DIR) + "/tests/kvar/golden/" + name);
}

mode_t modeOf(const std::string& path) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) return 0;
    return sb.st_mode & 07777;
}

const char* kConn = "kvar://agent:secret@kvar-hub.example.test:8443/acme";

class FileStage : public ::testing::Test {
  protected:
    TempRoot root;
    LogCapture log;
    ClientInfo client;
    Config cfg;

    FileStage() {
        client.ClientTitle = "acme";
        client.ContainersCount = 2;
        client.KVARConfig = kConn;
        cfg.DockerImage = std::string(kDefaultDockerImage);
        cfg.WorkerProcesses = 4;
        cfg.WorkerConnections = 64000;
    }

    Result<ContainerChanges> stage(const std::vector<ResourceData>& res = {},
                                   const PortPlan& plan = {}) {
        return prepareContainerFiles(client.ClientTitle, client, res, plan, cfg);
    }
    std::string at(const std::string& hostFile) const { return root.path(hostFile); }
    // Every line that shows a POD_IP, with the address replaced by IP.
    std::vector<std::string> maskedLines() const {
        std::vector<std::string> out;
        for (std::string l : log.lines()) {
            for (std::string_view head :
                 {"    → Сгенерирован новый POD_IP: ", "    → Используется существующий POD_IP: "})
                if (l.starts_with(head)) l = std::string(head) + "IP";
            out.push_back(l);
        }
        return out;
    }
};

TEST_F(FileStage, FirstRunOfTwoContainersWithoutResources) {
    Result<ContainerChanges> r = stage();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->configChanged, (std::set<int64_t>{1, 2}));
    EXPECT_EQ(r->composeChanged, (std::set<int64_t>{1, 2}));

    std::vector<std::string> want = {"Настройка контейнеров для acme"};
    for (int n = 1; n <= 2; ++n) {
        std::string nnn = "00" + std::to_string(n);
        std::string conf = at("/home/install/conf/kvar-nginx/acme/kvar-agent" + nnn);
        std::vector<std::string> container = {
            "  Обработка контейнера: acme-kvar-agent" + nnn,
            "    ✓ Создана директория: " + at("/home/install/kvar/acme/acme-kvar-agent" + nnn),
            "    ✓ Создана директория: " + conf + "/conf.d",
            "    ✓ Создана директория логов: " + at("/var/log/kvar_nginx/acme/kvar-agent" + nnn) +
                " (права: 0777)",
            "    → Сгенерирован новый POD_IP: IP",
            "    → clientTitle=acme, containerNum=" + nnn + ", hostname=kvar-acme-agent" + nnn,
            "    ✓ nginx.conf изменен: " + conf + "/nginx.conf",
            "    ✓ mime.types изменен: " + conf + "/mime.types",
            "    → DEBUG порты контейнера " + std::to_string(n) + ":",
            "    ✓ docker-compose.yml изменен: " +
                at("/home/install/kvar/acme/acme-kvar-agent" + nnn + "/docker-compose.yml")};
        want.insert(want.end(), container.begin(), container.end());
    }
    EXPECT_EQ(maskedLines(), want);

    // Exact files of container 1.
    std::string conf1 = readText(at(mainConfigPath("acme", 1)));
    std::string ip1 = podIPFromText(conf1);
    EXPECT_EQ(replaceAll(conf1, "env POD_IP=" + ip1 + ";", "env POD_IP=MASKED;"),
              golden("nginx.conf"));
    EXPECT_EQ(readText(at(mimeTypesPath("acme", 1))), golden("mime.types"));
    EXPECT_EQ(readText(at(composePath("acme", 1))), golden("compose_acme_no_resources.yml"));
    EXPECT_EQ(readText(at(containerDirectory("acme", 1) + "/.ports.json")),
              "{\n  \"container_num\": 1,\n  \"resources\": []\n}");
    EXPECT_NE(ip1, podIPFromText(readText(at(mainConfigPath("acme", 2)))))
        << "each container draws its own POD_IP";

    // Every log directory ends up with mode 0777 whatever the umask.
    for (int n = 1; n <= 2; ++n) EXPECT_EQ(modeOf(at(logDirectory("acme", n))), 0777u);

    // Nothing else was made; the new containers stay pending until the run stage starts them.
    std::vector<std::string> tree;
    for (int n = 1; n <= 2; ++n) {
        std::string cd = containerDirectory("acme", n);
        std::string conf = configDirectory("acme", n);
        tree.insert(tree.end(),
                    {cd, cd + "/.pending", cd + "/.ports.json", cd + "/docker-compose.yml", conf,
                     conf + "/conf.d", conf + "/mime.types", conf + "/nginx.conf",
                     logDirectory("acme", n)});
    }
    tree.insert(tree.end(), {"/home", "/home/install", "/home/install/conf",
                             "/home/install/conf/kvar-nginx", "/home/install/conf/kvar-nginx/acme",
                             "/home/install/kvar", "/home/install/kvar/acme", "/var", "/var/log",
                             "/var/log/kvar_nginx", "/var/log/kvar_nginx/acme"});
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(root.entries(), tree);
}

TEST_F(FileStage, SecondRunWithNothingChanged) {
    ASSERT_TRUE(stage().has_value());
    std::string ip = podIPFromText(readText(at(mainConfigPath("acme", 1))));
    log.clear();
    Result<ContainerChanges> r = stage();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->configChanged.empty());
    EXPECT_TRUE(r->composeChanged.empty());
    std::string conf = at(configDirectory("acme", 1));
    EXPECT_EQ(std::vector<std::string>(log.lines().begin(), log.lines().begin() + 6),
              (std::vector<std::string>{
                  "Настройка контейнеров для acme", "  Обработка контейнера: acme-kvar-agent001",
                  "    → Используется существующий POD_IP: " + ip,
                  "    → clientTitle=acme, containerNum=001, hostname=kvar-acme-agent001",
                  "    ○ nginx.conf не изменился: " + conf + "/nginx.conf",
                  "    → DEBUG порты контейнера 1:"}));
    EXPECT_FALSE(log.contains("✓")) << log.text();
}

TEST_F(FileStage, ChangedSettingsTouchOnlyTheirFiles) {
    ASSERT_TRUE(stage().has_value());
    cfg.WorkerProcesses = 8;  // main config only
    Result<ContainerChanges> r = stage();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->configChanged, (std::set<int64_t>{1, 2}));
    EXPECT_EQ(r->composeChanged, (std::set<int64_t>{1, 2})) << "WORKER_PROCESSES is in both";
    client.FluentBitPort = 24224;  // compose file only
    r = stage();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->configChanged.empty());
    EXPECT_EQ(r->composeChanged, (std::set<int64_t>{1, 2}));
}

TEST_F(FileStage, DeletedMainConfigDrawsANewPodIP) {
    ASSERT_TRUE(stage().has_value());
    fs::remove(at(mainConfigPath("acme", 2)));
    log.clear();
    Result<ContainerChanges> r = stage();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->configChanged, (std::set<int64_t>{2}));
    EXPECT_TRUE(r->composeChanged.empty());
    EXPECT_TRUE(log.contains("    → Сгенерирован новый POD_IP: 135."));
}

// Which bind-mount sources of container 1 the stage had to make anew: "main", "mime", "conf.d",
// "log". A running container keeps the ones it was started with, so only these call for a new
// container.
struct MadeAnewCase {
    std::string name;
    std::function<void(const std::map<std::string, std::string>& sources)> damage;
    std::vector<std::string> want;  // in the order the stage makes them
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const MadeAnewCase& c, std::ostream* os) {
    *os << c.name;
}

class MountsMadeAnew : public FileStage, public ::testing::WithParamInterface<MadeAnewCase> {
  protected:
    std::map<std::string, std::string> sources(int n) const {
        return {{"main", at(mainConfigPath("acme", n))},
                {"mime", at(mimeTypesPath("acme", n))},
                {"conf.d", at(resourceDirectory("acme", n))},
                {"log", at(logDirectory("acme", n))}};
    }
    // The sources recorded for container n, by their keys.
    std::vector<std::string> madeAnew(const ContainerChanges& changes, int n) const {
        std::vector<std::string> out;
        auto it = changes.mountsMadeAnew.find(n);
        if (it == changes.mountsMadeAnew.end()) return out;
        for (const std::string& path : it->second) {
            std::string key = "?" + path;
            for (const auto& [k, p] : sources(n))
                if (p == path) key = k;
            out.push_back(key);
        }
        return out;
    }
};

TEST_P(MountsMadeAnew, RecordsExactlyTheSourcesMadeAnew) {
    Result<ContainerChanges> first = stage();
    ASSERT_TRUE(first.has_value()) << first.error().text();
    // On the first run every source of every container is new.
    for (int n = 1; n <= 2; ++n)
        EXPECT_EQ(madeAnew(*first, n), (std::vector<std::string>{"conf.d", "log", "main", "mime"}))
            << n;

    GetParam().damage(sources(1));
    Result<ContainerChanges> r = stage();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(madeAnew(*r, 1), GetParam().want);
    EXPECT_EQ(madeAnew(*r, 2), std::vector<std::string>{});
    for (const auto& [key, path] : sources(1)) EXPECT_TRUE(fs::exists(path)) << key;

    // Nothing is new on an unchanged run after it.
    r = stage();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(madeAnew(*r, 1), std::vector<std::string>{});
    EXPECT_EQ(madeAnew(*r, 2), std::vector<std::string>{});
}

using Sources = std::map<std::string, std::string>;

INSTANTIATE_TEST_SUITE_P(
    Damage, MountsMadeAnew,
    ::testing::Values(
        MadeAnewCase{"Unchanged", [](const Sources&) {}, {}},
        // A file that changes in place is not made anew: the container sees it change.
        MadeAnewCase{"MainConfigEdited",
                     [](const Sources& s) { std::ofstream(s.at("main"), std::ios::app) << "#\n"; },
                     {}},
        MadeAnewCase{
            "MainConfigMissing", [](const Sources& s) { fs::remove(s.at("main")); }, {"main"}},
        MadeAnewCase{
            "MimeTableMissing", [](const Sources& s) { fs::remove(s.at("mime")); }, {"mime"}},
        MadeAnewCase{
            "ConfDirMissing", [](const Sources& s) { fs::remove_all(s.at("conf.d")); }, {"conf.d"}},
        MadeAnewCase{
            "LogDirMissing", [](const Sources& s) { fs::remove_all(s.at("log")); }, {"log"}},
        MadeAnewCase{"MainConfigIsADirectory",
                     [](const Sources& s) {
                         fs::remove(s.at("main"));
                         fs::create_directories(s.at("main") + "/inner");
                     },
                     {"main"}},
        MadeAnewCase{"MimeTableIsADirectory",
                     [](const Sources& s) {
                         fs::remove(s.at("mime"));
                         fs::create_directories(s.at("mime"));
                     },
                     {"mime"}},
        MadeAnewCase{"AllButTheMimeTable",
                     [](const Sources& s) {
                         for (const char* k : {"main", "conf.d", "log"}) fs::remove_all(s.at(k));
                     },
                     {"conf.d", "log", "main"}}),
    [](const ::testing::TestParamInfo<MadeAnewCase>& info) { return info.param.name; });

struct DirectoryAtFileCase {
    std::string name;
    std::string file;  // "nginx.conf" or "mime.types"
    std::string warning;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const DirectoryAtFileCase& c, std::ostream* os) {
    *os << c.name;
}

class DirectoryAtFileTest : public FileStage,
                            public ::testing::WithParamInterface<DirectoryAtFileCase> {};

TEST_P(DirectoryAtFileTest, IsRemovedAndTheFileWritten) {
    std::string path = at(configDirectory("acme", 1) + "/" + GetParam().file);
    fs::create_directories(path + "/inner");
    std::ofstream(path + "/inner/x") << "x";
    Result<ContainerChanges> r = stage();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(log.has(GetParam().warning));
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_TRUE(r->configChanged.count(1));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DirectoryAtFileTest,
    ::testing::Values(DirectoryAtFileCase{"MainConfig", "nginx.conf",
                                          "    ⚠ nginx.conf является директорией, удаляем..."},
                      DirectoryAtFileCase{"MimeTable", "mime.types",
                                          "    ⚠ mime.types является директорией, удаляем..."}),
    [](const ::testing::TestParamInfo<DirectoryAtFileCase>& info) { return info.param.name; });

TEST_F(FileStage, ExistingLogDirectoryGetsMode0777Back) {
    std::string logDir = at(logDirectory("acme", 1));
    fs::create_directories(logDir);
    ::chmod(logDir.c_str(), 0700);
    ASSERT_TRUE(stage().has_value());
    EXPECT_EQ(modeOf(logDir), 0777u);
    EXPECT_FALSE(log.contains("Создана директория логов: " + logDir));
}

// The files that hold the connection string are made owner-only whatever the umask; the mime
// table, which holds none, keeps the usual bits.
class NewCredentialFiles : public FileStage, public ::testing::WithParamInterface<mode_t> {};

TEST_P(NewCredentialFiles, AreOwnerOnly) {
    const mode_t mask = GetParam();
    const mode_t old = ::umask(mask);
    Result<ContainerChanges> r = stage();
    ::umask(old);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(modeOf(at(mainConfigPath("acme", n))), 0600u);
        EXPECT_EQ(modeOf(at(composePath("acme", n))), 0600u);
        EXPECT_EQ(modeOf(at(mimeTypesPath("acme", n))), 0644u & ~mask);
    }
    EXPECT_FALSE(log.contains("Права")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Umasks, NewCredentialFiles, ::testing::Values(022, 0, 077),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "Umask%03o", info.param);
                             return std::string(name);
                         });

// What the file system says about a file, for telling a chmod from a rewrite.
struct FileFacts {
    ino_t inode = 0;
    timespec mtime{};
    mode_t mode = 0;
    std::string bytes;
};

FileFacts factsOf(const std::string& path) {
    struct stat sb {};
    EXPECT_EQ(::stat(path.c_str(), &sb), 0) << path;
    return {sb.st_ino, sb.st_mtim, sb.st_mode & 07777, readText(path)};
}

// An older release wrote these files at 0644: an idle stage sets them to 0600 and touches
// nothing else of them, and says so once.
TEST_F(FileStage, OlderCredentialFilesGetTheirModeWithoutARewrite) {
    ASSERT_TRUE(stage().has_value());
    const std::string mainConfig = at(mainConfigPath("acme", 1));
    const std::string compose = at(composePath("acme", 1));
    ASSERT_EQ(::chmod(mainConfig.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(compose.c_str(), 0664), 0);
    const FileFacts mainBefore = factsOf(mainConfig), composeBefore = factsOf(compose);
    log.clear();

    Result<ContainerChanges> r = stage();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(r->configChanged.empty());
    EXPECT_TRUE(r->composeChanged.empty());
    for (const auto& [path, before] :
         {std::pair{mainConfig, mainBefore}, std::pair{compose, composeBefore}}) {
        SCOPED_TRACE(path);
        const FileFacts after = factsOf(path);
        EXPECT_EQ(after.mode, 0600u);
        EXPECT_EQ(after.inode, before.inode);
        EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
        EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
        EXPECT_EQ(after.bytes, before.bytes);
    }
    std::vector<std::string> corrected;
    for (const std::string& l : log.lines())
        if (l.find("Права") != std::string::npos) corrected.push_back(l);
    EXPECT_EQ(corrected,
              (std::vector<std::string>{"    ✓ Права " + mainConfig + " исправлены: 0644 → 0600",
                                        "    ✓ Права " + compose + " исправлены: 0664 → 0600"}));
    EXPECT_FALSE(log.contains("Хеш изменился")) << log.text();

    log.clear();
    ASSERT_TRUE(stage().has_value());
    EXPECT_FALSE(log.contains("Права")) << log.text();
}

// A change taken back (the proxy refused it) puts the old bytes back at the owner-only mode,
// not at the wider mode the file was found with.
TEST_F(FileStage, TakenBackMainConfigStaysOwnerOnly) {
    ASSERT_TRUE(stage().has_value());
    const std::string mainConfig = at(mainConfigPath("acme", 1));
    ASSERT_EQ(::chmod(mainConfig.c_str(), 0644), 0);
    const FileFacts before = factsOf(mainConfig);
    cfg.WorkerProcesses = 8;
    Result<ContainerChanges> r = stage();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(r->configChanged.contains(1));
    ASSERT_NE(readText(mainConfig), before.bytes);
    for (FileBackup& b : r->previousConfig[1]) {
        Status st = b.restore();
        EXPECT_FALSE(st) << st->text();
    }
    const FileFacts after = factsOf(mainConfig);
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.mode, 0600u);
    EXPECT_EQ(after.inode, before.inode);
}

// Sets the immutable flag of a file while it lives, so that even root cannot change its mode;
// `set()` is false where the file system or the user cannot set it.
class Immutable {
  public:
    explicit Immutable(const std::string& path) : path_(path) { set_ = flip(true); }
    ~Immutable() {
        if (set_) flip(false);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool set() const { return set_; }

  private:
    bool flip(bool on) const {
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }
    std::string path_;
    bool set_ = false;
};

TEST_F(FileStage, ModeThatCannotBeSetIsAWarningAndTheStageGoesOn) {
    ASSERT_TRUE(stage().has_value());
    const std::string mainConfig = at(mainConfigPath("acme", 1));
    ASSERT_EQ(::chmod(mainConfig.c_str(), 0644), 0);
    Result<ContainerChanges> r;
    {
        Immutable pinned(mainConfig);
        if (!pinned.set()) GTEST_SKIP() << "no immutable flag on this file system";
        log.clear();
        r = stage();
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(log.has("    ⚠ Не удалось исправить права " + mainConfig + ": chmod " + mainConfig +
                        ": operation not permitted"))
        << log.text();
    EXPECT_EQ(modeOf(mainConfig), 0644u);
    // The rest of the stage ran, container 2 included.
    EXPECT_TRUE(log.has("  Обработка контейнера: acme-kvar-agent002")) << log.text();
    EXPECT_TRUE(r->configChanged.empty());
}

struct DirErrorCase {
    std::string name;
    std::string blocker;  // a host path made a plain file
    std::string want;     // the error with ROOT for the sandbox root
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const DirErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class DirectoryErrorTest : public FileStage, public ::testing::WithParamInterface<DirErrorCase> {};

TEST_P(DirectoryErrorTest, EndsTheStage) {
    std::string blocker = at(GetParam().blocker);
    fs::create_directories(fs::path(blocker).parent_path());
    std::ofstream(blocker) << "not a directory";
    Result<ContainerChanges> r = stage();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), replaceAll(GetParam().want, "ROOT", root.root()));
    EXPECT_FALSE(fs::exists(at(composePath("acme", 1))));
}

INSTANTIATE_TEST_SUITE_P(
    Blockers, DirectoryErrorTest,
    ::testing::Values(
        DirErrorCase{"ContainerDirectory", "/home/install/kvar/acme",
                     "ошибка создания директории ROOT/home/install/kvar/acme/acme-kvar-agent001: "
                     "mkdir ROOT/home/install/kvar/acme: not a directory"},
        DirErrorCase{"ResourceDirectory", "/home/install/conf/kvar-nginx/acme/kvar-agent001",
                     "ошибка создания директории "
                     "ROOT/home/install/conf/kvar-nginx/acme/kvar-agent001/conf.d: mkdir "
                     "ROOT/home/install/conf/kvar-nginx/acme/kvar-agent001: not a directory"},
        DirErrorCase{"LogDirectory", "/var/log/kvar_nginx",
                     "ошибка создания директории логов ROOT/var/log/kvar_nginx/acme/kvar-agent001: "
                     "mkdir ROOT/var/log/kvar_nginx: not a directory"}),
    [](const ::testing::TestParamInfo<DirErrorCase>& info) { return info.param.name; });

TEST_F(FileStage, FailedPortSaveIsOnlyLogged) {
    fs::create_directories(at(containerDirectory("acme", 1) + "/.ports.json"));
    Result<ContainerChanges> r = stage();
    ASSERT_TRUE(r.has_value());
    // The new map cannot be renamed over the directory standing at its place.
    const std::string dir = at(containerDirectory("acme", 1));
    EXPECT_TRUE(log.contains("    ⚠ Ошибка сохранения портов: ошибка записи файла портов: rename " +
                             dir + "/.ports.json.tmp-"))
        << log.text();
    EXPECT_TRUE(log.contains(" " + dir + "/.ports.json: is a directory")) << log.text();
    for (const std::string& name : testing::namesIn(dir))
        EXPECT_FALSE(name.starts_with(".ports.json.tmp")) << name;
    EXPECT_TRUE(fs::exists(at(containerDirectory("acme", 2) + "/.ports.json")));
}

ResourceData resource(int64_t id) {
    ResourceData r;
    r.L7ResourceID = id;
    r.ServerName = "site" + std::to_string(id) + ".example.test";
    r.Origins = {{"192.0.2.10", 1, ""}};
    r.Settings.L7ResourceID = id;
    return r;
}

TEST_F(FileStage, ResourceMissingFromThePlanFailsBeforeItsFile) {
    Result<ContainerChanges> r = stage({resource(101)}, PortPlan{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "не найдены порты для l7ResourceID 101 контейнер 1");
    EXPECT_FALSE(fs::exists(at(resourceConfigPath("acme", 1, 101))));
    EXPECT_FALSE(fs::exists(at(composePath("acme", 1))));
    EXPECT_FALSE(fs::exists(at(containerDirectory("acme", 2))));
}

// The resource files come from the container resource writer. While that writer is not built,
// its error must come back wrapped; once it is, the files are judged by their digests.
TEST_F(FileStage, ResourceFilesAreJudgedByDigest) {
    std::vector<ResourceData> res = {resource(101)};
    PortPlan plan = {
        {101,
         {PortMapping{{{80, 18000}}, {{443, 21000}}}, PortMapping{{{80, 18001}}, {{443, 21001}}}}}};
    Result<ContainerChanges> r = stage(res, plan);
    if (!r) {
        std::cerr << "note: container resource writer not built yet\n";
        EXPECT_TRUE(r.error().text().starts_with("ошибка генерации конфига для ресурса: "))
            << r.error().text();
        EXPECT_FALSE(fs::exists(at(composePath("acme", 1))));
        return;
    }
    std::string file1 = at(resourceConfigPath("acme", 1, 101));
    EXPECT_TRUE(fs::is_regular_file(file1));
    EXPECT_TRUE(log.has("    ✓ Создан конфиг ресурса: " + file1));
    EXPECT_TRUE(log.has("      PortMapping[0]: HTTP=map[80:18000], HTTPS=map[443:21000]"));
    EXPECT_TRUE(log.has("      PortMapping[0]: HTTP=map[80:18001], HTTPS=map[443:21001]"));
    EXPECT_EQ(readText(file1), readText(at(resourceConfigPath("acme", 2, 101))));
    std::string compose = readText(at(composePath("acme", 2)));
    EXPECT_NE(compose.find("      - 127.0.0.1:18001:80/tcp\n      - 127.0.0.1:21001:443/tcp\n"),
              std::string::npos)
        << compose;
    EXPECT_EQ(r->configChanged, (std::set<int64_t>{1, 2}));

    // An unchanged file is not written again: no new file is renamed over it, and its time
    // stays where the test put it.
    struct stat before {};
    timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file1.c_str(), past, 0), 0);
    ASSERT_EQ(::stat(file1.c_str(), &before), 0);
    log.clear();
    r = stage(res, plan);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->configChanged.empty());
    EXPECT_TRUE(log.has("    ○ Конфиг ресурса не изменился: " + file1));
    struct stat after {};
    ASSERT_EQ(::stat(file1.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);

    std::ofstream(at(resourceConfigPath("acme", 2, 101))) << "# edited by hand\n";
    r = stage(res, plan);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->configChanged, (std::set<int64_t>{2}));
    EXPECT_TRUE(log.has("    ✓ Конфиг ресурса изменен: " + at(resourceConfigPath("acme", 2, 101))));

    // A plan with too few containers for the resource.
    client.ContainersCount = 3;
    r = stage(res, plan);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "не найдены порты для l7ResourceID 101 контейнер 3");
}

TEST_F(FileStage, SetupContainersRunsTheContainersAfterTheirFiles) {
    if (!testing::PgSandbox::available()) GTEST_SKIP() << "no test database";
    // The engine first: the database is then reached through its socket.
    testing::DockerEngine engine(root.root());
    ASSERT_EQ(engine.error(), "");
    cfg.DockerImage = testing::DockerEngine::kImage;
    // The drain of surplus containers at the end opens a database connection of its own.
    testing::PgSandbox pg;
    std::vector<std::pair<std::string, std::optional<std::string>>> vars = {
        {"PATH", testing::DockerStandins::standinDir() + ":" + std::getenv("PATH")},
        {"KVAR_STANDIN_FAIL", std::nullopt}};
    for (const auto& [k, v] : pg.env()) vars.emplace_back(k, v);
    testing::DockerStandins standins(root.root());
    testing::EnvOverride env(vars);
    testing::RecordingClock clock;

    Status st = setupContainers("acme", client, {}, {}, cfg);
    EXPECT_FALSE(st) << st->text();
    const std::vector<std::string>& lines = log.lines();
    auto indexOf = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    long lastFile = indexOf("    ✓ docker-compose.yml изменен: " + at(composePath("acme", 2)));
    long runStage = indexOf("  Запуск и обновление контейнеров для acme");
    long surplus = indexOf("  Проверка лишних контейнеров для acme");
    ASSERT_LT(surplus, static_cast<long>(lines.size())) << log.text();
    EXPECT_LT(lastFile, runStage);
    EXPECT_LT(runStage, surplus);
    EXPECT_FALSE(log.has("ℹ Запуск контейнеров: ещё не реализовано, шаг пропущен"));
    for (int n = 1; n <= 2; ++n) {
        EXPECT_EQ(engine.containerState(dockerContainerName("acme", n)), "running");
        EXPECT_TRUE(
            log.has("  ✓ Контейнер acme-kvar-agent00" + std::to_string(n) + " успешно запущен"))
            << log.text();
    }
    EXPECT_EQ(engine.containerNames(),
              (std::vector<std::string>{"kvar_acme_001", "kvar_acme_002"}));
}

struct RefusalCase {
    std::string name;
    std::string title;
    std::optional<std::string> conn;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedClientTest : public FileStage, public ::testing::WithParamInterface<RefusalCase> {};

// A refused client leaves the sandbox untouched.
TEST_P(RefusedClientTest, SandboxUntouched) {
    client.ClientTitle = GetParam().title;
    client.KVARConfig = GetParam().conn;
    Status st = setupContainers(GetParam().title, client, {resource(1)},
                                {{1, {PortMapping{}, PortMapping{}}}}, cfg);
    ASSERT_TRUE(st.has_value());
    EXPECT_NE(st->text().find("пропущен"), std::string::npos) << st->text();
    if (GetParam().conn) {
        EXPECT_EQ(st->text().find(*GetParam().conn), std::string::npos);
    }
    EXPECT_TRUE(root.entries().empty());
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Clients, RefusedClientTest,
    ::testing::Values(RefusalCase{"DotDotTitle", "..", std::nullopt},
                      RefusalCase{"SlashTitle", "a/../../etc", std::nullopt},
                      RefusalCase{"EmptyTitle", "", std::nullopt},
                      RefusalCase{"BraceTitle", "acme}", std::nullopt},
                      RefusalCase{"NewlineTitle", "acme\nevil", std::nullopt},
                      RefusalCase{"NewlineInConnection", "acme", "tok\n      - PRIVILEGED=1"},
                      RefusalCase{"ControlInConnection", "acme", std::string("tok\x01")}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// What a change will need is recorded in the container's .pending before the file is written,
// so a pass stopped after the write leaves the next pass the reload or recreation to finish.
TEST_F(FileStage, ChangesArePendingBeforeTheirFilesAreWritten) {
    const std::string pending1 = at(containerDirectory("acme", 1) + "/.pending");
    const std::string pending2 = at(containerDirectory("acme", 2) + "/.pending");
    std::vector<ResourceData> res = {resource(101)};
    const PortPlan plan = {
        {101,
         {PortMapping{{{80, 18000}}, {{443, 21000}}}, PortMapping{{{80, 18001}}, {{443, 21001}}}}}};
    ASSERT_TRUE(stage(res, plan).has_value());
    // New mount sources: only a recreation (a start) brings them in.
    EXPECT_NE(readText(pending1).find("recreate"), std::string::npos);
    // The run stage clears what it completes; here nothing ran, so applied is simulated.
    fs::remove(pending1);
    fs::remove(pending2);
    ASSERT_TRUE(stage(res, plan).has_value());
    EXPECT_FALSE(fs::exists(pending1)) << "an unchanged stage records nothing";

    struct Case {
        const char* name;
        std::function<void(std::vector<ResourceData>&)> change;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"resource file",
         [](std::vector<ResourceData>& r) {
             r[0].Origins = {{"192.0.2.77", 1, ""}};
         },
         "reload\n"},
        {"compose file", [this](std::vector<ResourceData>&) { client.FluentBitPort = 24225; },
         "recreate\n"},
        {"main config and compose file",
         [this](std::vector<ResourceData>&) { cfg.WorkerProcesses = 6; }, "recreate\nreload\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(res);
        ASSERT_TRUE(stage(res, plan).has_value());
        EXPECT_EQ(readText(pending1), c.want);
        EXPECT_EQ(readText(pending2), c.want);
        fs::remove(pending1);
        fs::remove(pending2);
    }

    // Where the record cannot be written, the file that needs it is not written either.
    const std::string mainConfig = at(mainConfigPath("acme", 1));
    const std::string before = readText(mainConfig);
    fs::create_directories(pending1 + "/in-the-way");
    cfg.WorkerProcesses = 7;
    Result<ContainerChanges> r = stage(res, plan);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("отметки о неприменённых изменениях"), std::string::npos)
        << r.error().text();
    EXPECT_EQ(readText(mainConfig), before);
}

// A bind-mounted file is rewritten in place: a pass killed in the middle of that write leaves it
// mixed (the new beginning, the old rest). The next file stage finds it by its digest and
// rewrites it whole, and records the reload, before the run stage reloads anything.
TEST_F(FileStage, BindMountedFileLeftMixedIsRewrittenBeforeAnyReload) {
    ASSERT_TRUE(stage().has_value());
    const std::string mainConfig = at(mainConfigPath("acme", 1));
    const std::string whole = readText(mainConfig);
    fs::remove(at(containerDirectory("acme", 1) + "/.pending"));
    {
        std::fstream f(mainConfig, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(whole.size() / 2));
        f << "worker_processes 99;\n# the rest of an older file\n";
    }
    ASSERT_NE(readText(mainConfig), whole);
    Result<ContainerChanges> r = stage();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(readText(mainConfig), whole);
    EXPECT_TRUE(r->configChanged.contains(1));
    EXPECT_EQ(readText(at(containerDirectory("acme", 1) + "/.pending")), "reload\n");
}

}  // namespace
}  // namespace kvar
