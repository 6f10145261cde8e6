/*
 * Turns one parsed operator block into a public server built from the same pieces as the ordinary
 * ones: TLS lines, real IP, standard settings, $BACKEND and the WAF include. It declares no
 * upstream or internal server, so it depends on those that writeSWConfigContent writes to the same
 * file.
 */
#include "sw/site_custom_blocks.h"

#include <string>

#include "core/format.h"
#include "core/log.h"
#include "sw/site_content.h"
#include "sw/site_text.h"
#include "text/proxy_shared.h"

namespace kvar {

void generateSWCustomServerBlock(StringWriter& w, std::string_view locationCustom,
                                 const Config& cfg, const ResourceData& res,
                                 const CustomServerBlock& block) {
    std::string aliasNote =
        block.Aliases.empty() ? std::string() : strf(" + %d alias(es)", block.Aliases.size());
    klog("    └─ SW SERVER_BLOCK: порт %d, server_name %s%s", block.Port, block.ServerName,
         aliasNote);

    w.WriteString("# Custom SERVER_BLOCK for SW\nserver {\n    include static/server.conf;\n");
    if (block.IsHTTPS) {
        w.WriteString(strf("    listen %d ssl;\n", block.Port));
        sw::writeSWTLSLines(w);
    } else {
        w.WriteString(strf("    listen %d;\n", block.Port));
    }
    // A block for a.tld with the alias b.tld gives "a.tld b.tld".
    std::string names = block.ServerName;
    for (const auto& alias : block.Aliases) names += " " + alias;
    w.WriteString(strf("    server_name %s;\n\n", names));

    writeSWRealIPConfig(w, cfg);
    writeSWStandardSettings(w, res.Settings);
    w.WriteString(strf("    set $BACKEND http://127.0.0.1:%d;\n",
                       block.IsHTTPS ? kSWInternalHTTPSPort : kSWInternalHTTPPort));

    // The same test as in writeSWConfigContent, so a text is placed alike in ordinary and custom
    // servers.
    bool locationIsBlock = locationCustom.find("location ") != std::string_view::npos;
    if (!locationCustom.empty() && locationIsBlock) {
        klog("      └─ Добавление location_nginx_custom в SERVER_BLOCK");
        writeIndentedLines(w, locationCustom);
        w.WriteString("\n");
    }
    w.WriteString("    location / {\n");
    // The WAF include must stay after the operator's lines and inside `location /`, as in the
    // ordinary public servers.
    writeTrimmedLines(w, block.Content, "        ");
    if (!locationCustom.empty() && !locationIsBlock) writeIndentedLines(w, locationCustom);
    w.WriteString("        include static/waf.conf;\n    }\n}\n\n");
}

}  // namespace kvar
