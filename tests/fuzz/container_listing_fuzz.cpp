// The readers of the engine's container list, `docker ps -a` lines and the socket's JSON body, on
// any text. Properties: a reading is repeatable; every JSON listing, written back as the engine
// would send it, reads back equal; and one more line of `docker ps`, appended after the text,
// adds exactly its container and changes no other.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "containers/container_listing.h"
#include "fuzz_check.h"

namespace {

using kvar::ContainerListing;

// The listing as the engine's socket would list it: one object per name.
std::string asEngineBody(const ContainerListing& listing) {
    nlohmann::json body = nlohmann::json::array();
    for (const auto& [name, status] : listing)
        body.push_back({{"Names", {"/" + name}}, {"State", status.running ? "running" : "exited"}});
    return body.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvar::fuzz::quietLog();
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto fromJSON = kvar::parseEngineListing(text);
    FUZZ_CHECK(fromJSON.has_value() == kvar::parseEngineListing(text).has_value());
    if (fromJSON) {
        for (const auto& [name, status] : *fromJSON) FUZZ_CHECK(status.exists);
        auto again = kvar::parseEngineListing(asEngineBody(*fromJSON));
        FUZZ_CHECK(again.has_value() && *again == *fromJSON);
    }

    auto fromPs = kvar::parseDockerPsListing(text);
    auto psAgain = kvar::parseDockerPsListing(text);
    FUZZ_CHECK(fromPs.has_value() == psAgain.has_value());
    if (!fromPs) return 0;
    FUZZ_CHECK(*fromPs == *psAgain);
    for (const auto& [name, status] : *fromPs) {
        FUZZ_CHECK(!name.empty() && status.exists);
        FUZZ_CHECK(name.find_first_of(",\t\n") == std::string::npos);
    }
    // A container name chosen by the input, on a line like the ones docker prints.
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    std::string name = "kvar_fuzz_" + std::to_string(h % 1000);
    std::string more(text);
    more += "\n" + name + "\trunning\n";
    auto withMore = kvar::parseDockerPsListing(more);
    FUZZ_CHECK(withMore.has_value());
    ContainerListing want = *fromPs;
    want[name] = {true, true};
    FUZZ_CHECK(*withMore == want);
    return 0;
}
