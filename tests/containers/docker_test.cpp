#include "containers/docker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/format.h"
#include "kvar/compose.h"
#include "kvar/mime_types.h"
#include "kvar/nginx_conf.h"
#include "resources/recording_clock.h"
#include "support/binary_run.h"
#include "support/docker_engine.h"
#include "support/docker_standins.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/solidwall_sandbox.h"
#include "support/text_files.h"

namespace kvar {
namespace {

using testing::DockerEngine;
using testing::DockerStandins;
using testing::EnvOverride;
using testing::LogCapture;
using testing::LoopbackPortHolder;
using testing::RecordingClock;
using testing::SandboxRoot;

// The container's main config as the container files carry it, vendor-only directives
// included (the test image's entry point leaves those out for the distribution's nginx).
constexpr const char* kMainConfig = R"(#user kvar;
master_process on;
worker_processes 4;
worker_rlimit_nofile 1048576;
daemon off;
load_module /opt/kvar/lib/ngx_wrapper.so;
env POD_IP=135.10.20.30;
env KVAR_LOG_LEVEL=INFO;
env DEBUG=false;
env HOSTNAME=kvar-acme-agent001;
error_log stderr notice;
pid /opt/kvar/logs/nginx.pid;

events {
    worker_connections 64000;
    accept_mutex off;
}

http {
    include /opt/kvar/conf/mime.types;
    default_type application/octet-stream;
    
    log_format waf escape=json
        '{'
        '"SID":$http_x_sid,'
        '"server_name":"$server_name",'
        '"@timestamp":"$time_iso8601"'
        '}';
    
    log_format main '$remote_addr - $remote_user [$time_local] "$request" '
                    '$status $body_bytes_sent "$http_referer" '
                    '"$http_user_agent" "$http_x_forwarded_for"';
    
    access_log /var/log/nginx/acme_access.log waf;
    
    client_max_body_size 0;
    server_names_hash_bucket_size 512;
    server_tokens off;
    kvar_fallback 503;
    proxy_read_timeout 120s;
    
    geo $dollar {
        default "$";
    }
    
    map $http_upgrade $proxy_connection {
        default upgrade;
        '' '';
    }
    
    kvar_config ;
    
    include /opt/kvar/conf/conf.d/*.conf;
}
)";

// The main config includes this table by path, and nginx refuses a config whose included file is
// absent, so even a one-entry table has to be written.
constexpr const char* kMimeTypes =
    "types {\n    text/html                                html htm shtml;\n}\n";

// Not valid on its own: the waf log format and $proxy_connection come from the main config, which
// includes conf.d inside its http block. The proxy_pass host is the upstream's name, so no DNS
// lookup is needed, and listen 80 is the container port that the compose file publishes.
constexpr const char* kResourceConfig = R"(upstream unsecure101_80_example.com {
    server 192.0.2.10:80 max_fails=5 fail_timeout=15s;

    # Default upstream directives
    keepalive 60;
    keepalive_timeout 70s;
}

server {
    listen 80;
    server_name example.com;

    access_log /var/log/nginx/101_example.com_access.log waf;
    error_log /var/log/nginx/101_example.com_error.log error;

    set_real_ip_from 172.16.0.0/12;
    real_ip_header X-Forwarded-For;
    real_ip_recursive on;

    location / {
        proxy_set_header Connection $proxy_connection;
        proxy_pass http://unsecure101_80_example.com;
    }
}
)";

using testing::readText;
using testing::writeText;

// One container's files, laid out under the sandbox root as the container files are.
struct Container {
    std::string name;       // docker container name
    // Its last component also shows up in the engine: for acme-kvar-agent001 the compose network
    // is named acme-kvar-agent001_kvar-acme-net.
    std::string dir;        // container directory (host path)
    std::string compose;    // compose file (host path)
    // Carries the sandbox root, unlike the volume paths in the compose file, which name the same
    // directory without it.
    std::string configDir;  // config directory (host path)
    int port = 0;           // local port published to the container's port 80
};

// How often the container's nginx took a reload, once `want` have shown in its log or a few
// seconds have passed: the master logs a reload a moment after the signal.
int reloadsReaching(const DockerEngine& engine, const std::string& name, int want) {
    // Counted before the first sleep, so a reload already in the log costs no wait.
    int got = engine.reloads(name);
    // At most 100 rounds of 30 ms, about 3 seconds plus the time of the queries.
    for (int i = 0; i < 100 && got < want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        got = engine.reloads(name);
    }
    // Returned even when it is below or above `want`; the caller's comparison then fails with the
    // real count.
    return got;
}

// Every test gets its own sandbox, engine and command record. Tests that count commands or compare
// whole logs clear the record or open a LogCapture after their setup, so that the setup's own
// commands and lines stay out.
class DockerTest : public ::testing::Test {
  protected:
    DockerTest()
        : engine_(root_.path()),
          standins_(root_.path()),
          env_({{"KVAR_ROOT", root_.path()},
                {"PATH", DockerStandins::standinDir() + ":" + std::getenv("PATH")},
                {"KVAR_STANDIN_FAIL", std::nullopt},
                {"DOCKER_IMAGE", DockerEngine::kImage}}) {}

    // The engine's error is checked here because ASSERT macros return from the function and cannot
    // be used in a constructor; a fatal failure in SetUp also keeps the test body from running.
    void SetUp() override { ASSERT_EQ(engine_.error(), ""); }

    // Writes the compose file (by the compose template), main config, mime table and one
    // resource file of container n of the client; `name` overrides the container name.
    Container writeContainer(const std::string& title, int n, const std::string& name = "") {
        Container c;
        // Title "acme" and n = 1 give kvar_acme_001; a number of more than three digits is not
        // cut.
        c.name = name.empty() ? strf("kvar_%s_%03d", title, n) : name;
        c.dir = root_.at(strf("/home/install/kvar/%s/%s-kvar-agent%03d", title, title, n));
        c.compose = c.dir + "/docker-compose.yml";
        // The config and log paths are kept without the root because the compose text below uses
        // them as they are; root_.at() is applied only where this process touches the files.
        std::string conf = strf("/home/install/conf/kvar-nginx/%s/kvar-agent%03d", title, n);
        std::string logs = strf("/var/log/kvar_nginx/%s/kvar-agent%03d", title, n);
        c.configDir = root_.at(conf);
        c.port = testing::pickFreePort();
        // The arguments follow the placeholders by position: title and number, image, name twice,
        // port, log directory, config directory three times, title twice. A placeholder added to
        // the text needs its argument at the same place in the list.
        writeText(c.compose, strf(R"(services:
  kvar-%s-agent%03d:
    image: '%s'
    restart: unless-stopped
    shm_size: '1gb'
    container_name: %s
    hostname: %s
    environment:
      - CONNECTION_STRING=
      - WORKER_PROCESSES=4
      - WORKER_CONNECTIONS=64000
      - INCLUDE_CUSTOM_CONFIG=True
      - KVAR_CONFIGURATOR_DISABLED=1
    sysctls:
      kernel.sem: "32000 1024000000 500 32000"
    ports:
      - 127.0.0.1:%d:80/tcp
    volumes:
      - %s:/var/log/nginx
      - %s/conf.d:/opt/kvar/conf/conf.d
      - %s/nginx.conf:/opt/kvar/conf/nginx.conf
      - %s/mime.types:/opt/kvar/conf/mime.types
    networks:
      - kvar-%s-net
    logging:
      driver: "json-file"
      options:
        max-size: "100m"
        max-file: "5"
networks:
  kvar-%s-net:
    driver: bridge
)",
                                  title, n, DockerEngine::kImage, c.name, c.name, c.port, logs,
                                  conf, conf, conf, title, title));
        // These three files are the sources of the compose file's config mounts, so they have to
        // exist before the container is started.
        writeText(c.configDir + "/nginx.conf", kMainConfig);
        writeText(c.configDir + "/mime.types", kMimeTypes);
        writeText(c.configDir + strf("/conf.d/%s_101.conf", title), kResourceConfig);
        // Mounted as /var/log/nginx, where both configs put their log files; nginx opens those
        // when it loads the config and does not create missing directories.
        std::filesystem::create_directories(root_.at(logs));
        return c;
    }

    // Returns the result unchecked, because some tests expect the start to fail.
    CommandResult up(const Container& c) { return composeUp(c.compose, c.dir); }

    SandboxRoot root_;
    DockerEngine engine_;
    DockerStandins standins_;
    EnvOverride env_;
    // Holds the sleeps the code under test asks for, so a test can check the waiting time as a
    // value. reloadsReaching does not go through it and really sleeps.
    RecordingClock clock_;
};

// Turns both flags into one text, so a failed comparison prints the whole status: "(true, false)"
// is a container that exists but does not run.
std::string pair(ContainerStatus s) {
    return strf("(%t, %t)", s.exists, s.running);
}

// Walks one container through missing, created, running and exited, asking for the status once in
// each state; those four questions are the four listings counted at the end.
TEST_F(DockerTest, StatusFollowsTheContainerThroughItsStates) {
    Container c = writeContainer("acme", 1);
    EXPECT_EQ(pair(checkContainerStatus(c.name)), "(false, false)");

    // A container whose start failed (its published port is taken) exists but never started.
    {
        // The engine creates the container before it binds the port, so the failed start leaves it
        // behind. The holder frees the port at the closing brace, which lets the next start
        // succeed with the same files.
        LoopbackPortHolder holder(c.port);
        ASSERT_TRUE(holder.ok());
        CommandResult failed = up(c);
        EXPECT_TRUE(failed.error) << failed.output;
    }
    EXPECT_EQ(engine_.containerState(c.name), "created");
    EXPECT_EQ(pair(checkContainerStatus(c.name)), "(true, false)");

    CommandResult started = up(c);
    ASSERT_FALSE(started.error) << started.output;
    EXPECT_EQ(pair(checkContainerStatus(c.name)), "(true, true)");
    EXPECT_TRUE(testing::acceptsOnLoopback(c.port));

    // A stop keeps the container, so it still counts as existing, while its published port is
    // given up.
    ASSERT_FALSE(engine_.docker({"stop", "-t", "10", c.name}).error);
    EXPECT_EQ(engine_.containerState(c.name), "exited");
    EXPECT_EQ(pair(checkContainerStatus(c.name)), "(true, false)");
    EXPECT_FALSE(testing::acceptsOnLoopback(c.port));

    // The exact words of the one listing each question (outside a pass) asks.
    EXPECT_EQ(standins_.countCalls(testing::kStatusListing), 4);
}

TEST_F(DockerTest, OnlyTheExactNameCounts) {
    Container abc = writeContainer("abc", 1);
    // The override is needed for a four-digit suffix: n = 10 alone would give kvar_acme_010, of
    // which kvar_acme_001 is no prefix.
    Container longer = writeContainer("acme", 10, "kvar_acme_0010");
    ASSERT_FALSE(up(abc).error);
    ASSERT_FALSE(up(longer).error);

    // docker reads the filter as a regular expression: unescaped, the dot would match "b".
    CommandResult raw =
        engine_.docker({"ps", "-a", "--filter", "name=^kvar_a.c_001$", "--format", "{{.Names}}"});
    // The control for the first case below: the raw filter does find kvar_abc_001, so a "(false,
    // false)" for kvar_a.c_001 can only come from the helper treating the dot literally.
    EXPECT_EQ(raw.output, "kvar_abc_001\n");

    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"kvar_a.c_001", "(false, false)"},   // a dot in the title
        {"kvar_acme_001", "(false, false)"},  // a prefix of kvar_acme_0010
        {"kvar_acme_00", "(false, false)"},   // a shorter prefix
        {"kvar_abc_001", "(true, true)"},     // the names themselves
        {"kvar_acme_0010", "(true, true)"},
    };
    for (const auto& c : cases) EXPECT_EQ(pair(checkContainerStatus(c.name)), c.expected) << c.name;
}

// A query that fails gives the same pair as a missing container and logs nothing, so a caller
// cannot tell the two apart. The container runs throughout, which makes each "(false, false)" here
// the result of a failure.
TEST_F(DockerTest, FailedQueriesReadAsMissingOrStopped) {
    Container c = writeContainer("acme", 1);
    ASSERT_FALSE(up(c).error);
    LogCapture log;
    {
        std::string empty = root_.at("/empty-bin");
        std::filesystem::create_directories(empty);
        EnvOverride noDocker("PATH", empty);
        EXPECT_EQ(pair(checkContainerStatus(c.name)), "(false, false)");
    }
    {
        // Debian's docker itself finds no daemon behind the socket.
        EnvOverride daemonDown("DOCKER_HOST", "unix://" + root_.at("/no-daemon.sock"));
        EXPECT_EQ(pair(checkContainerStatus(c.name)), "(false, false)");
    }
    EXPECT_EQ(standins_.countCalls(testing::kStatusListing), 1);
    {
        // The engine goes away in the middle of a pass: the listing fails.
        EnvOverride listingFails("KVAR_STANDIN_FAIL", "ps-a:*");
        EXPECT_EQ(pair(checkContainerStatus(c.name)), "(false, false)");
    }
    // With the overrides gone the same question gets the true answer, so a failed listing has no
    // lasting effect.
    EXPECT_EQ(pair(checkContainerStatus(c.name)), "(true, true)");
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(DockerTest, StartContainerStartsAStoppedOneAfterFiveSeconds) {
    Container c = writeContainer("acme", 1);
    ASSERT_FALSE(up(c).error);
    ASSERT_FALSE(engine_.docker({"stop", "-t", "10", c.name}).error);
    // The up in the setup is a docker-compose call too; without clearing, calls().front() below
    // would not be the command of startContainer.
    standins_.clearCalls();
    LogCapture log;

    startContainer(StartOf::Stopped, c.name, c.compose, c.dir);

    // The compose output is logged as a single entry with its \r\n progress lines inside, which is
    // why four lines of text on the screen make three entries.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"  Контейнер kvar_acme_001 остановлен, запускаем...",
                                        "  → Вывод docker-compose: Starting kvar_acme_001 ... \r\n"
                                        "Starting kvar_acme_001 ... done\r\n",
                                        "  ✓ Контейнер kvar_acme_001 запущен"}));
    // One sleep of exactly five seconds, read from the recording clock.
    ASSERT_EQ(clock_.sleeps.size(), 1u);
    EXPECT_EQ(clock_.sleeps[0], std::chrono::seconds(5));
    EXPECT_EQ(standins_.calls().front(), "docker-compose -f " + c.compose + " up -d");
    EXPECT_TRUE(testing::acceptsOnLoopback(c.port));
    EXPECT_EQ(engine_.containerState(c.name), "running");
}

TEST_F(DockerTest, StartContainerReportsAStartThatFails) {
    Container c = writeContainer("acme", 1);
    ASSERT_FALSE(up(c).error);
    ASSERT_FALSE(engine_.docker({"stop", "-t", "10", c.name}).error);

    LogCapture log;
    {
        // Someone else holds the published port now.
        LoopbackPortHolder holder(c.port);
        ASSERT_TRUE(holder.ok());
        startContainer(StartOf::Stopped, c.name, c.compose, c.dir);
    }

    // The announcement, the compose output and the hint for a manual start. The success line takes
    // the place of the hint when the container runs, so both outcomes have three entries.
    ASSERT_EQ(log.lines().size(), 3u) << log.text();
    EXPECT_NE(log.lines()[1].find("bind: address already in use"), std::string::npos)
        << log.lines()[1];
    EXPECT_EQ(log.lines()[2], "  ⚠ Контейнер kvar_acme_001 не запустился. Попробуйте вручную: cd " +
                                  c.dir + " && docker-compose up -d");
    // The port is free again by now, yet the container stays down: nothing retries the start. It
    // reads "exited" and not "created" because it had run before the failed attempt.
    EXPECT_EQ(pair(checkContainerStatus(c.name)), "(true, false)");
    EXPECT_EQ(engine_.containerState(c.name), "exited");
}

TEST_F(DockerTest, TestAndReloadInsideTheContainer) {
    Container c = writeContainer("acme", 1);
    ASSERT_FALSE(up(c).error);
    LogCapture log;

    // A Status that converts to true holds an error, so EXPECT_FALSE stands for success here and
    // in the tests below.
    EXPECT_FALSE(testNginxConfig(c.name));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "    Проверка конфигурации nginx в контейнере kvar_acme_001",
                               "    Конфигурация валидна: nginx: the configuration file "
                               "/opt/kvar/conf/nginx.conf syntax is ok\nnginx: configuration file "
                               "/opt/kvar/conf/nginx.conf test is successful"}));
    log.clear();

    EXPECT_FALSE(reloadNginx(c.name));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"    Перезагрузка nginx в контейнере kvar_acme_001",
                                        "    Nginx перезагружен успешно"}));
    // The reload command returns once the signal is sent, so the count is polled; it must be 1, as
    // the config test before it does not reload.
    EXPECT_EQ(reloadsReaching(engine_, c.name, 1), 1);
    EXPECT_EQ(standins_.countCalls("docker exec kvar_acme_001 /opt/kvar/bin/kvar-nginx -t -c "
                                   "/opt/kvar/conf/nginx.conf"),
              1);
    EXPECT_EQ(standins_.countCalls("docker exec kvar_acme_001 /opt/kvar/bin/kvar-nginx -s reload"),
              1);
}

TEST_F(DockerTest, BrokenResourceFileFailsTestAndReloadWithProxysMessage) {
    Container c = writeContainer("acme", 1);
    ASSERT_FALSE(up(c).error);
    // The conf.d directory is mounted into the container, so the running one sees the changed file
    // without a restart. The extra line lands after the server block, at http level, where nginx
    // meets an unknown directive.
    writeText(c.configDir + "/conf.d/acme_101.conf",
              std::string(kResourceConfig) + "bogus_directive on;\n");
    LogCapture log;

    // nginx's own words, after its time stamp and pid (the config logs to stderr).
    const std::string complaint = "[emerg] ";
    const std::string what =
        "unknown directive \"bogus_directive\" in /opt/kvar/conf/conf.d/acme_101.conf:";
    Status test = testNginxConfig(c.name);
    // Stops the test when there is no error, as the lines below read the text through the Status.
    ASSERT_TRUE(test);
    EXPECT_TRUE(test->text().starts_with("конфигурация невалидна: exit status 1, output: "))
        << test->text();
    EXPECT_NE(test->text().find(complaint), std::string::npos) << test->text();
    EXPECT_NE(test->text().find(what), std::string::npos) << test->text();
    EXPECT_NE(test->text().find("nginx: configuration file /opt/kvar/conf/nginx.conf test failed"),
              std::string::npos)
        << test->text();
    EXPECT_EQ(test->text().back(), '\n');  // the output as it came, untrimmed
    EXPECT_EQ(log.lines().size(), 1u) << log.text();

    // nginx -s reload parses the config before it signals the master. The bad file therefore makes
    // the command itself exit with 1, no reload reaches the master, and the container goes on
    // running with its earlier config.
    Status reload = reloadNginx(c.name);
    ASSERT_TRUE(reload);
    EXPECT_TRUE(reload->text().starts_with("ошибка перезагрузки: exit status 1, output: "))
        << reload->text();
    EXPECT_NE(reload->text().find(complaint), std::string::npos) << reload->text();
    EXPECT_NE(reload->text().find(what), std::string::npos) << reload->text();
    EXPECT_EQ(engine_.reloads(c.name), 0);
    EXPECT_EQ(engine_.containerState(c.name), "running");
    EXPECT_FALSE(log.has("    Nginx перезагружен успешно"));
}

// docker exec refuses a container that is not running, and both helpers pass docker's own words on
// in their error.
TEST_F(DockerTest, TestAndReloadFailOnAStoppedContainer) {
    Container c = writeContainer("acme", 1);
    ASSERT_FALSE(up(c).error);
    ASSERT_FALSE(engine_.docker({"stop", "-t", "10", c.name}).error);
    LogCapture log;
    Status test = testNginxConfig(c.name);
    ASSERT_TRUE(test);
    EXPECT_NE(test->text().find("is not running"), std::string::npos) << test->text();
    Status reload = reloadNginx(c.name);
    ASSERT_TRUE(reload);
    EXPECT_NE(reload->text().find("is not running"), std::string::npos) << reload->text();
}

TEST_F(DockerTest, ForceRemoveContainer) {
    Container running = writeContainer("acme", 1);
    Container stopped = writeContainer("acme", 2);
    ASSERT_FALSE(up(running).error);
    ASSERT_FALSE(up(stopped).error);
    ASSERT_FALSE(engine_.docker({"stop", "-t", "10", stopped.name}).error);
    // The setup stopped the second container with the very command counted below, so its record
    // has to go first for the count of 1 to be the helper's.
    standins_.clearCalls();
    LogCapture log;

    for (const Container* c : {&running, &stopped}) {
        EXPECT_FALSE(forceRemoveContainer(c->name)) << c->name;
        EXPECT_EQ(pair(checkContainerStatus(c->name)), "(false, false)");
        EXPECT_EQ(engine_.containerState(c->name), "");
        EXPECT_FALSE(testing::acceptsOnLoopback(c->port));
        // The stop is issued for the already stopped container as well: the helper does not look
        // at the state first, and docker accepts such a stop without an error, so nothing is
        // logged.
        EXPECT_EQ(standins_.countCalls("docker stop -t 10 " + c->name), 1);
        EXPECT_EQ(standins_.countCalls("docker rm -f " + c->name), 1);
    }
    EXPECT_TRUE(log.lines().empty()) << log.text();

    // docker rm -f of a container that does not exist says so and still succeeds: nothing is
    // left to remove. Only the failed stop is logged.
    Status missing = forceRemoveContainer("kvar_none_001");
    EXPECT_FALSE(missing) << missing->text();
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"  ⚠ Ошибка остановки контейнера: exit status 1, output: "
                                        "Error response from daemon: No such container: "
                                        "kvar_none_001\n"}));
}

// The two failures take different ways: the stop's goes to the log and does not prevent the
// removal attempt, the removal's goes to the caller and is not logged.
TEST_F(DockerTest, ForceRemoveReturnsOnlyTheRemovalFailure) {
    Container c = writeContainer("acme", 1);
    ASSERT_FALSE(up(c).error);
    // Forced: a healthy engine does not refuse to stop or remove a container.
    EnvOverride fail("KVAR_STANDIN_FAIL", "rm:kvar_acme_* stop:kvar_acme_001");
    LogCapture log;
    Status err = forceRemoveContainer(c.name);
    ASSERT_TRUE(err);
    // rfind with position 0 matches only at the start, so 0 means that the text begins with this
    // prefix.
    EXPECT_EQ(err->text().rfind("ошибка удаления контейнера: exit status 1, output: ", 0), 0u);
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_EQ(log.lines()[0].rfind("  ⚠ Ошибка остановки контейнера: exit status 1, output: ", 0),
              0u);
    // Since neither command took effect, the container is still there and running.
    EXPECT_EQ(pair(checkContainerStatus(c.name)), "(true, true)");
    EXPECT_EQ(engine_.containerState(c.name), "running");
}

TEST_F(DockerTest, ComposeCommandsValidateAndBringContainersUpAndDown) {
    Container c = writeContainer("acme", 1);
    CommandResult first = up(c);
    ASSERT_FALSE(first.error) << first.output;
    // The network's name is the compose directory's name, an underscore and the network's name in
    // the file. It is created before the container that joins it.
    EXPECT_EQ(first.output,
              "Creating network \"acme-kvar-agent001_kvar-acme-net\" with driver \"bridge\"\n"
              "Creating kvar_acme_001 ... \r\nCreating kvar_acme_001 ... done\r\n");
    EXPECT_TRUE(testing::acceptsOnLoopback(c.port));
    EXPECT_EQ(engine_.networkNames(), std::vector<std::string>{"acme-kvar-agent001_kvar-acme-net"});

    CommandResult down = composeDown(c.compose, c.dir);
    ASSERT_FALSE(down.error) << down.output;
    EXPECT_FALSE(testing::acceptsOnLoopback(c.port));
    EXPECT_EQ(pair(checkContainerStatus(c.name)), "(false, false)");
    // Unlike a stop, down removes the container and its network, so the engine must list neither.
    EXPECT_EQ(engine_.containerNames(), std::vector<std::string>{});
    EXPECT_EQ(engine_.networkNames(), std::vector<std::string>{});

    // Brought up again from the same files, so that the -v form has a container and a network of
    // its own to remove.
    ASSERT_FALSE(up(c).error);
    ASSERT_FALSE(composeDownVolumes(c.compose, c.dir).error);
    EXPECT_EQ(pair(checkContainerStatus(c.name)), "(false, false)");
    EXPECT_EQ(engine_.containerNames(), std::vector<std::string>{});
    EXPECT_EQ(engine_.networkNames(), std::vector<std::string>{});
    EXPECT_EQ(standins_.countCalls("docker-compose -f " + c.compose + " down -v"), 1);

    // An invalid file fails the way docker-compose fails, and nothing is started.
    writeText(c.compose, "servicez:\n  x:\n    image: y\n");
    CommandResult invalid = up(c);
    ASSERT_TRUE(invalid.error);
    // The file has "servicez" where a services key belongs, so compose rejects it before it asks
    // the engine for anything.
    EXPECT_NE(invalid.output.find("is invalid because"), std::string::npos) << invalid.output;
    EXPECT_EQ(pair(checkContainerStatus(c.name)), "(false, false)");
    EXPECT_EQ(engine_.containerNames(), std::vector<std::string>{});
}

TEST_F(DockerTest, GeneratedContainerFilesStartTestAndReload) {
    // The container files as the vendor code renders them, not a hand-written copy.
    Container c = writeContainer("acme", 1);
    // The rendered compose file publishes an HTTPS port too, so it needs a second local port
    // beside c.port.
    int httpsPort = testing::pickFreePort();
    ComposeData data;
    data.ClientTitle = "acme";
    data.ContainerNum = 1;
    data.DockerImage = DockerEngine::kImage;
    data.WorkerProcesses = 4;
    data.WorkerConnections = 64000;
    data.FluentBitEnabled = true;
    data.FluentBitPort = 24224;
    // Each pair is the container's port and then the local one: {80, c.port} is what makes the
    // loopback connect to c.port succeed after the start.
    data.SortedHTTPPorts = {{80, c.port}};
    data.SortedHTTPSPorts = {{443, httpsPort}};
    data.EventWebUIOrigin = "https://events.example.com";
    // Replaces the compose file, main config and mime table from writeContainer; the resource file
    // in conf.d stays the hand-written one.
    writeText(c.compose, renderDockerCompose(data));
    writeText(c.configDir + "/nginx.conf",
              renderNginxConf(4, "135.1.2.3", "kvar-acme-agent001", 64000, "acme", ""));
    writeText(c.configDir + "/mime.types", generateMimeTypes());
    LogCapture log;

    CommandResult started = up(c);
    ASSERT_FALSE(started.error) << started.output;
    EXPECT_TRUE(testing::acceptsOnLoopback(c.port));
    EXPECT_TRUE(testing::acceptsOnLoopback(httpsPort));
    Status test = testNginxConfig(c.name);
    EXPECT_FALSE(test) << test->text();
    Status reload = reloadNginx(c.name);
    EXPECT_FALSE(reload) << reload->text();
    EXPECT_EQ(reloadsReaching(engine_, c.name, 1), 1);
    // Equal texts show that the rendered compose file mounts the rendered config at the path the
    // helpers test, so the checks above did not run on a config from the image.
    EXPECT_EQ(engine_.fileInContainer(c.name, "/opt/kvar/conf/nginx.conf"),
              readText(c.configDir + "/nginx.conf"));
}

}  // namespace
}  // namespace kvar
