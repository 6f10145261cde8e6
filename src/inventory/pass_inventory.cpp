/*
 * Loads clients, then their settings rows, then the resource entries those rows need, and keeps
 * the results for lookups by key. The entry point that starts from instances finds the clients and
 * hands them to the one that starts from clients, which does the remaining steps. A failed query
 * does not stop the pass here: its error is stored in place of the rows and comes out of each
 * later lookup in that set.
 */
#include "inventory/pass_inventory.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/log.h"
#include "resources/selection.h"

namespace kvar {

namespace {

template <typename Row>
Result<std::vector<Row>> lookUp(const Result<ByKey<Row>>& set, const std::string& key) {
    // A failure of the whole set is the answer for every key, while a key that is absent gives an
    // empty list, not an error.
    if (!set) return std::unexpected(set.error());
    auto it = set->find(key);
    if (it == set->end()) return std::vector<Row>{};
    return it->second;
}

}  // namespace

PassInventory PassInventory::read(Database& db, std::string hostname,
                                  std::vector<std::string> instances) {
    auto clients = getClientInfoByInstances(db, instances);
    std::vector<ClientInfo> all;
    // Instances whose rows could not be read add no clients here; their error stays in the map for
    // clientsOf to return.
    if (clients)
        for (const auto& [instance, found] : *clients)
            if (found) all.insert(all.end(), found->begin(), found->end());
    PassInventory inv = readFor(db, std::move(hostname), std::move(instances), all);
    // readFor sets clients_ to an empty map, so the real result can only be stored after it
    // returns.
    inv.clients_ = std::move(clients);
    return inv;
}

PassInventory PassInventory::readFor(Database& db, std::string hostname,
                                     std::vector<std::string> instances,
                                     const std::vector<ClientInfo>& clients) {
    PassInventory inv;
    inv.hostname_ = std::move(hostname);
    inv.instances_ = std::move(instances);
    inv.clients_ = ByKey<ClientInfo>{};
    inv.settings_ = ByKey<AppsSettings>{};
    // The set drops repeated titles, so clients that share one do not put it in the query twice.
    std::set<std::string> titles;
    for (const ClientInfo& c : clients) titles.insert(c.ClientTitle);
    if (titles.empty()) return inv;
    inv.settings_ = getAppsSettingsByClientTitles(db, {titles.begin(), titles.end()});
    if (!inv.settings_) return inv;
    std::vector<AppsSettings> all;
    for (const auto& [title, rows] : *inv.settings_)
        if (rows) all.insert(all.end(), rows->begin(), rows->end());
    inv.entries_ = readResourceEntries(db, all);
    return inv;
}

Result<std::vector<ClientInfo>> PassInventory::clientsOf(const std::string& instance) const {
    return lookUp(clients_, instance);
}

Result<std::vector<AppsSettings>> PassInventory::settingsOf(const std::string& title) const {
    return lookUp(settings_, title);
}

bool clientServedHere(const std::vector<std::string>& hostInstances, const ClientInfo& client) {
    const std::string& title = client.ClientTitle;
    if (client.WAFInstance.empty()) {
        klog("ℹ Клиент %s не привязан к конкретному instance, обрабатываю", title);
        return true;
    }
    if (std::ranges::find(hostInstances, client.WAFInstance) == hostInstances.end()) return false;
    klog("✓ Клиент %s принадлежит instance '%s', обрабатываю", title, client.WAFInstance);
    return true;
}

}  // namespace kvar
