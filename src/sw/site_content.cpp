/*
 * Builds the nginx text of one resource's site file by appending to a writer in a single pass.
 * writeSWConfigContent prepares the shared inputs (names, custom texts, port lists) and then
 * writes the upstreams, the public servers, the two internal servers and the custom blocks. A
 * public server puts a loopback port into $BACKEND and includes static/waf.conf; the internal
 * server on that port proxies to the first upstream of its family. The two halves meet only
 * through port numbers and upstream names, so both must be derived the same way wherever they are
 * written.
 */
#include "sw/site_content.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "core/clock.h"
#include "core/format.h"
#include "core/log.h"
#include "ports/port_lists.h"
#include "sw/site_custom_blocks.h"
#include "sw/site_text.h"
#include "text/domains.h"
#include "text/proxy_shared.h"
#include "text/strings.h"

namespace kvar {

namespace {

// The case of the mode does not matter, so "Backup" counts too; any other value, the empty one
// included, makes the origin a primary.
bool isBackup(const OriginItem& o) {
    return lowerASCII(o.Mode) == "backup";
}

// Local time without a zone, such as "2024-01-02 03:04:05": 19 characters and the terminator,
// which fit the buffer. localtime_r fills the caller's own struct, so no static state is shared
// between threads.
std::string localTimeNow() {
    std::time_t t = std::chrono::system_clock::to_time_t(clock().now());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// "secure12" when the family has one port, "secure12_443" for each port when it has several.
std::string swUpstreamName(std::string_view family, int64_t id, const std::vector<int64_t>& ports,
                           int64_t port) {
    // The size of the list decides the form, so a declaration and the proxy_pass that refers to it
    // must pass the same list. Adding a second port also renames the first upstream: "secure12"
    // becomes "secure12_443".
    if (ports.size() == 1) return strf("%s%d", family, id);
    return strf("%s%d_%d", family, id, port);
}

// One family of upstreams (TLS or plain), one upstream per origin port; only the first one takes
// the operator's upstream text.
void writeUpstreamFamily(StringWriter& w, std::string_view family,
                         const std::vector<int64_t>& ports, const ResourceData& res) {
    // Each upstream repeats all origins with its own port. The port is the only part that tells
    // the names of a family apart, so the list must not repeat one. An empty list writes nothing.
    for (size_t i = 0; i < ports.size(); ++i) {
        w.WriteString(
            strf("upstream %s {\n", swUpstreamName(family, res.L7ResourceID, ports, ports[i])));
        writeSWUpstreamServers(w, res.Origins, ports[i], res.Settings);
        // Index 0 is also the upstream the internal server proxies to, so the operator's text
        // lands where the traffic goes.
        if (i == 0)
            writeSWCustomUpstreamOrDefault(w, res.Settings);
        else
            writeSWDefaultUpstreamSettings(w, res.Settings);
        w.WriteString("}\n\n");
    }
}

// What differs between the plain and the TLS public server; the rest of the block is shared. The
// views point at string literals, so they stay valid for the whole run.
struct PublicServerKind {
    std::string_view comment;
    bool tls;
    int64_t backendPort;
    std::string_view portWord;  // in the log lines
};

constexpr PublicServerKind kPublicHTTP{"# Proxying HTTP requests to SolidWall WAF", false,
                                       kSWInternalHTTPPort, "HTTP"};
constexpr PublicServerKind kPublicHTTPS{"# Proxying HTTPS requests to SolidWall WAF", true,
                                        kSWInternalHTTPSPort, "HTTPS"};

// The custom texts come in already trimmed, and an empty one is left out. Inside `location /` the
// order is server text, location directives, then the WAF include.
void writePublicServer(StringWriter& w, const PublicServerKind& kind, int64_t port,
                       std::string_view domains, std::string_view serverCustom,
                       std::string_view locationCustom, bool locationIsBlock, const Config& cfg,
                       const ResourceData& res) {
    w.WriteString(strf("%s\nserver {\n    include static/server.conf;\n", kind.comment));
    w.WriteString(kind.tls ? strf("    listen %d ssl;\n", port) : strf("    listen %d;\n", port));
    w.WriteString(strf("    server_name %s;\n\n", domains));
    if (kind.tls) sw::writeSWTLSLines(w);
    writeSWRealIPConfig(w, cfg);
    writeSWStandardSettings(w, res.Settings);
    // The scheme is http for both kinds, because TLS from the client ends here and the internal
    // servers listen without ssl. Port 9000 only means that the next leg, to the origin, uses TLS.
    // Standing at server level, the variable is set before nginx picks a location, so a custom
    // location block sees it too.
    w.WriteString(strf("    set $BACKEND http://127.0.0.1:%d;\n", kind.backendPort));
    if (locationIsBlock) {
        klog("    └─ Добавление location_nginx_custom (отдельный блок) для %s порт %d",
             kind.portWord, port);
        writeIndentedLines(w, locationCustom);
        w.WriteString("\n");
    }
    w.WriteString("    location / {\n");
    if (!serverCustom.empty()) {
        klog("    └─ Добавление server_nginx_custom в location / (%s порт %d)", kind.portWord,
             port);
        writeIndentedLines(w, serverCustom);
    }
    if (!locationCustom.empty() && !locationIsBlock) {
        klog("    └─ Добавление location_nginx_custom (директивы) в location / (%s порт %d)",
             kind.portWord, port);
        writeIndentedLines(w, locationCustom);
    }
    w.WriteString("        include static/waf.conf;\n    }\n}\n\n");
}

// `tls` concerns only the leg to the origin; the listener itself is plain in both cases. All site
// files share the same two loopback ports, so nginx tells their internal servers apart by
// server_name.
void writeInternalServer(StringWriter& w, bool tls, std::string_view domains,
                         std::string_view upstream, const ResourceData& res) {
    w.WriteString(tls ? "# Proxying HTTPS requests to origin\n"
                      : "# Proxying HTTP requests to origin\n");
    w.WriteString("server {\n");
    w.WriteString(
        strf("    listen 127.0.0.1:%d;\n", tls ? kSWInternalHTTPSPort : kSWInternalHTTPPort));
    w.WriteString(strf("    server_name %s;\n\n", domains));
    // The origin gets the client's host name in its TLS handshake.
    if (tls) w.WriteString("    proxy_ssl_server_name on;\n    proxy_ssl_name $host;\n\n");
    // Only the public servers on this host forward to these, so only loopback is trusted.
    w.WriteString(
        "    set_real_ip_from 127.0.0.1;\n"
        "    real_ip_header X-Forwarded-For;\n"
        "    real_ip_recursive on;\n"
        "\n");
    writeSWStandardSettings(w, res.Settings);
    // nginx passes proxy_set_header lines down to a location only while that location has none of
    // its own. This line and those of the standard settings stand at server level and add up; one
    // such line inside `location /` below would drop them all.
    w.WriteString("    proxy_set_header CDN-Loop \"WAF\";\n\n");
    w.WriteString(
        strf("    error_log %s/%d_error.log error;\n\n", "/var/log/solidwall", res.L7ResourceID));
    w.WriteString("    location / {\n");
    // No URI follows the upstream name, so nginx forwards the request URI unchanged.
    w.WriteString(strf("        proxy_pass %s://%s;\n", tls ? "https" : "http", upstream));
    w.WriteString("    }\n}\n\n");
}

}  // namespace

void writeSWUpstreamServers(StringWriter& w, const std::vector<OriginItem>& origins, int64_t port,
                            const AppsSettings& settings) {
    // Marking every origin backup would leave the upstream without a primary server.
    bool hasPrimary = std::any_of(origins.begin(), origins.end(),
                                  [](const OriginItem& o) { return !isBackup(o); });
    int64_t maxFails = getMaxFails(settings);
    int64_t failTimeout = getFailTimeout(settings);
    // With weight 3, max fails 2, timeout 10 and another origin as primary, a backup origin ends
    // in " weight=3  max_fails=2 fail_timeout=10s backup;". A weight below 1 is left out and nginx
    // uses its default of 1.
    for (const auto& o : origins) {
        std::string line = strf("    server %s:%d", o.IP, port);
        if (o.Weight >= 1) line += strf(" weight=%d", o.Weight);
        line += strf("  max_fails=%d fail_timeout=%ds", maxFails, failTimeout);
        if (hasPrimary && isBackup(o)) line += " backup";
        line += ";\n";
        w.WriteString(line);
    }
}

// The operator's text replaces the keepalive lines instead of adding to them, so it must bring its
// own keepalive if connections are to be reused.
void writeSWCustomUpstreamOrDefault(StringWriter& w, const AppsSettings& settings) {
    std::string custom = trimmedOrEmpty(settings.UpstreamNginxCustom);
    if (custom.empty()) {
        writeSWDefaultUpstreamSettings(w, settings);
        return;
    }
    klog("    └─ Использование upstream_nginx_custom");
    writeTrimmedLines(w, custom, "    ");
}

void writeSWDefaultUpstreamSettings(StringWriter& w, const AppsSettings& settings) {
    // An unset value counts as not 1 and keeps the keepalive lines. A reused TLS connection stays
    // with the name sent in its handshake, while proxy_ssl_name follows $host for each request.
    if (settings.SNI && *settings.SNI == 1) {
        klog("    └─ Keepalive отключен (sni = 1)");
        return;
    }
    w.WriteString("    keepalive 60;\n    keepalive_timeout 70s;\n");
}

void writeSWPublicHTTPServer(StringWriter& w, int64_t port, std::string_view domains,
                             std::string_view serverCustom, std::string_view locationCustom,
                             bool locationIsBlock, const Config& cfg, const ResourceData& res) {
    writePublicServer(w, kPublicHTTP, port, domains, serverCustom, locationCustom, locationIsBlock,
                      cfg, res);
}

void writeSWPublicHTTPSServer(StringWriter& w, int64_t port, std::string_view domains,
                              std::string_view serverCustom, std::string_view locationCustom,
                              bool locationIsBlock, const Config& cfg, const ResourceData& res) {
    writePublicServer(w, kPublicHTTPS, port, domains, serverCustom, locationCustom, locationIsBlock,
                      cfg, res);
}

void writeSWInternalHTTPServer(StringWriter& w, std::string_view domains, std::string_view upstream,
                               const ResourceData& res) {
    writeInternalServer(w, false, domains, upstream, res);
}

void writeSWInternalHTTPSServer(StringWriter& w, std::string_view domains,
                                std::string_view upstream, const ResourceData& res) {
    writeInternalServer(w, true, domains, upstream, res);
}

void writeSWRealIPConfig(StringWriter& w, const Config& cfg) {
    w.WriteString("    # antibot networks\n");
    // With the recursive search nginx reads X-Forwarded-For from the right, skips the networks
    // listed here and takes the first other address as the client. With no networks the header is
    // ignored and the peer address stays.
    for (const auto& net : cfg.AntibotNetworks)
        w.WriteString(strf("    set_real_ip_from %s;\n", net));
    w.WriteString("    real_ip_header X-Forwarded-For;\n    real_ip_recursive on;\n\n");
}

// nginx refuses most simple directives given twice in one block, so the defaults are split into
// groups: the operator's text takes the place of kSizes and kTuning, while kBase, kProxy and
// kHeaders are written in both cases. Moving a directive between groups changes what the operator
// can set.
void writeSWStandardSettings(StringWriter& w, const AppsSettings& settings) {
    constexpr std::string_view kBase =
        "    server_tokens off;\n"
        "    sendfile on;\n"
        "    gzip on;\n";
    constexpr std::string_view kSizes =
        "    client_max_body_size 1g;\n"
        "    large_client_header_buffers 4 128k;\n";
    constexpr std::string_view kProxy =
        "    proxy_next_upstream error timeout invalid_header http_500 http_502 http_503 "
        "http_504;\n"
        "    proxy_http_version 1.1;\n";
    // nginx checks the buffer sizes against each other: the busy size must be at least the larger
    // of 16k and one 32k buffer, and at most all buffers less one, (4 - 1) * 32k = 96k. The 32k
    // here is the lowest value that passes.
    constexpr std::string_view kTuning =
        "    proxy_connect_timeout 3s;\n"
        "    proxy_busy_buffers_size 32k;\n"
        "    proxy_buffers 4 32k;\n"
        "    proxy_buffer_size 16k;\n"
        "    proxy_read_timeout 60s;\n"
        "    proxy_send_timeout 60s;\n"
        "    send_timeout 60s;\n"
        "    keepalive_timeout 75s;\n"
        "    keepalive_requests 1000;\n"
        "    resolver_timeout 30s;\n";
    // Upgrade needs the HTTP/1.1 set in kProxy. nginx hides the Date and Server headers of a
    // proxied answer by default; the last two lines let them through.
    constexpr std::string_view kHeaders =
        "    #proxy_set_header X-Real-IP $remote_addr;\n"
        "    #proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
        "    proxy_set_header Connection \"upgrade\";\n"
        "    proxy_set_header Upgrade $http_upgrade;\n"
        "    proxy_set_header Host $host;\n"
        "    proxy_pass_header Date;\n"
        "    proxy_pass_header Server;\n";

    std::string custom = getCustomServerDirectives(settings.ServerDirectivesNginxCustom);
    if (custom.empty()) {
        w.WriteString(strf("%s%s\n%s%s\n%s\n", kBase, kSizes, kProxy, kTuning, kHeaders));
        return;
    }
    // One operator line is enough to drop both groups whole. What the text does not set falls back
    // to nginx's built-in value, for example a 1m body limit instead of 1g.
    klog("    └─ Использование server_directives_nginx_custom (замена дефолтных настроек)");
    w.WriteString(strf("%s\n%s\n%s\n", kBase, kProxy, kHeaders));
    w.WriteString("    # Custom server directives (override defaults)\n");
    writeTrimmedLines(w, custom, "    ");
    w.WriteString("\n");
}

Status writeSWConfigContent(StringWriter& out, const Config& cfg, const ResourceData& res) {
    // The writers below do not check their writes; this wrapper remembers the first error, and the
    // return at the end hands it on.
    FirstErrorWriter w(out);
    const AppsSettings& s = res.Settings;

    std::vector<std::string> names{res.ServerName};
    names.insert(names.end(), res.Aliases.begin(), res.Aliases.end());
    std::string domains = join(processDomainsWithWWW(names), " ");

    std::vector<CustomServerBlock> blocks;
    std::string serverCustom = trimmedOrEmpty(s.ServerNginxCustom);
    if (!serverCustom.empty()) {
        blocks = parseCustomServerBlocks(serverCustom, false);
        if (!blocks.empty()) {
            klog("  → Найдено %d кастомных SERVER_BLOCK директив для SW", blocks.size());
            // Parsing has to come first, since this removes the text the blocks are read from.
            // What remains goes into `location /` of the ordinary public servers only.
            serverCustom = stripServerBlocks(serverCustom);
        }
    }
    std::string locationCustom = trimmedOrEmpty(s.LocationNginxCustom);
    bool locationIsBlock = false;
    if (!locationCustom.empty()) {
        // A plain text search: "location /api {" makes the text a block, "proxy_read_timeout 5s;"
        // leaves it as directives. generateSWCustomServerBlock repeats this test, so the two must
        // change together.
        locationIsBlock = locationCustom.find("location ") != std::string::npos;
        klog("  → Обнаружен location_nginx_custom (полный блок: %v)", locationIsBlock);
    }

    // sameSiteContent skips the line by its "# Generated:" label. With another label the time
    // would make every run look like a change and cause a reload.
    w.WriteString(
        strf("# SolidWall WAF configuration\n# Client: %s, Resource ID: %d\n# Generated: %s\n\n",
             res.ServerName, res.L7ResourceID, localTimeNow()));

    // Both lists must hold at least one port, because their first elements name the upstreams of
    // the internal servers. They are kept in variables so that declaration and use see the same
    // list.
    std::vector<int64_t> httpsOut = getOutputHTTPSPorts(s);
    std::vector<int64_t> httpOut = getOutputHTTPPorts(s);
    writeUpstreamFamily(w, "secure", httpsOut, res);
    writeUpstreamFamily(w, "unsecure", httpOut, res);

    for (int64_t port : getInputHTTPPorts(s))
        writeSWPublicHTTPServer(w, port, domains, serverCustom, locationCustom, locationIsBlock,
                                cfg, res);
    for (int64_t port : getInputHTTPSPorts(s))
        writeSWPublicHTTPSServer(w, port, domains, serverCustom, locationCustom, locationIsBlock,
                                 cfg, res);

    // Only the first upstream of each family is proxied to; the others stay declared.
    writeSWInternalHTTPServer(
        w, domains, swUpstreamName("unsecure", res.L7ResourceID, httpOut, httpOut[0]), res);
    writeSWInternalHTTPSServer(
        w, domains, swUpstreamName("secure", res.L7ResourceID, httpsOut, httpsOut[0]), res);

    // These come last and reuse the internal servers above through $BACKEND, which is why both of
    // those are written whatever the input ports are.
    if (!blocks.empty()) {
        klog("  → Генерация %d кастомных SERVER_BLOCK для SW", blocks.size());
        for (const auto& block : blocks)
            generateSWCustomServerBlock(w, locationCustom, cfg, res, block);
    }
    return w.error();
}

}  // namespace kvar
