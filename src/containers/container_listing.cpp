/*
 * Turns the engine's answers, either docker ps text or the JSON of its HTTP API, into two maps:
 * container status by name, and container name by published host port. Both status parsers feed
 * add, so text and JSON follow the same rule for what counts as running. The JSON parsers and
 * parseDockerPsListing reject the whole answer on malformed input, while parseDockerPsPorts skips
 * entries it cannot read. The functions keep no state between calls.
 */
#include "containers/container_listing.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "text/strings.h"

namespace kvar {

namespace {

// Plain `docker ps` lists every container the engine counts as running: paused and restarting
// ones too.
bool countsAsRunning(std::string_view state) {
    return state == "running" || state == "paused" || state == "restarting";
}

void add(ContainerListing& out, std::string_view name, std::string_view state) {
    // A new name starts as not existing and not running. If a name comes up twice, one running
    // state is enough and a later stopped one does not clear it.
    ContainerStatus& s = out[std::string(name)];
    s.exists = true;
    s.running = s.running || countsAsRunning(state);
}

}  // namespace

Result<ContainerListing> parseDockerPsListing(std::string_view text) {
    ContainerListing out;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t eol = rest.find('\n');
        // The trim also takes a trailing tab, so a line with a name but an empty state has no tab
        // left and ends in the error below.
        std::string_view line = trimSpace(rest.substr(0, eol));
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (line.empty()) continue;
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            return std::unexpected(Error(strf("неожиданная строка docker ps: %q", line)));
        std::string_view names = line.substr(0, tab), state = line.substr(tab + 1);
        for (size_t from = 0; from <= names.size();) {
            // Without a further comma the end of the names is used. For "a,b" the loop adds a,
            // moves to 2, adds b, moves to 4 and stops; empty pieces are passed over.
            size_t comma = std::min(names.find(',', from), names.size());
            if (comma > from) add(out, names.substr(from, comma - from), state);
            from = comma + 1;
        }
    }
    return out;
}

Result<ContainerListing> parseEngineListing(std::string_view body) {
    const Error notTheList("ответ не является списком контейнеров");
    // With exceptions turned off, broken JSON yields a discarded value, which is not an array and
    // so fails the next check.
    nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    if (!reply.is_array()) return std::unexpected(notTheList);
    ContainerListing out;
    for (const nlohmann::json& c : reply) {
        // One malformed entry fails the whole list, because a partial one would make an existing
        // container look absent.
        if (!c.is_object()) return std::unexpected(notTheList);
        auto names = c.find("Names");
        auto state = c.find("State");
        if (names == c.end() || !names->is_array() || state == c.end() || !state->is_string())
            return std::unexpected(notTheList);
        for (const nlohmann::json& n : *names) {
            if (!n.is_string()) return std::unexpected(notTheList);
            const std::string& name = n.get_ref<const std::string&>();
            // The slash is removed so that the keys equal the names docker ps prints:
            // "/kvar_acme_001" is stored as "kvar_acme_001". A name without it is passed over.
            if (name.starts_with('/'))
                add(out, std::string_view(name).substr(1), state->get_ref<const std::string&>());
        }
    }
    return out;
}

PublishedPorts parseDockerPsPorts(std::string_view text) {
    PublishedPorts out;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t eol = rest.find('\n');
        std::string_view line = trimSpace(rest.substr(0, eol));
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (line.empty()) continue;
        // A container without ports ends in the tab, which the trim took.
        size_t tab = std::min(line.find('\t'), line.size());
        std::string_view names = line.substr(0, tab);
        std::string_view ports = tab < line.size() ? line.substr(tab + 1) : std::string_view();
        std::string_view first = names.substr(0, std::min(names.find(','), names.size()));
        // Each entry is HOST-IP:HOST-PORT->PORT/PROTO (or a range of them), or PORT/PROTO alone.
        for (size_t from = 0; from < ports.size();) {
            size_t comma = std::min(ports.find(',', from), ports.size());
            std::string_view entry = trimSpace(ports.substr(from, comma - from));
            // The position moves on before the checks below, since their continue would otherwise
            // read the same entry forever.
            from = comma + 1;
            size_t arrow = entry.find("->");
            if (arrow == std::string_view::npos) continue;
            std::string_view host = entry.substr(0, arrow);
            // The last colon is the one before the port, as an IPv6 host has colons of its own:
            // "[::]:18000" gives "18000".
            size_t colon = host.rfind(':');
            if (colon == std::string_view::npos) continue;
            std::string_view number = host.substr(colon + 1);
            int64_t port = 0;
            auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), port);
            // The first container seen for a port stays, so the IPv4 and IPv6 entries of one
            // published port make a single record.
            if (ec == std::errc() && port > 0) out.try_emplace(port, std::string(first));
        }
    }
    return out;
}

Result<PublishedPorts> parseEnginePorts(std::string_view body) {
    const Error notTheList("ответ не является списком контейнеров");
    nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    if (!reply.is_array()) return std::unexpected(notTheList);
    PublishedPorts out;
    for (const nlohmann::json& c : reply) {
        if (!c.is_object()) return std::unexpected(notTheList);
        auto names = c.find("Names");
        auto ports = c.find("Ports");
        // Only the first name is used, so it must be present and be a string, even for a container
        // that publishes nothing.
        if (names == c.end() || !names->is_array() || names->empty() || !names->front().is_string())
            return std::unexpected(notTheList);
        std::string name = names->front().get<std::string>();
        if (name.starts_with('/')) name.erase(0, 1);
        // A missing or null port list means no published ports; a value of another type is an
        // error.
        if (ports == c.end() || ports->is_null()) continue;
        if (!ports->is_array()) return std::unexpected(notTheList);
        for (const nlohmann::json& p : *ports) {
            if (!p.is_object()) return std::unexpected(notTheList);
            auto pub = p.find("PublicPort");
            // An entry without a PublicPort is a port open only inside the container and is left
            // out without an error.
            if (pub != p.end() && pub->is_number_integer() && pub->get<int64_t>() > 0)
                out.try_emplace(pub->get<int64_t>(), name);
        }
    }
    return out;
}

}  // namespace kvar
