#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvar {

// One event of the engine about a container of this host's container vendor.
struct EngineEvent {
    std::string Container;
    std::string Action;  // die, stop, destroy, oom

    bool operator==(const EngineEvent&) const = default;
};

// The actions that may leave a container not serving.
bool isWatchedAction(std::string_view action);

// Whether the name is one this program gives containers: kvar_TITLE_NNN.
bool isKvarContainerName(std::string_view name);

// One line of `docker events --format '{{.Actor.Attributes.name}}\t{{.Action}}'`; none for a line
// of any other container, action or form.
std::optional<EngineEvent> parseEventLine(std::string_view line);

// One JSON object of the engine's event stream (GET /events); none for anything else.
std::optional<EngineEvent> parseEventJSON(std::string_view line);

}  // namespace kvar
