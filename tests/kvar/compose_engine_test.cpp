// The connection string as the container gets it: each value of the table through the compose
// file the program renders, read by the real docker-compose and created on a private engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/exec.h"
#include "core/format.h"
#include "kvar/compose.h"
#include "kvar/connection_strings.h"
#include "settings/settings.h"
#include "support/docker_engine.h"
#include "support/temp_root.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::DockerEngine;
using testing::kConnectionStrings;
using testing::TempRoot;

TEST(ComposeOnEngine, ConnectionStringReachesTheContainerExactly) {
    TempRoot root;
    DockerEngine engine(root.root());
    ASSERT_EQ(engine.error(), "");
    int64_t n = 0;
    for (const auto& c : kConnectionStrings) {
        SCOPED_TRACE(c.name);
        ++n;
        ComposeData d;
        d.ClientTitle = "cs";
        d.ContainerNum = n;
        d.DockerImage = DockerEngine::kImage;
        d.KVARConfig = c.value;
        d.WorkerProcesses = kDefaultWorkerProcesses;
        d.WorkerConnections = kDefaultWorkerConnections;
        std::string dir = root.path(strf("/home/install/kvar/cs/cs-kvar-agent%03d", n));
        fs::create_directories(dir);
        std::ofstream(dir + "/docker-compose.yml") << renderDockerCompose(d);
        // Created, not started: the engine holds the environment its processes will get.
        CommandResult up =
            runCommand(Command{"/usr/bin/docker-compose",
                               {"-f", dir + "/docker-compose.yml", "up", "--no-start"},
                               dir,
                               true});
        ASSERT_FALSE(up.error) << up.output;
        std::string name = strf("kvar_cs_%03d", n);
        nlohmann::json env =
            nlohmann::json::parse(engine.inspect(name, "{{json .Config.Env}}"), nullptr, false);
        ASSERT_TRUE(env.is_array()) << engine.inspect(name, "{{json .Config.Env}}");
        int found = 0;
        for (const auto& item : env) {
            std::string s = item.get<std::string>();
            if (!s.starts_with("CONNECTION_STRING=")) continue;
            ++found;
            EXPECT_EQ(s.substr(std::string("CONNECTION_STRING=").size()), c.value);
        }
        EXPECT_EQ(found, 1);
    }
}

}  // namespace
}  // namespace kvar
