/*
 * Holds the TLS lines shared by ordinary and custom public servers, so both use the same
 * certificate and protocols.
 */
#include "sw/site_text.h"

#include <string>

#include "text/strings.h"

namespace kvar::sw {

void writeSWTLSLines(StringWriter& w) {
    w.WriteString(
        "    ssl_certificate ssl/cert.pem;\n"
        "    ssl_certificate_key ssl/key.pem;\n"
        "    ssl_protocols TLSv1.3 TLSv1.2;\n"
        "    ssl_prefer_server_ciphers on;\n"
        "\n");
}

}  // namespace kvar::sw
