// Values that look like placeholders ("%w", "%s", a lone "%") are only ever arguments of a
// message: they reach log lines and error texts byte for byte, through the helpers themselves and
// through the steps that put paths, names and program output into their errors.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "containers/docker.h"
#include "core/error.h"
#include "core/format.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "drain/container_drain.h"
#include "inventory/database.h"
#include "inventory/queries.h"
#include "kvar/container_files.h"
#include "settings/settings.h"
#include "support/docker_standins.h"
#include "support/log_capture.h"
#include "support/text_files.h"

namespace kvar {
namespace {

using testing::EnvOverride;
using testing::LogCapture;

struct Value {
    const char* name;
    const char* text;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const Value& v, std::ostream* os) {
    *os << v.name;
}

const Value kValues[] = {
    {"PercentW", "%w"},         {"PercentS", "%s"},          {"LonePercent", "100%"},
    {"DoubledPercent", "%d%%"}, {"VerbWithFlags", "%-5.2q"}, {"FormatterErrorText", "%!v(MISSING)"},
    {"Mixed", "a%w b%s c%"},
};

class MessageValueTest : public ::testing::TestWithParam<Value> {
  protected:
    std::string value() const { return GetParam().text; }
};

TEST_P(MessageValueTest, HelpersKeepTheValue) {
    const std::string v = value();
    EXPECT_EQ(strf("путь %s: готово", v), "путь " + v + ": готово");
    EXPECT_EQ(strf("%q", v), quote(v));
    EXPECT_EQ(strf("%v", std::vector<std::string>{v, v}), "[" + v + " " + v + "]");
    {
        LogCapture log;
        klog("  ✓ Файл %s записан", v);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"  ✓ Файл " + v + " записан"});
    }

    Error cause(v);
    Error e = Error::wrap("ошибка загрузки %s: %w", v, cause);
    EXPECT_EQ(e.text(), "ошибка загрузки " + v + ": " + v);
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->text(), v);

    Error out = Error::wrap("ошибка перезагрузки: %w, output: %s", Error("exit status 1"), v);
    EXPECT_EQ(out.text(), "ошибка перезагрузки: exit status 1, output: " + v);
    ASSERT_NE(out.cause(), nullptr);
    EXPECT_EQ(out.cause()->text(), "exit status 1");

    // The cause is the argument of %w even when another Error is printed before it.
    Error two = Error::wrap("%v; %w", Error("первая"), Error(v));
    EXPECT_EQ(two.text(), "первая; " + v);
    ASSERT_NE(two.cause(), nullptr);
    EXPECT_EQ(two.cause()->text(), v);
}

// A sandbox root whose own name holds the value, so every host path below it does too, and a
// directory of fake docker and docker-compose commands that print the value and fail.
class CallSiteSandbox {
  public:
    explicit CallSiteSandbox(const std::string& value) {
        std::string templ = "/tmp/kvar-" + value + "-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << templ;
        root_ = templ;
        std::filesystem::create_directories(root_ + "/fakebin");
        for (const char* tool : {"docker", "docker-compose"}) {
            std::string path = root_ + "/fakebin/" + tool;
            testing::writeText(path, "#!/bin/sh\nprintf '%s' \"$KVAR_TEST_TOOL_OUTPUT\"\nexit 1\n");
            ::chmod(path.c_str(), 0755);
        }
    }
    ~CallSiteSandbox() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    CallSiteSandbox(const CallSiteSandbox&) = delete;
    CallSiteSandbox& operator=(const CallSiteSandbox&) = delete;

    const std::string& root() const { return root_; }
    std::string fakeBin() const { return root_ + "/fakebin"; }

  private:
    std::string root_;
};

struct CallSite {
    const char* name;
    // The error the step returns for the value (in the sandbox's paths or a tool's output).
    std::function<std::optional<Error>(const CallSiteSandbox&, const std::string& value)> run;
    // The whole text it must have.
    std::function<std::string(const CallSiteSandbox&, const std::string& value, const Error& cause)>
        want;
};

std::optional<Error> statusOf(Status st) {
    return st;
}

