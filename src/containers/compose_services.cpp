#include "containers/compose_services.h"

#include <map>
#include <utility>

namespace kvar {

namespace {

std::map<std::string, ComposeService>& services() {
    static std::map<std::string, ComposeService> s;
    return s;
}

}  // namespace

void noteComposeService(const std::string& composeFile, ComposeService service) {
    services()[composeFile] = std::move(service);
}

std::optional<ComposeService> composeService(const std::string& composeFile) {
    auto it = services().find(composeFile);
    if (it == services().end()) return std::nullopt;
    return it->second;
}

}  // namespace kvar
