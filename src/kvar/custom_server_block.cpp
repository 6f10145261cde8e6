/*
 * Writes one nginx server block for a custom port, ending in locations that proxy to the upstream
 * named from the block's own fields. Text reaches the writer in config order, so moving a call
 * moves its directives.
 */
#include "kvar/custom_server_block.h"

#include <string>

#include "core/format.h"
#include "core/log.h"
#include "kvar/resource_config.h"
#include "text/domains.h"
#include "text/proxy_shared.h"
#include "text/strings.h"

namespace kvar {

void generateCustomServerBlock(StringWriter& w, std::string_view locationText,
                               const ResourceData& res, const CustomServerBlock& block) {
    const int64_t id = res.L7ResourceID;
    const std::string upstream = upstreamName(block.IsHTTPS, id, block.Port, block.ServerName);
    const char* scheme = block.IsHTTPS ? "https" : "http";
    const std::string logName = sanitizeServerName(block.ServerName);

    std::string names = block.ServerName;
    // Appended in two steps: g++ 12 at -O3 warns (falsely) on `" " + std::string&&`.
    if (!block.Aliases.empty()) {
        names += ' ';
        names += join(block.Aliases, " ");
    }
    w.WriteString(strf("server {\n    listen %d;\n    server_name %s;\n\n", block.Port, names));
    w.WriteString(strf("    access_log /var/log/nginx/%d_%s_port%d_access.log waf;\n", id, logName,
                       block.Port));
    w.WriteString(strf("    error_log /var/log/nginx/%d_%s_port%d_error.log error;\n\n", id,
                       logName, block.Port));
    // Only peers in this range may set the client address. The recursive lookup skips header
    // entries inside the range, so the last one outside it becomes the client.
    w.WriteString(
        "    set_real_ip_from 172.16.0.0/12;\n"
        "    real_ip_header X-Forwarded-For;\n"
        "    real_ip_recursive on;\n\n");
    writeNginxStandardSettings(w,
                               getCustomServerDirectives(res.Settings.ServerDirectivesNginxCustom));

    // Decides where the location text goes: text with its own `location ` stands beside `location
    // /`, while bare directives such as `proxy_read_timeout 60s;` go inside it.
    const bool locationIsBlock =
        !locationText.empty() && locationText.find("location ") != std::string_view::npos;
    if (locationIsBlock) {
        klog("    └─ Добавление location_nginx_custom в SERVER_BLOCK порт %d: %s", block.Port,
             block.ServerName);
        writeCustomLocationBlock(w, locationText, strf("%s://%s", scheme, upstream));
    }
    w.WriteString("    location / {\n");
    // The body's own indentation is not kept: every line sits at the location's level.
    writeTrimmedLines(w, block.Content, "        ");
    // Bare directives follow the block's content and share its location with the proxy_pass below.
    if (!locationText.empty() && !locationIsBlock) writeIndentedLines(w, locationText);
    w.WriteString(strf("        proxy_pass %s://%s;\n    }\n}\n\n", scheme, upstream));
}

}  // namespace kvar
