#include "kvar/client.h"

#include "core/log.h"

namespace kvar {

// Not built yet: the client is counted by the driver and skipped here.
bool processKVARClient(Database&, const std::string&, const std::string&,
                       const std::vector<AppsSettings>&, PortAllocator&, const Config&,
                       const ClientInfo& client) {
    klog("ℹ Обработка клиента вендора kvar %s: ещё не реализовано, шаг пропущен",
         client.ClientTitle);
    return false;
}

}  // namespace kvar
