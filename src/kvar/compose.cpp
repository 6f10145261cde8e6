/*
 * Builds the compose file of one container in two steps, first a struct of values and then its
 * text. generateDockerCompose drives both: composeDataFor flattens the client, settings and port
 * maps into ComposeData, renderDockerCompose turns that struct alone into YAML, and
 * writeFileIfChanged stores the result. Equal input has to give equal text, because a changed
 * compose file gets an existing container recreated.
 */
#include "kvar/compose.h"

#include <algorithm>

#include "containers/client_names.h"
#include "containers/compose_services.h"
#include "core/format.h"
#include "kvar/credential_files.h"
#include "text/file_hash.h"

namespace kvar {

namespace {

// The map's key is the port inside the container and its value the local one. Pairs are appended,
// not merged, so two resources that both use 443 keep an entry each.
void appendPairs(const std::map<int64_t, int64_t>& ports, std::vector<SortedPortMapping>& out) {
    for (const auto& [custom, local] : ports) out.push_back({custom, local});
}

void sortByDockerPort(std::vector<SortedPortMapping>& pairs) {
    // Stable, so pairs with the same local port stay in resource order and the text does not vary
    // between runs.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const SortedPortMapping& a, const SortedPortMapping& b) {
                         return a.DockerPort < b.DockerPort;
                     });
}

// Whether YAML would read the plain list item "NAME=value" as something else. The item begins
// with the name, so the value's first character never starts a YAML token.
bool yamlMisreadsPlain(std::string_view value) {
    // A colon inside a word is harmless: "host:5432" stays plain, while "a: b" has to be quoted.
    return value.find(": ") != std::string_view::npos ||
           value.find(" #") != std::string_view::npos || value.ends_with(':') ||
           value.ends_with(' ');
}

}  // namespace

// Doubles "$" first and then quotes the finished item, name included. With name N, the value a$b:
// c'd becomes 'N=a$$b: c''d'; YAML undoes the quotes and compose the "$$".
std::string composeEnvironmentItem(std::string_view name, std::string_view value) {
    std::string item = std::string(name) + "=";
    for (char c : value) {
        if (c == '$') item += '$';
        item += c;
    }
    // Testing the raw value is enough, since doubling "$" adds no colon, blank or "#".
    if (!yamlMisreadsPlain(value)) return item;
    std::string quoted = "'";
    for (char c : item) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    return quoted + "'";
}

bool hasMTLSCertificates(const std::optional<std::string>& text) {
    // A substring search, so proxy_ssl_certificate_key matches as well; an absent text gives
    // false.
    return text && text->find("proxy_ssl_certificate") != std::string::npos;
}

ComposeData composeDataFor(const std::string& clientTitle, const ClientInfo& client,
                           int64_t containerNum, const std::vector<ResourceData>& resources,
                           const Config& cfg, const std::vector<PortMapping>& mappings) {
    ComposeData d;
    d.ClientTitle = clientTitle;
    d.ContainerNum = containerNum;
    d.DockerImage = cfg.DockerImage;
    d.KVARConfig = client.KVARConfig.value_or("");
    d.WorkerProcesses = cfg.WorkerProcesses;
    d.WorkerConnections = cfg.WorkerConnections;
    d.FluentBitEnabled = client.FluentBitPort.has_value();
    // The 0 for an absent port is never rendered, because FluentBitEnabled is then false.
    d.FluentBitPort = client.FluentBitPort.value_or(0);
    // One resource with client certificates is enough, as the mount serves the whole container.
    d.HasMTLS = std::any_of(resources.begin(), resources.end(), [](const ResourceData& r) {
        return hasMTLSCertificates(r.Settings.LocationNginxCustom) ||
               hasMTLSCertificates(r.Settings.ServerNginxCustom);
    });
    for (const PortMapping& m : mappings) {
        appendPairs(m.HTTPPorts, d.SortedHTTPPorts);
        appendPairs(m.HTTPSPorts, d.SortedHTTPSPorts);
    }
    // Sorted only after the pairs of every resource are in; HTTP and HTTPS stay separate lists.
    sortByDockerPort(d.SortedHTTPPorts);
    sortByDockerPort(d.SortedHTTPSPorts);
    d.EventWebUIOrigin = cfg.EventWebUIOrigin;
    return d;
}

