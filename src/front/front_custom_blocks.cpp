/*
 * Appends the text of one server block to `w`: listen and TLS lines, names, logs, shared settings,
 * an optional custom location, then the catch-all location. The order of the calls is the order of
 * the directives in the file. The upstream is only named here, not defined.
 */
#include "front/front_custom_blocks.h"

#include <string>

#include "core/format.h"
#include "core/log.h"
#include "front/front_resource.h"
#include "text/domains.h"
#include "text/proxy_shared.h"

namespace kvar {

void generateAngieCustomServerBlock(StringWriter& w, std::string_view locationText,
                                    const Config& cfg, const ResourceData& res,
                                    const CustomServerBlock& block) {
    std::string upstream =
        upstreamName(block.IsHTTPS, res.L7ResourceID, block.Port, block.ServerName);
    // TLS can be off for an HTTPS block, which then listens in plain on the same port; the
    // upstream name above follows IsHTTPS alone and stays the same.
    bool tls = block.IsHTTPS && angieTLSEnabled(res.Settings);

    w.WriteString("server {\n");
    if (tls) {
        // Unlike a default server, the TLS lines stand right after the listen line here.
        w.WriteString(strf("    listen %d ssl;\n", block.Port));
        writeAngieSSLSettings(w, res.Settings.CustomAngieSSL);
    } else {
        w.WriteString(strf("    listen %d;\n", block.Port));
    }
    std::string names = block.ServerName;
    for (const auto& alias : block.Aliases) names += " " + alias;
    w.WriteString(strf("    server_name %s;\n\n", names));
    // Only the log file names use the sanitised form; server_name and the upstream take the name
    // as it is. The port keeps the logs of one name on two ports apart.
    std::string logName = sanitizeServerName(block.ServerName);
    w.WriteString(strf("    access_log /var/log/angie/%d_%s_port%d_access.log waf;\n",
                       res.L7ResourceID, logName, block.Port));
    w.WriteString(strf("    error_log /var/log/angie/%d_%s_port%d_error.log error;\n\n",
                       res.L7ResourceID, logName, block.Port));
    writeNetworkSettings(w, cfg);
    writeStandardServerSettings(
        w, getCustomServerDirectives(res.Settings.ServerDirectivesAngieCustom));
    if (!locationText.empty()) {
        klog("    └─ Добавление location_angie_custom в SERVER_BLOCK порт %d: %s", block.Port,
             block.ServerName);
        writeCustomLocationBlock(w, locationText, "http://" + upstream);
    }
    w.WriteString("    location / {\n");
    // The block's own lines share this location with the proxy_pass written after them.
    writeTrimmedLines(w, block.Content, "        ");
    w.WriteString(strf("        proxy_pass http://%s;\n    }\n}\n\n", upstream));
}

}  // namespace kvar