template <typename T>
std::optional<Error> errorOf(const Result<T>& r) {
    if (r) return std::nullopt;
    return r.error();
}

const CallSite kCallSites[] = {
    {"EnvFilePath",
     [](const CallSiteSandbox&, const std::string&) { return statusOf(loadEnvFile()); },
     [](const CallSiteSandbox&, const std::string&, const Error& cause) {
         return "ошибка загрузки " + hostPath("/etc/tirel/tirel.env") + ": " + cause.text();
     }},
    {"ContainerDirectory",
     [](const CallSiteSandbox& box, const std::string&) {
         // A file where the first directory of the path must go makes the directory step fail.
         testing::writeText(box.root() + "/home", "");
         ClientInfo client;
         client.ClientTitle = "acme";
         client.ContainersCount = 1;
         return errorOf(prepareContainerFiles("acme", client, {}, {}, getDefaultConfig()));
     },
     [](const CallSiteSandbox&, const std::string&, const Error& cause) {
         return "ошибка создания директории " +
                hostPath("/home/install/kvar/acme/acme-kvar-agent001") + ": " + cause.text();
     }},
    {"ContainerProxyTestOutput",
     [](const CallSiteSandbox&, const std::string&) { return statusOf(testNginxConfig("c1")); },
     [](const CallSiteSandbox&, const std::string& v, const Error& cause) {
         return "конфигурация невалидна: " + cause.text() + ", output: " + v;
     }},
    {"ContainerReloadOutput",
     [](const CallSiteSandbox&, const std::string&) { return statusOf(reloadNginx("c1")); },
     [](const CallSiteSandbox&, const std::string& v, const Error& cause) {
         return "ошибка перезагрузки: " + cause.text() + ", output: " + v;
     }},
    {"ContainerRemoveOutput",
     [](const CallSiteSandbox&, const std::string&) {
         return statusOf(forceRemoveContainer("c1"));
     },
     [](const CallSiteSandbox&, const std::string& v, const Error& cause) {
         return "ошибка удаления контейнера: " + cause.text() + ", output: " + v;
     }},
    {"DrainStopOutput",
     [](const CallSiteSandbox& box, const std::string&) {
         return statusOf(
             stopAndRemoveContainer("c1", box.root() + "/docker-compose.yml", box.root()));
     },
     [](const CallSiteSandbox&, const std::string& v, const Error& cause) {
         return "ошибка остановки контейнера: " + cause.text() + ", output: " + v;
     }},
    {"InstancesHostname",
     [](const CallSiteSandbox& box, const std::string& v) {
         // A socket directory that does not exist: the connection fails at once, on this host.
         auto db = Database::open({{"host", box.root() + "/no-socket"},
                                   {"port", "5432"},
                                   {"dbname", "waf_info"},
                                   {"connect_timeout", "2"}});
         if (!db) return std::optional<Error>(db.error());
         return errorOf(getInstancesByHostname(*db, v));
     },
     [](const CallSiteSandbox&, const std::string& v, const Error& cause) {
         return "ошибка выполнения запроса для hostname " + v + ": " + cause.text();
     }},
};

TEST_P(MessageValueTest, CallSitesKeepTheValue) {
    const std::string v = value();
    for (const CallSite& site : kCallSites) {
        SCOPED_TRACE(site.name);
        CallSiteSandbox box(v);
        const char* path = std::getenv("PATH");
        EnvOverride env({{"KVAR_ROOT", box.root()},
                         {"KVAR_TEST_TOOL_OUTPUT", v},
                         {"PATH", box.fakeBin() + ":" + (path ? path : "/usr/bin:/bin")}});
        LogCapture quiet;
        std::optional<Error> e = site.run(box, v);
        ASSERT_TRUE(e.has_value());
        ASSERT_NE(e->cause(), nullptr) << e->text();
        EXPECT_EQ(e->text(), site.want(box, v, *e->cause()));
    }
}

INSTANTIATE_TEST_SUITE_P(Values, MessageValueTest, ::testing::ValuesIn(kValues),
                         [](const ::testing::TestParamInfo<Value>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kvar