std::string renderDockerCompose(const ComposeData& d) {
    const std::string& c = d.ClientTitle;
    // Padded to three digits: container 7 gives agent007 in the service name and in the host paths
    // below.
    std::string nnn = strf("%03d", d.ContainerNum);
    std::string out;
    auto line = [&](const std::string& text) { out += text + "\n"; };
    line("services:");
    line(strf("  kvar-%s-agent%s:", c, nnn));
    line(strf("    image: '%s'", d.DockerImage));
    line("    restart: unless-stopped");
    line("    shm_size: '1gb'");
    line("    container_name: " + dockerContainerName(c, d.ContainerNum));
    line("    hostname: " + dockerContainerName(c, d.ContainerNum));
    line("    environment:");
    line("      - " + composeEnvironmentItem("CONNECTION_STRING", d.KVARConfig));
    line(strf("      - WORKER_PROCESSES=%d", d.WorkerProcesses));
    line(strf("      - WORKER_CONNECTIONS=%d", d.WorkerConnections));
    line("      - INCLUDE_CUSTOM_CONFIG=True");
    line("      - KVAR_CONFIGURATOR_DISABLED=1");
    // Setting or clearing the client's Fluent Bit port adds or removes this whole block, so it
    // changes the text and leads to a recreation.
    if (d.FluentBitEnabled) {
        line("      - EVENT_SENDER_ENABLED=1");
        line("      - EVENT_SENDER_HOST=172.17.0.1");
        line(strf("      - EVENT_SENDER_PORT=%d", d.FluentBitPort));
        line("      - EVENT_SENDER_TIMEOUT=3");
        // The "%s" of the path is literal text of the file: the vendor fills it in.
        line("      - EVENT_WEB_UI_URL=" + d.EventWebUIOrigin + "/events/attacks/%s/general/");
    }
    line("    sysctls:");
    line("      kernel.sem: \"32000 1024000000 500 32000\"");
    // An empty "ports:" would be null, which compose refuses; a container without ports
    // (a client without resources) gets an empty list instead.
    bool noPorts = d.SortedHTTPPorts.empty() && d.SortedHTTPSPorts.empty();
    line(noPorts ? "    ports: []" : "    ports:");
    for (const auto* list : {&d.SortedHTTPPorts, &d.SortedHTTPSPorts})
        for (const SortedPortMapping& p : *list)
            line(strf("      - 127.0.0.1:%d:%d/tcp", p.DockerPort, p.CustomPort));
    line("    volumes:");
    line(strf("      - /var/log/kvar_nginx/%s/kvar-agent%s:/var/log/nginx", c, nnn));
    line(strf("      - /home/install/conf/kvar-nginx/%s/kvar-agent%s/conf.d:/opt/kvar/conf/conf.d",
              c, nnn));
    // This and mime.types are mounted as single files, and such a mount follows the file itself
    // rather than its path. The conf.d mount above is a directory, so files added there show up in
    // a running container.
    line(
        strf("      - /home/install/conf/kvar-nginx/%s/kvar-agent%s/nginx.conf:"
             "/opt/kvar/conf/nginx.conf",
             c, nnn));
    line(
        strf("      - /home/install/conf/kvar-nginx/%s/kvar-agent%s/mime.types:"
             "/opt/kvar/conf/mime.types",
             c, nnn));
    if (d.HasMTLS) line("      - /etc/ssl/mtls:/opt/kvar/conf/main");
    line("    networks:");
    // Must match the name declared under the top-level "networks:" below, since compose refuses a
    // service on an undeclared network.
    line(strf("      - kvar-%s-net", c));
    line("    logging:");
    line("      driver: \"json-file\"");
    line("      options:");
    // With the five files allowed below, a container's output log takes about 500 MB at most.
    line("        max-size: \"100m\"");
    line("        max-file: \"5\"");
    line("networks:");
    line(strf("  kvar-%s-net:", c));
    line("    driver: bridge");
    return out;
}

Result<bool> generateDockerCompose(const std::string& path, const std::string& clientTitle,
                                   const ClientInfo& client, int64_t containerNum,
                                   const std::vector<ResourceData>& resources, const Config& cfg,
                                   const std::vector<PortMapping>& mappings,
                                   const BeforeWrite& before) {
    ComposeData d = composeDataFor(clientTitle, client, containerNum, resources, cfg, mappings);
    // The template is code here, so the template parse and render errors cannot arise.
    Result<bool> written =
        writeFileIfChanged(path, renderDockerCompose(d), before, kCredentialFileMode);
    // Tests that the write succeeded, not that the file changed: the service is noted for an
    // unchanged file too, and left out only on an error.
    if (written) {
        ComposeService service{dockerContainerName(clientTitle, containerNum), {}};
        // Only the local ports are noted, from the same sorted lists that were rendered, so the
        // note agrees with the file.
        for (const auto* list : {&d.SortedHTTPPorts, &d.SortedHTTPSPorts})
            for (const SortedPortMapping& p : *list) service.localPorts.push_back(p.DockerPort);
        noteComposeService(path, std::move(service));
    }
    return written;
}

}  // namespace kvar
