/*
 * Builds the files of one container under the current root and starts it with the compose tool.
 * localPort decides both whether the compose data publishes port 80 and whether a server block is
 * written. All files and directories are made before composeUp, and the text returned comes from
 * that last step alone.
 */
#include "support/standin_containers.h"

#include <filesystem>
#include <fstream>

#include "containers/client_names.h"
#include "containers/docker.h"
#include "core/exec.h"
#include "core/host_paths.h"
#include "kvar/compose.h"
#include "ports/saved_ports.h"
#include "settings/settings.h"
#include "support/docker_engine.h"

namespace kvar::testing {

namespace {

void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

}  // namespace

std::string startStandinContainer(const std::string& clientTitle, int64_t n, int localPort) {
    ComposeData data;
    data.ClientTitle = clientTitle;
    data.ContainerNum = n;
    data.DockerImage = DockerEngine::kImage;
    data.WorkerProcesses = kDefaultWorkerProcesses;
    data.WorkerConnections = kDefaultWorkerConnections;
    // A pair of container port and host port: localPort 18080 gives {80, 18080}.
    if (localPort > 0) data.SortedHTTPPorts.push_back({80, localPort});
    std::string dir = hostPath(containerDirectory(clientTitle, n));
    std::string compose = hostPath(composePath(clientTitle, n));
    writeFile(compose, renderDockerCompose(data));
    // The least the image's nginx serves with: in the foreground, as the container's process.
    writeFile(hostPath(mainConfigPath(clientTitle, n)),
              "daemon off;\npid /opt/kvar/logs/nginx.pid;\nevents {}\n"
              "http {\n    include /opt/kvar/conf/conf.d/*.conf;\n}\n");
    writeFile(hostPath(mimeTypesPath(clientTitle, n)), "types {}\n");
    std::filesystem::create_directories(hostPath(resourceDirectory(clientTitle, n)));
    // Only a published container gets a server block; without one its nginx runs but has nothing
    // to listen on.
    if (localPort > 0)
        writeFile(hostPath(resourceDirectory(clientTitle, n)) + "/listen.conf",
                  "server {\n    listen 80;\n    return 204;\n}\n");
    std::filesystem::create_directories(hostPath(logDirectory(clientTitle, n)));
    CommandResult r = composeUp(compose, dir);
    if (r.error) return r.error->text() + ": " + r.output;
    return "";
}

}  // namespace kvar::testing
