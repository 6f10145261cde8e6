/*
 * Tells which container a compose file starts and which local ports it publishes, from two
 * separate sources. noteComposeService and composeService share a map in memory keyed by path,
 * while hostComposeService scans the file's text and neither reads nor fills that map.
 */
#include "containers/compose_services.h"

#include <charconv>
#include <map>
#include <string_view>
#include <utility>

#include "core/fs_overlay.h"
#include "text/strings.h"

namespace kvar {

namespace {

std::map<std::string, ComposeService>& services() {
    static std::map<std::string, ComposeService> s;
    return s;
}

}  // namespace

void noteComposeService(const std::string& composeFile, ComposeService service) {
    // A second note for the same path replaces the first.
    services()[composeFile] = std::move(service);
}

std::optional<ComposeService> composeService(const std::string& composeFile) {
    auto it = services().find(composeFile);
    if (it == services().end()) return std::nullopt;
    return it->second;
}

// The writer puts "    container_name: NAME" and "      - 127.0.0.1:LOCAL:PORT/tcp" lines in it.
std::optional<ComposeService> hostComposeService(const std::string& composeFile) {
    Result<std::string> text = readHostFile(composeFile);
    if (!text) return std::nullopt;
    constexpr std::string_view kName = "container_name:";
    constexpr std::string_view kPort = "- 127.0.0.1:";
    ComposeService s;
    for (std::string_view rest = *text; !rest.empty();) {
        size_t end = rest.find('\n');
        std::string_view line = trimSpace(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with(kName)) {
            s.container = std::string(trimSpace(line.substr(kName.size())));
        } else if (line.starts_with(kPort)) {
            std::string_view digits = line.substr(kPort.size());
            digits = digits.substr(0, digits.find(':'));
            int64_t port = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
            // The digits must be used up entirely, so text such as "18000x" adds no port instead
            // of a wrong one.
            if (ec == std::errc() && ptr == digits.data() + digits.size())
                s.localPorts.push_back(port);
        }
    }
    // Ports alone are not enough: without a container name nobody could be said to hold them.
    if (s.container.empty()) return std::nullopt;
    return s;
}

}  // namespace kvar
