/*
 * Keeps a client's local ports the same from run to run by storing each container's maps from
 * custom to local port as JSON and reusing them while they still fit. On reading,
 * resolvePortsForClient goes through the containers in turn and loadContainerPorts parses each
 * file and compares it with the current resources; one refusal sends the whole client to the
 * allocator. A fresh plan is not written by that path: the next run finds it only after
 * saveContainerPorts has been called for each container. The rendered text also decides whether a
 * write is needed, so the same data must give the same bytes.
 */
#include "ports/saved_ports.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/fs.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "ports/port_lists.h"
#include "resources/json_decode.h"

namespace kvar {

namespace {

constexpr std::string_view kPortsFile = ".ports.json";

// Appends one map as a member of a resource's object, with the indentation fixed for that depth.
// `last` leaves out the comma after the map, which JSON does not allow behind an object's final
// member.
void renderPortMap(std::string& out, std::string_view key, const std::map<int64_t, int64_t>& ports,
                   bool last) {
    out += strf("      %q: ", key);
    if (ports.empty()) {
        out += last ? "{}\n" : "{},\n";
        return;
    }
    // Keys are texts in the file, so they sort as texts: "443" before "80".
    std::vector<std::pair<std::string, int64_t>> byText;
    // Map keys are unique and so are their decimal texts, so the sort below is settled by the text
    // alone and the local port never breaks a tie.
    for (const auto& [custom, local] : ports) byText.emplace_back(std::to_string(custom), local);
    std::sort(byText.begin(), byText.end());
    out += "{\n";
    for (size_t i = 0; i < byText.size(); ++i) {
        out += strf("        %q: %d", byText[i].first, byText[i].second);
        out += i + 1 < byText.size() ? ",\n" : "\n";
    }
    out += last ? "      }\n" : "      },\n";
}

// A decimal integer as the whole text: optional sign, then digits, fitting 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    // A digit must follow the sign. Without this test "+-5" would lose its plus below and then be
    // read as -5; a lone "-" stops here too.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    int64_t v = 0;
    // std::from_chars accepts a minus but not a plus, so "+80" is passed on as "80". The text is
    // known to be non-empty by now, which front() needs.
    std::string_view body = s.front() == '+' ? s.substr(1) : s;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    // The end pointer catches trailing text, as in "80a", and the error code catches a number that
    // does not fit 64 bits.
    if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
    return v;
}

// Replaces whatever `out` held; null counts as an empty map. As with every Status here, nullopt
// means success. Different texts of one number, such as "80" and "+80", land on the same key, and
// the one visited later wins.
Status decodePortMap(const Json& v, const std::string& path, std::map<int64_t, int64_t>& out) {
    out.clear();
    if (v.is_null()) return std::nullopt;
    if (!v.is_object()) return Error(typeMismatch(v, path, "map[int]int"));
    for (auto it = v.begin(); it != v.end(); ++it) {
        std::optional<int64_t> key = parseDecimal(it.key());
        if (!key)
            return Error(
                strf("json: cannot unmarshal number %q into %s key of type int", it.key(), path));
        const Json& val = it.value();
        // Unlike a null map, a null local port is an error, as is a fraction such as 80.5. The
        // path in the message gets the key added, so it points at the entry.
        if (!val.is_number_integer())
            return Error(typeMismatch(val, path + "[" + it.key() + "]", "int"));
        int64_t local = 0;
        if (Status st = decodeInt64(val, path, local)) return st;
        out[*key] = local;
    }
    return std::nullopt;
}

// Decodes one element of "resources" for decodeArray. The handlers write straight into `r`, so a
// field whose key is absent keeps the value it came with.
Status decodeResource(const Json& v, const std::string& path, SavedResourcePorts& r) {
    return decodeObject(
        v, path,
        {{"l7resourceid",
          [&](const Json& x, const std::string& p) { return decodeInt64(x, p, r.L7ResourceID); }},
         {"http_ports",
          [&](const Json& x, const std::string& p) { return decodePortMap(x, p, r.HTTPPorts); }},
         {"https_ports",
          [&](const Json& x, const std::string& p) { return decodePortMap(x, p, r.HTTPSPorts); }}});
}

// Lists the custom ports of a saved map in ascending order, for the log lines that show the old
// ports beside the new ones.
std::vector<int64_t> keysOf(const std::map<int64_t, int64_t>& m) {
    std::vector<int64_t> keys;
    for (const auto& kv : m) keys.push_back(kv.first);
    return keys;
}

}  // namespace

