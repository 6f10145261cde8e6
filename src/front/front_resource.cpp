/*
 * Writes one resource's part of a client's front configuration into a StringWriter.
 * writeAngieResourceConfig reads the settings once, splits the custom server text into tagged
 * blocks and the rest, and then emits upstreams, default servers and finally one custom server per
 * tagged block. The servers point at their upstreams by name only, so the name built for a
 * proxy_pass has to match the one built for the upstream. The public ports come from the settings,
 * while the local ports behind them come from the containers' port mappings. No function here
 * reports an error.
 */
#include "front/front_resource.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "core/format.h"
#include "core/log.h"
#include "front/front_custom_blocks.h"
#include "ports/port_lists.h"
#include "text/domains.h"
#include "text/proxy_shared.h"
#include "text/strings.h"

namespace kvar {

namespace {

// The public ports of one kind and the matching side of each container's map.
struct PortKind {
    // Picks the side of a container's map and goes into the upstream name. It does not mean TLS by
    // itself: that also needs angieTLSEnabled.
    bool https;
    std::string_view word;        // in the log lines
    std::string_view portColumn;  // in the fallback line
};

constexpr PortKind kHTTP{false, "HTTP", "custom_input_http_ports"};
constexpr PortKind kHTTPS{true, "HTTPS", "custom_input_https_ports"};

// The reference points into `m`, so it must not outlive that mapping.
const std::map<int64_t, int64_t>& sideOf(const PortMapping& m, const PortKind& kind) {
    return kind.https ? m.HTTPSPorts : m.HTTPPorts;
}

// "upstream NAME {", one line per container that publishes `port`, the closing directives.
// Each name is written once per resource: a repeated public port, or a custom block that takes
// the resource's own name on one of its public ports, gives a name again, and Angie refuses a
// file that defines an upstream twice (which would stop every later reload of the host). The
// first block of a name wins; a block's upstream would repeat the default one.
void writeUpstream(StringWriter& w, std::set<std::string>& written, const std::string& name,
                   const PortKind& kind, int64_t port, const std::vector<PortMapping>& maps,
                   const AppsSettings& s) {
    // The check comes before any output, so a repeated name leaves nothing behind, not even an
    // opening line.
    if (!written.insert(name).second) return;
    w.WriteString(strf("upstream %s {\n", name));
    // With port 443 and three containers mapping 443 to 20001, 443 to 20002 and nothing for 443,
    // two server lines come out, for 20001 and 20002; the third container is skipped. Equal
    // weights spread the requests evenly.
    for (const auto& m : maps) {
        const auto& side = sideOf(m, kind);
        auto it = side.find(port);
        if (it != side.end())
            w.WriteString(strf("    server 127.0.0.1:%d weight=50;\n", it->second));
    }
    writeCustomUpstreamOrDefault(w, s.UpstreamAngieCustom, s.SNI);
    w.WriteString("}\n\n");
}

// What every default server of one resource shares.
struct DefaultServerText {
    std::string serverText;    // the server custom text outside the tagged blocks, trimmed
    std::string locationText;  // LocationAngieCustom trimmed, empty when absent
    std::string directives;    // getCustomServerDirectives of ServerDirectivesAngieCustom
};

// Expects at least one domain, because Angie refuses a server_name without arguments;
// writeDefaultServers skips the port when none is left.
void writeDefaultServer(StringWriter& w, const PortKind& kind, int64_t port,
                        const std::vector<std::string>& domains, const DefaultServerText& text,
                        const ResourceData& res, const Config& cfg) {
    const AppsSettings& s = res.Settings;
    // With TLS switched off, an HTTPS port is still served, but as plain HTTP: port 443 gives
    // "listen 443;" and no certificate lines. The upstream keeps its HTTPS name and ports either
    // way.
    bool tls = kind.https && angieTLSEnabled(s);
    w.WriteString("server {\n");
    w.WriteString(tls ? strf("    listen %d ssl;\n", port) : strf("    listen %d;\n", port));
    w.WriteString(strf("    server_name %s;\n\n", join(domains, " ")));
    // The port is not part of the log file names, so all default servers of a resource, HTTP and
    // HTTPS, write to the same two files. The "waf" log format has to be defined in the host's
    // Angie configuration, or the file is refused.
    w.WriteString(strf("    access_log /var/log/angie/%d_%s_access.log waf;\n", res.L7ResourceID,
                       res.ServerName));
    w.WriteString(strf("    error_log /var/log/angie/%d_%s_error.log error;\n\n", res.L7ResourceID,
                       res.ServerName));
    if (tls) writeAngieSSLSettings(w, s.CustomAngieSSL);
    writeNetworkSettings(w, cfg);
    writeStandardServerSettings(w, text.directives);
    // Must get the same four values as the writeUpstream calls in writeAngieResourceConfig. With a
    // name that differs, Angie would treat the proxy_pass target as a host name to resolve and not
    // as the upstream group.
    std::string upstream = upstreamName(kind.https, res.L7ResourceID, port, res.ServerName);
    if (!text.locationText.empty()) {
        klog(
            "    └─ Добавление location_angie_custom (отдельный блок) для l7ResourceID %d (%s, "
            "порт %d)",
            res.L7ResourceID, kind.word, port);
        writeCustomLocationBlock(w, text.locationText, "http://" + upstream);
    }
    w.WriteString("    location / {\n");
    // This text goes inside "location /", before proxy_pass, and not at server level, so it can
    // hold only directives that Angie allows in a location.
    if (!text.serverText.empty()) {
        klog("    └─ Добавление server_angie_custom для l7ResourceID %d (%s location /)",
             res.L7ResourceID, kind.word);
        writeIndentedLines(w, text.serverText);
    }
    w.WriteString(strf("        proxy_pass http://%s;\n    }\n}\n\n", upstream));
}

void writeDefaultServers(StringWriter& w, const PortKind& kind, const std::vector<int64_t>& ports,
                         const std::vector<std::string>& domains, const ServerBlockDomains& claimed,
                         const DefaultServerText& text, const ResourceData& res,
                         const Config& cfg) {
    for (int64_t port : ports) {
        std::vector<std::string> kept = filterDomainsForPort(domains, port, claimed);
        // When custom blocks have claimed every domain on this port, the port gets no default
        // server. Its upstream has been written by then all the same.
        if (kept.empty()) {
            klog(
                "    → Angie %s порт %d: default server НЕ создан (нет доменов после исключения "
                "SERVER_BLOCK)",
                kind.word, port);
            continue;
        }
        if (!kind.https)
            klog("    → Angie HTTP порт %d: default server с %d доменами", port, kept.size());
        else if (angieTLSEnabled(res.Settings))
            klog("    → Angie HTTPS порт %d: default server с %d доменами (SSL включен)", port,
                 kept.size());
        else
            klog(
                "    → Angie HTTPS порт %d: default server с %d доменами (SSL отключен, plain "
                "HTTP)",
                port, kept.size());
        writeDefaultServer(w, kind, port, kept, text, res, cfg);
    }
}

void writeBlockUpstreams(StringWriter& w, std::set<std::string>& written,
                         const std::vector<CustomServerBlock>& blocks,
                         const std::vector<int64_t>& httpPorts,
                         const std::vector<int64_t>& httpsPorts,
                         const std::vector<PortMapping>& maps, const ResourceData& res) {
    klog("    → Генерация upstream'ов для %d кастомных SERVER_BLOCK (Angie) l7ResourceID %d",
         blocks.size(), res.L7ResourceID);
    for (const auto& b : blocks) {
        const PortKind& kind = b.IsHTTPS ? kHTTPS : kHTTP;
        const std::vector<int64_t>& ports = b.IsHTTPS ? httpsPorts : httpPorts;
        std::string name = upstreamName(b.IsHTTPS, res.L7ResourceID, b.Port, b.ServerName);
        // The port getters never give an empty list, so a first port is always there.
        int64_t lookup = b.Port;
        // The name keeps the block's own port while the local ports come from the fallback. A
        // block on 8443 with HTTPS ports 443 and 9443 gets an upstream named for 8443 whose server
        // lines are those of 443.
        if (std::find(ports.begin(), ports.end(), b.Port) == ports.end()) {
            lookup = ports.front();
            klog("      └─ SERVER_BLOCK порт %d не в %s, фоллбэк на %d", b.Port, kind.portColumn,
                 lookup);
        }
        writeUpstream(w, written, name, kind, lookup, maps, res.Settings);
        klog("      └─ Angie upstream для SERVER_BLOCK: %s", name);
    }
}

}  // namespace

// An unset flag counts as enabled; only an explicit false turns TLS off.
bool angieTLSEnabled(const AppsSettings& s) {
    return !s.SSLEnabled.has_value() || *s.SSLEnabled;
}

void writeAngieResourceConfig(StringWriter& w, const std::vector<PortMapping>& maps,
                              const Config& cfg, const ResourceData& res) {
    const AppsSettings& s = res.Settings;
    std::vector<std::string> names{res.ServerName};
    names.insert(names.end(), res.Aliases.begin(), res.Aliases.end());
    std::vector<std::string> domains = processDomainsWithWWW(names);

    DefaultServerText text;
    std::vector<CustomServerBlock> blocks;
    std::string serverCustom = trimmedOrEmpty(s.ServerAngieCustom);
    if (!serverCustom.empty()) {
        blocks = parseCustomServerBlocks(serverCustom, false);
        // Holds for text without tagged blocks, which goes into the default servers whole.
        text.serverText = serverCustom;
        if (!blocks.empty()) {
            klog("    → Найдено %d кастомных SERVER_BLOCK директив для Angie l7ResourceID %d",
                 blocks.size(), res.L7ResourceID);
            for (const auto& b : blocks)
                klog("    → SERVER_BLOCK для Angie порта %d: %s + %d alias(es)", b.Port,
                     b.ServerName, b.Aliases.size());
            // Without this, the tagged blocks would be pasted into "location /" of the default
            // servers as well as becoming servers of their own.
            text.serverText = stripServerBlocks(serverCustom);
        }
    }
    ServerBlockDomains claimed = collectServerBlockDomains(blocks);
    if (!claimed.allPorts.empty()) {
        std::vector<std::string> all(claimed.allPorts.begin(), claimed.allPorts.end());
        klog("    → Домены в SERVER_BLOCK для ЛЮБЫХ портов Angie: %v", all);
    }
    text.locationText = trimmedOrEmpty(s.LocationAngieCustom);
    text.directives = getCustomServerDirectives(s.ServerDirectivesAngieCustom);
    std::vector<int64_t> httpPorts = getInputHTTPPorts(s);
    std::vector<int64_t> httpsPorts = getInputHTTPSPorts(s);

    // Shared by the three upstream passes below and new for each call, so it catches repeats
    // within one resource only.
    std::set<std::string> written;
    for (int64_t port : httpsPorts)
        writeUpstream(w, written, upstreamName(true, res.L7ResourceID, port, res.ServerName),
                      kHTTPS, port, maps, s);
    for (int64_t port : httpPorts)
        writeUpstream(w, written, upstreamName(false, res.L7ResourceID, port, res.ServerName),
                      kHTTP, port, maps, s);
    // Runs after the default upstreams, so a name both would use is already taken. Nothing is
    // lost: for a listed port the block looks up that same port and would write the same server
    // lines.
    if (!blocks.empty()) writeBlockUpstreams(w, written, blocks, httpPorts, httpsPorts, maps, res);

    writeDefaultServers(w, kHTTP, httpPorts, domains, claimed, text, res, cfg);
    writeDefaultServers(w, kHTTPS, httpsPorts, domains, claimed, text, res, cfg);

    if (blocks.empty()) return;
    klog("    → Генерация %d кастомных server блоков для Angie l7ResourceID %d", blocks.size(),
         res.L7ResourceID);
    for (const auto& b : blocks) {
        std::string aliasNote =
            b.Aliases.empty() ? std::string() : strf(" + %d alias(es)", b.Aliases.size());
        klog("      └─ Angie Server блок: порт %d, server_name %s%s", b.Port, b.ServerName,
             aliasNote);
        generateAngieCustomServerBlock(w, text.locationText, cfg, res, b);
    }
}

// Angie replaces the client address only on connections from the listed networks. With
// real_ip_recursive on, it walks X-Forwarded-For from the right and takes the first address
// outside them: for "visitor, proxy" with the proxy listed, $remote_addr becomes the visitor. The
// X-Real-IP header set later carries that result.
void writeNetworkSettings(StringWriter& w, const Config& cfg) {
    w.WriteString("    # waf networks\n");
    for (const auto& net : cfg.WAFNetworks) w.WriteString(strf("    set_real_ip_from %s;\n", net));
    w.WriteString("    # antibot networks\n");
    for (const auto& net : cfg.AntibotNetworks)
        w.WriteString(strf("    set_real_ip_from %s;\n", net));
    w.WriteString("\n    real_ip_header X-Forwarded-For;\n    real_ip_recursive on;\n\n");
}

// Custom text replaces the whole default set, certificate and key included, so it has to bring its
// own. Text of nothing but whitespace counts as absent and gives the defaults.
void writeAngieSSLSettings(StringWriter& w, const std::optional<std::string>& customSSL) {
    std::string custom = trimmedOrEmpty(customSSL);
    if (!custom.empty()) {
        klog("    └─ Использование custom_angie_ssl (кастомные SSL настройки)");
        writeTrimmedLines(w, custom, "    ");
        w.WriteString("\n");
        return;
    }
    w.WriteString(
        "    ssl_certificate /etc/ssl/certs/zt.crt;\n"
        "    ssl_certificate_key /etc/ssl/private/zt.key;\n"
        "    ssl_protocols TLSv1.3 TLSv1.2;\n"
        "    ssl_prefer_server_ciphers on;\n"
        "\n");
}

void writeStandardServerSettings(StringWriter& w, std::string_view directives) {
    // $safe_host comes from the host's script module (main.sanitizeHost); the container turns
    // X-Original-Host back into its Host.
    w.WriteString(kStandardServerHead);
    // Angie inherits proxy_set_header lines from the server level only where a location sets none
    // itself. One such line in a custom location text drops all of these headers for that
    // location, Host and X-Real-IP among them. Date and Server are passed on explicitly because
    // Angie by default withholds the backend's values.
    w.WriteString(
        "    js_set $safe_host main.sanitizeHost;\n"
        "    proxy_set_header X-Real-IP $remote_addr;\n"
        "    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
        "    proxy_set_header Connection $proxy_connection;\n"
        "    proxy_set_header Upgrade $http_upgrade;\n"
        "    proxy_set_header Host $safe_host;\n"
        "    proxy_set_header X-Original-Host $host;\n"
        "    proxy_pass_header Date;\n"
        "    proxy_pass_header Server;\n");
    writeCustomOrDefaultDirectives(w, directives);
}

}  // namespace kvar
