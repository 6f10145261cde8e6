/*
 * Turns one line of the engine's event output, tab-separated text or JSON, into an EngineEvent, or
 * into nothing. Both parsers extract a name and an action and pass them through the same two
 * checks, so the two forms accept the same containers and actions. No state is kept between calls,
 * and malformed input gives nullopt.
 */
#include "watch/engine_event_lines.h"

#include <array>
#include <nlohmann/json.hpp>

namespace kvar {

namespace {

constexpr std::array<std::string_view, 4> kActions = {"die", "stop", "destroy", "oom"};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool isWatchedAction(std::string_view action) {
    for (std::string_view a : kActions)
        if (a == action) return true;
    return false;
}

bool isKvarContainerName(std::string_view name) {
    constexpr std::string_view kPrefix = "kvar_";
    if (!name.starts_with(kPrefix)) return false;
    size_t us = name.rfind('_');
    // The last underscore ends the title, which may hold underscores itself: "kvar_a_b_012" gives
    // title "a_b" and number "012". The prefix is 5 long, so a position below 6 leaves no title,
    // as in "kvar_001", where it is 4.
    if (us == std::string_view::npos || us < kPrefix.size() + 1) return false;
    std::string_view number = name.substr(us + 1);
    std::string_view title = name.substr(kPrefix.size(), us - kPrefix.size());
    if (number.size() < 3) return false;
    for (char c : number)
        if (!isDigit(c)) return false;
    auto titleChar = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '_' ||
               c == '.' || c == '-';
    };
    if (title.empty() || title.front() == '_' || title.front() == '.' || title.front() == '-')
        return false;
    for (char c : title)
        if (!titleChar(c)) return false;
    return true;
}

std::optional<EngineEvent> parseEventLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, tab);
    // Only the first tab splits, so a further one stays in the action and makes it match nothing.
    std::string_view action = line.substr(tab + 1);
    if (!isKvarContainerName(name) || !isWatchedAction(action)) return std::nullopt;
    return EngineEvent{std::string(name), std::string(action)};
}

std::optional<EngineEvent> parseEventJSON(std::string_view line) {
    // With exceptions off, a syntax error gives a discarded value, which the next line turns away.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    // A missing key and a value of another type both read as empty text, which none of the checks
    // below accept.
    auto text = [](const nlohmann::json& o, const char* key) -> std::string {
        auto it = o.find(key);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (text(j, "Type") != "container") return std::nullopt;
    std::string action = text(j, "Action");
    auto actor = j.find("Actor");
    if (actor == j.end() || !actor->is_object()) return std::nullopt;
    auto attrs = actor->find("Attributes");
    if (attrs == actor->end() || !attrs->is_object()) return std::nullopt;
    std::string name = text(*attrs, "name");
    if (!isKvarContainerName(name) || !isWatchedAction(action)) return std::nullopt;
    return EngineEvent{name, action};
}

}  // namespace kvar