// The number is padded to at least three digits: client "acme" and container 7 give
// "/home/install/kvar/acme/acme-kvar-agent007". Pass the result through hostPath before opening
// anything in it, as resolvePortsForClient does.
std::string containerDirectory(std::string_view clientTitle, int64_t containerNum) {
    return strf("/home/install/kvar/%s/%s-kvar-agent%03d", clientTitle, clientTitle, containerNum);
}

std::string renderSavedPorts(const SavedContainerPorts& saved) {
    std::string out = "{\n";
    out += strf("  \"container_num\": %d,\n", saved.ContainerNum);
    // An empty list is written as "[]" on one line, so the brackets and the comma handling of the
    // loop below are needed only for a list with entries.
    if (saved.Resources.empty()) {
        out += "  \"resources\": []\n}";
        return out;
    }
    out += "  \"resources\": [\n";
    for (size_t i = 0; i < saved.Resources.size(); ++i) {
        const SavedResourcePorts& r = saved.Resources[i];
        out += "    {\n";
        out += strf("      \"l7resourceid\": %d,\n", r.L7ResourceID);
        renderPortMap(out, "http_ports", r.HTTPPorts, false);
        renderPortMap(out, "https_ports", r.HTTPSPorts, true);
        out += i + 1 < saved.Resources.size() ? "    },\n" : "    }\n";
    }
    out += "  ]\n}";
    return out;
}

Result<SavedContainerPorts> parseSavedPorts(std::string_view text) {
    Result<Json> doc = parseJSON(text);
    if (!doc) return std::unexpected(doc.error());
    SavedContainerPorts saved;
    // The handlers fill `saved` while the object is walked, so after an error it may be half
    // filled; it is returned only when the whole text was accepted.
    Status st = decodeObject(*doc, "",
                             {{"container_num",
                               [&](const Json& x, const std::string& p) {
                                   return decodeInt64(x, p, saved.ContainerNum);
                               }},
                              {"resources", [&](const Json& x, const std::string& p) {
                                   return decodeArray(x, p, saved.Resources, decodeResource);
                               }}});
    if (st) return std::unexpected(*st);
    return saved;
}

Status saveContainerPorts(const std::string& containerDir, int64_t containerNum,
                          const std::vector<ResourceData>& resources,
                          const std::vector<PortMapping>& mappings) {
    SavedContainerPorts saved;
    saved.ContainerNum = containerNum;
    // Resources and mappings are paired by position and the shorter list ends the loop. With 3
    // resources and 2 mappings, 2 entries are stored, and loadContainerPorts then refuses the file
    // because the counts differ.
    for (size_t i = 0; i < resources.size() && i < mappings.size(); ++i)
        saved.Resources.push_back(
            {resources[i].L7ResourceID, mappings[i].HTTPPorts, mappings[i].HTTPSPorts});
    // Rendering by hand cannot fail, so "ошибка сериализации портов" never arises here.
    std::string text = renderSavedPorts(saved);
    // Whole or not at all: a map cut short by a full disk or a killed process would read as no
    // map, and the next pass would give the client new ports and recreate every container. The
    // file is not bind-mounted, so a renamed-over file is fine. The same map is left as it stands:
    // an idle pass writes and syncs nothing.
    const std::string path = containerDir + "/" + std::string(kPortsFile);
    // An old file that cannot be read, for instance because none exists yet, is no error here: it
    // just leads to the write.
    if (Result<std::string> old = readFile(path); old && *old == text) return std::nullopt;
    if (Status st = writeFileAtomic(path, text, 0644))
        return Error::wrap("ошибка записи файла портов: %w", *st);
    return std::nullopt;
}

bool portsMatch(const std::map<int64_t, int64_t>& saved, const std::vector<int64_t>& ports) {
    // Comparing sizes as well as members makes the two sets equal. The list 443, 80, 80 has 2
    // distinct ports and fits saved keys 80 and 443; a third saved key would fail on size although
    // every listed port is found.
    std::set<int64_t> distinct(ports.begin(), ports.end());
    if (saved.size() != distinct.size()) return false;
    return std::all_of(distinct.begin(), distinct.end(),
                       [&](int64_t p) { return saved.count(p) != 0; });
}

