#include "sw/site_text.h"

#include <string>

#include "text/strings.h"

namespace kvar::sw {

void writeTrimmedLines(StringWriter& w, std::string_view text, std::string_view indent) {
    while (true) {
        size_t nl = text.find('\n');
        std::string_view line = trimSpace(text.substr(0, nl));
        if (!line.empty()) {
            std::string out(indent);
            out += line;
            out += '\n';
            w.WriteString(out);
        }
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

void writeSWTLSLines(StringWriter& w) {
    w.WriteString(
        "    ssl_certificate ssl/cert.pem;\n"
        "    ssl_certificate_key ssl/key.pem;\n"
        "    ssl_protocols TLSv1.3 TLSv1.2;\n"
        "    ssl_prefer_server_ciphers on;\n"
        "\n");
}

}  // namespace kvar::sw
