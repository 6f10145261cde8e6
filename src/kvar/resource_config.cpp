#include "kvar/resource_config.h"

#include <algorithm>
#include <optional>
#include <set>

#include "core/format.h"
#include "core/fs.h"
#include "core/log.h"
#include "kvar/custom_server_block.h"
#include "ports/port_lists.h"
#include "text/domains.h"
#include "text/proxy_shared.h"
#include "text/strings.h"

namespace kvar {

namespace {

// Runs `fn` with the lines it logs held back and gives them, in order, instead of logging them.
template <typename F>
std::vector<std::string> holdLog(F fn) {
    std::vector<std::string> lines;
    Logger::Sink previous =
        Logger::setSink([&lines](std::string_view m) { lines.emplace_back(m); });
    fn();
    Logger::setSink(std::move(previous));
    return lines;
}

// The origin port behind the public port at `index`: the output port at the same position, else
// the first one (the getters never give an empty list).
int64_t outputPortAt(const std::vector<int64_t>& output, size_t index) {
    return index < output.size() ? output[index] : output.front();
}

// Writes each upstream name once. The same name comes up again when a public port is listed
// twice, or when a custom block takes the resource's own name on one of its public ports; nginx
// refuses a file that defines an upstream twice. A block's upstream would repeat the default one
// byte for byte; for a repeated public port the first position's origin port is kept, and the
// servers of both positions pass to it.
class UpstreamWriter {
  public:
    UpstreamWriter(StringWriter& w, const ResourceData& res) : w_(w), res_(res) {}

    void write(const std::string& name, int64_t originPort) {
        if (!written_.insert(name).second) return;
        w_.WriteString(strf("upstream %s {\n", name));
        writeUpstreamServers(w_, res_.Origins, originPort, res_.Settings);
        writeCustomUpstreamOrDefault(w_, res_.Settings.UpstreamNginxCustom, res_.Settings.SNI);
        w_.WriteString("}\n\n");
    }

