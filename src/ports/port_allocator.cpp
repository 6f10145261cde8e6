/*
 * Picks free local ports for containers and reads from `ss` output which ports are taken or who
 * holds them. Both allocation methods start from the port door's used set, add the ports this
 * allocator has already handed out, and let takePorts walk each range with its own cursor. Every
 * port taken goes into the call's own set and into allocatedPorts_, which is what keeps later
 * calls from repeating it. The parsers skip lines they cannot read, while a failed `ss` run or an
 * exhausted range comes back as an error.
 */
#include "ports/port_allocator.h"

#include <charconv>

#include "core/exec.h"
#include "core/log.h"
#include "ports/port_door.h"
#include "ports/port_lists.h"

namespace kvar {

namespace {

// Runs of blanks count as one separator, so the padded columns of `ss` give no empty fields and
// can be addressed by index. The views point into `line` and live only as long as its text.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
    };
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !blank(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// The decimal integer at the start of `s` (optional sign, then digits); 0 when there is none
// or it does not fit, which keeps it outside both ranges.
int64_t leadingInt(std::string_view s) {
    bool neg = false;
    // The sign is taken off by hand because std::from_chars does not accept a leading "+".
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + n, v);
    // A port written as "*" has no digits and gives 0; digits too long for int64_t set `ec` and
    // give 0 as well.
    if (n == 0 || ec != std::errc()) return 0;
    return neg ? -v : v;
}

// One comparison covers both ranges only because they touch: HTTP ends at 20999 and HTTPS starts
// at 21000. A gap between them would need two checks.
bool inRanges(int64_t port) {
    return port >= kHTTPPortFirst && port <= kHTTPSPortLast;
}

// Hands out the next free port of one range for every custom port of `custom`.
Status takePorts(const std::vector<int64_t>& custom, int64_t& cursor, int64_t first, int64_t last,
                 std::string_view kind, std::set<int64_t>& used, std::set<int64_t>& allocated,
                 std::map<int64_t, int64_t>& out) {
    for (int64_t port : custom) {
        // With the cursor at 18000 and 18000 and 18001 in use, p stops at 18002 and the cursor
        // moves to 18003.
        int64_t p = cursor;
        while (used.count(p) != 0) ++p;
        // The search itself has no upper bound, so this check is what keeps an HTTP port from
        // being taken out of the HTTPS range that follows.
        if (p > last)
            return Error(strf("не хватает свободных %s портов (диапазон %d-%d исчерпан)", kind,
                              first, last));
        out[port] = p;
        // `used` belongs to the current call, `allocated` outlives it; both need the port, or a
        // later call could hand it out before anything listens on it.
        used.insert(p);
        allocated.insert(p);
        cursor = p + 1;
    }
    return std::nullopt;
}

}  // namespace

std::set<int64_t> parseUsedPorts(std::string_view ssOutput) {
    std::set<int64_t> used;
    while (!ssOutput.empty()) {
        size_t nl = ssOutput.find('\n');
        std::string_view line = ssOutput.substr(0, nl);
        ssOutput = nl == std::string_view::npos ? std::string_view() : ssOutput.substr(nl + 1);
        std::vector<std::string_view> f = fields(line);
        // The header passes this count but is dropped below, since its fifth field is "Local",
        // without a colon.
        if (f.size() < 5) continue;
        std::string_view local = f[4];
        // The last colon is the one before the port; an IPv6 address such as "[::]:18000" has
        // others.
        size_t colon = local.rfind(':');
        if (colon == std::string_view::npos) continue;
        int64_t port = leadingInt(local.substr(colon + 1));
        if (inRanges(port)) used.insert(port);
    }
    return used;
}

std::map<int64_t, std::string> parsePortHolders(std::string_view ssOutput) {
    std::map<int64_t, std::string> holders;
    while (!ssOutput.empty()) {
        size_t nl = ssOutput.find('\n');
        std::string_view line = ssOutput.substr(0, nl);
        ssOutput = nl == std::string_view::npos ? std::string_view() : ssOutput.substr(nl + 1);
        // State, Recv-Q, Send-Q, local address, peer address, process.
        std::vector<std::string_view> f = fields(line);
        if (f.size() < 5) continue;
        // With -l and -t alone `ss` prints no Netid column, so the local address is one field
        // earlier than in parseUsedPorts.
        std::string_view local = f[3];
        size_t colon = local.rfind(':');
        if (colon == std::string_view::npos) continue;
        int64_t port = leadingInt(local.substr(colon + 1));
        if (!inRanges(port)) continue;
        std::string name;
        if (f.size() > 5) {
            std::string_view process = f[5];
            // In users:(("docker-proxy",pid=..)) the mark ((" is at 6, the name starts at 9 and
            // its closing quote is at 21, which leaves 12 characters.
            size_t open = process.find("((\"");
            size_t close = open == std::string_view::npos ? open : process.find('"', open + 3);
            if (close != std::string_view::npos) name = process.substr(open + 3, close - open - 3);
        }
        // The first line for a port wins, for example when IPv4 and IPv6 listeners share it.
        holders.try_emplace(port, std::move(name));
    }
    return holders;
}

