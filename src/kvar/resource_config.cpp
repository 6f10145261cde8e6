#include "kvar/resource_config.h"

namespace kvar {

// Not built yet: the container resource file arrives with the container vendor's writers.
Status generateNginxResourceConfig(const std::string&, const ResourceData&) {
    return Error("генерация конфига ресурса контейнера: не реализовано");
}

}  // namespace kvar
