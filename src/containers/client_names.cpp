/*
 * Builds the names and host paths of a client's agent containers from the client title and the
 * agent number, and checks the client data that goes into them. The path functions build on one
 * another: configDirectory is the root for nginx.conf, mime.types and conf.d, and
 * resourceConfigPath adds a file name to that last directory. They insert the title as it is, so
 * validateKVARClient has to accept the client before they are called. Nothing here touches the
 * disk or keeps state.
 */
#include "containers/client_names.h"

#include "core/format.h"
#include "ports/saved_ports.h"

namespace kvar {

std::string containerDirName(std::string_view client, int64_t n) {
    // The number is padded to at least three digits and never cut: 7 gives 007 and 1000 stays
    // 1000.
    return strf("%s-kvar-agent%03d", client, n);
}

std::string agentName(int64_t n) {
    return strf("kvar-agent%03d", n);
}

std::string clientDirectory(std::string_view client) {
    return "/home/install/kvar/" + std::string(client);
}

std::string composePath(std::string_view client, int64_t n) {
    return containerDirectory(client, n) + "/docker-compose.yml";
}

std::string configDirectory(std::string_view client, int64_t n) {
    return "/home/install/conf/kvar-nginx/" + std::string(client) + "/" + agentName(n);
}

std::string mainConfigPath(std::string_view client, int64_t n) {
    return configDirectory(client, n) + "/nginx.conf";
}

std::string mimeTypesPath(std::string_view client, int64_t n) {
    return configDirectory(client, n) + "/mime.types";
}

std::string resourceDirectory(std::string_view client, int64_t n) {
    return configDirectory(client, n) + "/conf.d";
}

std::string resourceConfigPath(std::string_view client, int64_t n, int64_t l7ResourceID) {
    // For acme, agent 1 and resource 101 this gives
    // /home/install/conf/kvar-nginx/acme/kvar-agent001/conf.d/acme_101.conf.
    return resourceDirectory(client, n) + strf("/%s_%d.conf", client, l7ResourceID);
}

std::string logDirectory(std::string_view client, int64_t n) {
    return "/var/log/kvar_nginx/" + std::string(client) + "/" + agentName(n);
}

std::string dockerContainerName(std::string_view client, int64_t n) {
    return strf("kvar_%s_%03d", client, n);
}

std::string composeServiceName(std::string_view client, int64_t n) {
    return strf("kvar-%s-agent%03d", client, n);
}

namespace {

bool alnum(char c) {
    // Explicit ASCII ranges keep the answer independent of the locale and refuse the bytes of
    // non-Latin letters.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool isValidClientTitle(std::string_view title) {
    if (title.empty() || !alnum(title.front())) return false;
    for (char c : title)
        if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

bool isSafeConnectionString(std::string_view value) {
    for (size_t i = 0; i < value.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // Past the end the next byte counts as 0, which matches neither sequence below, so a value
        // that ends in a lone C2 is not refused by them.
        unsigned char next = i + 1 < value.size() ? static_cast<unsigned char>(value[i + 1]) : 0;
        // U+0080..U+009F (C1 controls, NEL among them) are C2 80..C2 9F in UTF-8.
        if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return false;
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (c == 0xe2 && next == 0x80 && i + 2 < value.size()) {
            unsigned char third = static_cast<unsigned char>(value[i + 2]);
            if (third == 0xa8 || third == 0xa9) return false;
        }
    }
    return true;
}

Status validateKVARClient(const ClientInfo& client) {
    if (!isValidClientTitle(client.ClientTitle))
        return Error(
            strf("Клиент %q пропущен: недопустимое название клиента (допустимы латинские "
                 "буквы, цифры, '_', '.' и '-', первый символ — буква или цифра)",
                 client.ClientTitle));
    // A client without a connection string passes; only a present one is checked.
    if (client.KVARConfig && !isSafeConnectionString(*client.KVARConfig))
        return Error(
            strf("Клиент %q пропущен: KVAR Config содержит перевод строки или "
                 "управляющий символ (значение скрыто для безопасности)",
                 client.ClientTitle));
    return std::nullopt;
}

}  // namespace kvar