std::optional<std::vector<PortMapping>> loadContainerPorts(
    const std::string& containerDir, const std::vector<ResourceData>& resources) {
    std::string path = containerDir + "/" + std::string(kPortsFile);
    Result<std::string> text = readFile(path);
    // No warning here, since a container without a saved file is an ordinary case;
    // resolvePortsForClient logs a line for any refusal.
    if (!text) return std::nullopt;
    Result<SavedContainerPorts> saved = parseSavedPorts(*text);
    if (!saved) {
        klog("  ⚠ Ошибка парсинга %s: %v", path, saved.error());
        return std::nullopt;
    }
    const std::vector<SavedResourcePorts>& got = saved->Resources;
    // The counts must agree before the loops below, which index both lists with the same `i`.
    if (got.size() != resources.size()) {
        klog("  ⚠ Количество ресурсов изменилось (было %d, стало %d), перевыделяем порты",
             got.size(), resources.size());
        return std::nullopt;
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].L7ResourceID != resources[i].L7ResourceID) {
            klog(
                "  ⚠ Порядок ресурсов изменился (позиция %d: было %d, стало %d), перевыделяем "
                "порты",
                i, got[i].L7ResourceID, resources[i].L7ResourceID);
            return std::nullopt;
        }
    }
    std::vector<PortMapping> out;
    for (size_t i = 0; i < got.size(); ++i) {
        int64_t id = resources[i].L7ResourceID;
        // The comparison uses the list with its default filled in, so a resource without custom
        // HTTP ports needs a saved map whose one key is 80. Setting port 80 explicitly later
        // therefore changes nothing.
        std::vector<int64_t> http = getInputHTTPPorts(resources[i].Settings);
        if (!portsMatch(got[i].HTTPPorts, http)) {
            klog("  ⚠ Кастомные HTTP порты изменились для ресурса %d, перевыделяем порты", id);
            klog("    Было: %v, Стало: %v", keysOf(got[i].HTTPPorts), http);
            return std::nullopt;
        }
        std::vector<int64_t> https = getInputHTTPSPorts(resources[i].Settings);
        if (!portsMatch(got[i].HTTPSPorts, https)) {
            klog("  ⚠ Кастомные HTTPS порты изменились для ресурса %d, перевыделяем порты", id);
            klog("    Было: %v, Стало: %v", keysOf(got[i].HTTPSPorts), https);
            return std::nullopt;
        }
        // Mappings are collected as resources pass, but a later mismatch returns nullopt and drops
        // them, so the caller never gets part of a container.
        out.push_back({got[i].HTTPPorts, got[i].HTTPSPorts});
    }
    return out;
}

Result<PortPlan> resolvePortsForClient(const std::vector<ResourceData>& resources,
                                       PortAllocator& allocator, const ClientInfo& client) {
    const int64_t count = client.ContainersCount;
    klog("Чтение сохранённых портов для %s", client.ClientTitle);
    PortPlan plan;
    bool allRead = true;
    // Containers are numbered from 1 while the vectors in the plan start at 0, hence the n - 1
    // below. The first refusal ends the loop, as one unusable file already forces a new allocation
    // for all.
    for (int64_t n = 1; n <= count; ++n) {
        std::optional<std::vector<PortMapping>> loaded =
            loadContainerPorts(hostPath(containerDirectory(client.ClientTitle, n)), resources);
        if (!loaded) {
            klog("  → Файл портов для контейнера %d не найден или невалиден", n);
            allRead = false;
            break;
        }
        // The slots are made once, after the first file has loaded: each resource id gets one
        // empty mapping per container. Later rounds only fill them, so container 2 of 3 writes
        // index 1.
        if (n == 1) {
            for (const ResourceData& r : resources)
                plan[r.L7ResourceID] = std::vector<PortMapping>(static_cast<size_t>(count));
        }
        for (size_t j = 0; j < loaded->size() && j < resources.size(); ++j)
            plan[resources[j].L7ResourceID][static_cast<size_t>(n - 1)] = (*loaded)[j];
    }
    // A plan left half filled by the break is discarded through `allRead`. The second test covers
    // a client with no resources or no containers: nothing was refused, yet the plan is empty, and
    // the allocator decides the result.
    if (allRead && !plan.empty()) {
        klog("  → Используются сохранённые порты из .ports.json файлов (%d контейнеров)", count);
        return plan;
    }
    klog("  → Выделение новых портов для %d ресурсов × %d контейнеров", resources.size(), count);
    return allocator.allocatePortsForResources(resources, count);
}

}  // namespace kvar
