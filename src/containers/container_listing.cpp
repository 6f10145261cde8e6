#include "containers/container_listing.h"

#include <algorithm>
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
        std::string_view line = trimSpace(rest.substr(0, eol));
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (line.empty()) continue;
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            return std::unexpected(Error(strf("неожиданная строка docker ps: %q", line)));
        std::string_view names = line.substr(0, tab), state = line.substr(tab + 1);
        for (size_t from = 0; from <= names.size();) {
            size_t comma = std::min(names.find(',', from), names.size());
            if (comma > from) add(out, names.substr(from, comma - from), state);
            from = comma + 1;
        }
    }
    return out;
}

Result<ContainerListing> parseEngineListing(std::string_view body) {
    const Error notTheList("ответ не является списком контейнеров");
    nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    if (!reply.is_array()) return std::unexpected(notTheList);
    ContainerListing out;
    for (const nlohmann::json& c : reply) {
        if (!c.is_object()) return std::unexpected(notTheList);
        auto names = c.find("Names");
        auto state = c.find("State");
        if (names == c.end() || !names->is_array() || state == c.end() || !state->is_string())
            return std::unexpected(notTheList);
        for (const nlohmann::json& n : *names) {
            if (!n.is_string()) return std::unexpected(notTheList);
            const std::string& name = n.get_ref<const std::string&>();
            if (name.starts_with('/'))
                add(out, std::string_view(name).substr(1), state->get_ref<const std::string&>());
        }
    }
    return out;
}

}  // namespace kvar