  private:
    StringWriter& w_;
    const ResourceData& res_;
    std::set<std::string> written_;
};

// What the custom texts of a resource give the servers of its file.
struct CustomTexts {
    std::vector<CustomServerBlock> blocks;
    std::string serverText;    // the server text outside the tagged blocks
    std::string locationText;  // empty, a directive list or a full location block
    bool locationIsBlock = false;
};

CustomTexts readCustomTexts(const ResourceData& res) {
    CustomTexts t;
    std::string server = trimmedOrEmpty(res.Settings.ServerNginxCustom);
    if (!server.empty()) {
        t.blocks = parseCustomServerBlocks(server, true);
        if (!t.blocks.empty()) {
            klog("    → Найдено %d кастомных SERVER_BLOCK директив для l7ResourceID %d",
                 t.blocks.size(), res.L7ResourceID);
            for (const auto& b : t.blocks)
                klog("    → SERVER_BLOCK для порта %d: %s + %d alias(es)", b.Port, b.ServerName,
                     b.Aliases.size());
            server = stripServerBlocks(server);
        }
        t.serverText = replaceMTLSPaths(server);
    }
    std::string location = trimmedOrEmpty(res.Settings.LocationNginxCustom);
    if (!location.empty()) t.locationText = replaceMTLSPaths(location);
    t.locationIsBlock =
        !t.locationText.empty() && t.locationText.find("location ") != std::string::npos;
    return t;
}

void writeDefaultServer(StringWriter& w, bool https, int64_t port,
                        const std::vector<std::string>& domains, const ResourceData& res,
                        const CustomTexts& t) {
    const int64_t id = res.L7ResourceID;
    const std::string upstream = upstreamName(https, id, port, res.ServerName);
    const char* scheme = https ? "https://" : "http://";

    w.WriteString(
        strf("server {\n    listen %d;\n    server_name %s;\n\n", port, join(domains, " ")));
    w.WriteString(
        strf("    access_log /var/log/nginx/%d_%s_access.log waf;\n", id, res.ServerName));
    w.WriteString(
        strf("    error_log /var/log/nginx/%d_%s_error.log error;\n\n", id, res.ServerName));
    if (https) w.WriteString("    proxy_ssl_server_name on;\n    proxy_ssl_name $host;\n\n");
    w.WriteString(
        "    set_real_ip_from 172.16.0.0/12;\n"
        "    real_ip_header X-Forwarded-For;\n"
        "    real_ip_recursive on;\n\n");
    writeNginxStandardSettings(w,
                               getCustomServerDirectives(res.Settings.ServerDirectivesNginxCustom));
    if (t.locationIsBlock) {
        klog(
            "    └─ Добавление location_nginx_custom (отдельный блок) для l7ResourceID %d (%s, "
            "порт %d)",
            id, https ? "HTTPS" : "HTTP", port);
        writeCustomLocationBlock(w, t.locationText, scheme + upstream);
    }
    w.WriteString("    location / {\n");
    if (!t.serverText.empty()) writeIndentedLines(w, t.serverText);
    if (!t.locationText.empty() && !t.locationIsBlock) writeIndentedLines(w, t.locationText);
    w.WriteString(strf("        proxy_pass %s%s;\n    }\n", scheme, upstream));
    // The HTTPS server alone is not followed by a blank line.
    w.WriteString(https ? "}\n" : "}\n\n");
}

void writeDefaultServers(StringWriter& w, bool https, const std::vector<int64_t>& ports,
                         const std::vector<std::string>& domains, const ServerBlockDomains& claimed,
                         const ResourceData& res, const CustomTexts& t) {
    const char* kind = https ? "HTTPS" : "HTTP";
    for (int64_t port : ports) {
        std::vector<std::string> left = filterDomainsForPort(domains, port, claimed);
        if (left.empty()) {
            klog(
                "    → %s порт %d: default server НЕ создан (нет доменов после исключения "
                "SERVER_BLOCK)",
                kind, port);
            continue;
        }
        klog("    → %s порт %d: default server с %d доменами", kind, port, left.size());
        writeDefaultServer(w, https, port, left, res, t);
    }
}

}  // namespace

void writeUpstreamServers(StringWriter& w, const std::vector<OriginItem>& origins, int64_t port,
                          const AppsSettings& settings) {
    auto isBackup = [](const OriginItem& o) { return lowerASCII(o.Mode) == "backup"; };
    const bool anyPrimary = std::any_of(origins.begin(), origins.end(),
                                        [&](const OriginItem& o) { return !isBackup(o); });
    const int64_t maxFails = getMaxFails(settings);
    const int64_t failTimeout = getFailTimeout(settings);
    for (const auto& o : origins) {
        std::string line = strf("    server %s:%d", o.IP, port);
        if (o.Weight > 0) line += strf(" weight=%d", o.Weight);
        if (anyPrimary && isBackup(o)) line += " backup";
        line += strf(" max_fails=%d fail_timeout=%ds;\n", maxFails, failTimeout);
        w.WriteString(line);
    }
}

void writeNginxStandardSettings(StringWriter& w, std::string_view serverDirectives) {
    w.WriteString(kStandardServerHead);
    w.WriteString(
        "    #proxy_set_header X-Real-IP $remote_addr;\n"
        "    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
        "    proxy_set_header Connection $proxy_connection;\n"
        "    proxy_set_header Upgrade $http_upgrade;\n"
        "    proxy_set_header Host $backend_host;\n"
        "    proxy_pass_header Date;\n"
        "    proxy_pass_header Server;\n");
    writeCustomOrDefaultDirectives(w, serverDirectives);
}

void writeNginxResourceConfig(StringWriter& w, const ResourceData& res) {
    const int64_t id = res.L7ResourceID;
    const std::vector<std::string> domains = processDomainsWithWWW(sanitizeDomainsForNginx([&] {
        std::vector<std::string> names{res.ServerName};
        names.insert(names.end(), res.Aliases.begin(), res.Aliases.end());
        return names;
    }()));

    w.WriteString("# nginx configuration file\n# inserts into http location\n\n");

    const CustomTexts t = readCustomTexts(res);
    const ServerBlockDomains claimed = collectServerBlockDomains(t.blocks);
    if (!claimed.allPorts.empty())
        klog("    → Домены в SERVER_BLOCK для ЛЮБЫХ портов: %v",
             std::vector<std::string>(claimed.allPorts.begin(), claimed.allPorts.end()));

    const std::vector<int64_t> inHTTP = getInputHTTPPorts(res.Settings);
    const std::vector<int64_t> inHTTPS = getInputHTTPSPorts(res.Settings);
    const std::vector<int64_t> outHTTP = getOutputHTTPPorts(res.Settings);
    const std::vector<int64_t> outHTTPS = getOutputHTTPSPorts(res.Settings);

    UpstreamWriter upstreams(w, res);
    for (size_t i = 0; i < inHTTPS.size(); ++i)
        upstreams.write(upstreamName(true, id, inHTTPS[i], res.ServerName),
                        outputPortAt(outHTTPS, i));
    for (size_t i = 0; i < inHTTP.size(); ++i)
        upstreams.write(upstreamName(false, id, inHTTP[i], res.ServerName),
                        outputPortAt(outHTTP, i));
    if (!t.blocks.empty()) {
        klog("    → Генерация upstream'ов для %d кастомных server блоков", t.blocks.size());
        for (const auto& b : t.blocks) {
            int64_t originPort = b.IsHTTPS ? resolveOutputPort(b.Port, inHTTPS, outHTTPS, 443)
                                           : resolveOutputPort(b.Port, inHTTP, outHTTP, 80);
            upstreams.write(upstreamName(b.IsHTTPS, id, b.Port, b.ServerName), originPort);
        }
    }

    writeDefaultServers(w, false, inHTTP, domains, claimed, res, t);
    writeDefaultServers(w, true, inHTTPS, domains, claimed, res, t);

    if (!t.blocks.empty()) {
        klog("    → Генерация %d кастомных server блоков для l7ResourceID %d", t.blocks.size(), id);
        for (const auto& b : t.blocks) {
            std::string aliasNote =
                b.Aliases.empty() ? std::string() : strf(" + %d alias(es)", b.Aliases.size());
            klog("      └─ Server блок: порт %d, server_name %s%s", b.Port, b.ServerName,
                 aliasNote);
            generateCustomServerBlock(w, t.locationText, res, b);
        }
    }
}

Status generateNginxResourceConfig(const std::string& path, const ResourceData& res,
                                   const BeforeWrite& before) {
    // The lines of the rendering are logged only once the file is in place: a file that cannot
    // be written logs nothing of its own, as when its open fails before anything is rendered.
    StringBufferWriter content;
    std::vector<std::string> lines = holdLog([&] { writeNginxResourceConfig(content, res); });
    // A file that already holds these bytes is left alone: an idle pass would otherwise write,
    // sync and rename every resource file of every container.
    Result<std::string> old = readFile(path);
    if (!old || *old != content.str()) {
        if (before) {
            if (Status st = before()) return st;
        }
        if (Status st = writeFileAtomic(path, content.str(), 0666)) return st;
    }
    for (const auto& line : lines) Logger::log(line);
    return std::nullopt;
}

}  // namespace kvar