Result<std::map<int64_t, std::string>> getPortHolders() {
    CommandResult r = runCommand(Command{"ss", {"-ltnp"}, "", false});
    if (r.error) return std::unexpected(Error::wrap("ошибка выполнения ss: %w", *r.error));
    return parsePortHolders(r.output);
}

Result<std::set<int64_t>> getUsedPorts() {
    CommandResult r = runCommand(Command{"ss", {"-tuln"}, "", false});
    if (r.error) return std::unexpected(Error::wrap("ошибка выполнения ss: %w", *r.error));
    return parseUsedPorts(r.output);
}

Result<std::vector<PortMapping>> PortAllocator::allocateContainerPorts(
    const std::vector<ResourceData>& resources, const std::set<int64_t>& avoid) {
    Result<std::set<int64_t>> inUse = portDoor().usedPorts();
    if (!inUse)
        return std::unexpected(Error::wrap("ошибка получения занятых портов: %w", inUse.error()));
    std::set<int64_t> used = std::move(*inUse);
    used.insert(allocatedPorts_.begin(), allocatedPorts_.end());
    // `avoid` joins only this call's set; those ports are not recorded as handed out.
    used.insert(avoid.begin(), avoid.end());
    int64_t httpCursor = kHTTPPortFirst;
    int64_t httpsCursor = kHTTPSPortFirst;
    std::vector<PortMapping> out;
    for (const ResourceData& res : resources) {
        PortMapping m;
        if (Status st = takePorts(getInputHTTPPorts(res.Settings), httpCursor, kHTTPPortFirst,
                                  kHTTPPortLast, "HTTP", used, allocatedPorts_, m.HTTPPorts))
            return std::unexpected(*st);
        if (Status st = takePorts(getInputHTTPSPorts(res.Settings), httpsCursor, kHTTPSPortFirst,
                                  kHTTPSPortLast, "HTTPS", used, allocatedPorts_, m.HTTPSPorts))
            return std::unexpected(*st);
        out.push_back(std::move(m));
    }
    return out;
}

Result<PortPlan> PortAllocator::allocatePortsForResources(
    const std::vector<ResourceData>& resources, int64_t containersCount) {
    Result<std::set<int64_t>> inUse = portDoor().usedPorts();
    if (!inUse)
        return std::unexpected(Error::wrap("ошибка получения занятых портов: %w", inUse.error()));
    std::set<int64_t> used = std::move(*inUse);
    used.insert(allocatedPorts_.begin(), allocatedPorts_.end());

    // The cursors live outside the loops, so resources and containers continue one rising sequence
    // instead of searching from the start of the range again.
    int64_t httpCursor = kHTTPPortFirst;
    int64_t httpsCursor = kHTTPSPortFirst;
    PortPlan plan;
    for (const ResourceData& res : resources) {
        std::vector<int64_t> httpList = getInputHTTPPorts(res.Settings);
        std::vector<int64_t> httpsList = getInputHTTPSPorts(res.Settings);
        std::vector<PortMapping> perContainer;
        // Container n lands at index n - 1; a count of zero leaves the resource with an empty
        // list.
        for (int64_t n = 1; n <= containersCount; ++n) {
            PortMapping m;
            if (Status st = takePorts(httpList, httpCursor, kHTTPPortFirst, kHTTPPortLast, "HTTP",
                                      used, allocatedPorts_, m.HTTPPorts))
                return std::unexpected(*st);
            if (Status st = takePorts(httpsList, httpsCursor, kHTTPSPortFirst, kHTTPSPortLast,
                                      "HTTPS", used, allocatedPorts_, m.HTTPSPorts))
                return std::unexpected(*st);
            perContainer.push_back(std::move(m));
        }
        plan[res.L7ResourceID] = std::move(perContainer);
        // Two HTTP ports and one HTTPS port over three containers are logged as 6 and 3.
        int64_t httpN = static_cast<int64_t>(httpList.size());
        int64_t httpsN = static_cast<int64_t>(httpsList.size());
        klog(
            "  → Ресурс %d: выделено %d HTTP портов и %d HTTPS портов (%d контейнеров × %d+%d "
            "портов)",
            res.L7ResourceID, httpN * containersCount, containersCount * httpsN, containersCount,
            httpN, httpsN);
    }
    return plan;
}

}  // namespace kvar
