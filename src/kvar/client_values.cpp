/*
 * Checks a client's container count and then the ports of its selected rows, going on after a
 * refusal so that one bad value does not hide those of later rows.
 */
#include "kvar/client_values.h"

#include "core/log.h"
#include "core/run_counters.h"
#include "inventory/tenant_values.h"
#include "resources/selection.h"

namespace kvar {

bool acceptKVARClientValues(const ClientInfo& client, const std::vector<AppsSettings>& rows) {
    bool accepted = true;
    if (Status st = checkContainersCount(client)) {
        klogFailure("⚠ %v", *st);
        accepted = false;
    }
    for (const AppsSettings& row : rows) {
        // Tested ahead of the ports, so bad ports in an unselected row cannot fail the client.
        if (!rowSelectedFor(row, "kvar")) continue;
        if (Status st = checkResourcePorts(client.ClientTitle, row)) {
            klogFailure("⚠ %v", *st);
            countResourceFailed("kvar");
            accepted = false;
        }
    }
    if (!accepted) klog("  └─ Клиент %s пропущен, его файлы не изменены", client.ClientTitle);
    return accepted;
}

}  // namespace kvar
