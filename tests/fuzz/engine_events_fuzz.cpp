// The readers of the engine's event stream, `docker events` lines and the socket's JSON objects,
// on any text. Properties: whatever they accept names a container of ours and an action the
// watcher follows; an accepted event written back in the other form reads back equal.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "watch/engine_event_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvar::fuzz::quietLog();
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto checkEvent = [](const kvar::EngineEvent& e) {
        FUZZ_CHECK(kvar::isKvarContainerName(e.Container));
        FUZZ_CHECK(kvar::isWatchedAction(e.Action));
        nlohmann::json j = {{"Type", "container"},
                            {"Action", e.Action},
                            {"Actor", {{"ID", "x"}, {"Attributes", {{"name", e.Container}}}}}};
        auto fromJSON = kvar::parseEventJSON(j.dump());
        FUZZ_CHECK(fromJSON && *fromJSON == e);
        auto fromLine = kvar::parseEventLine(e.Container + "\t" + e.Action);
        FUZZ_CHECK(fromLine && *fromLine == e);
    };
    if (auto e = kvar::parseEventLine(text)) checkEvent(*e);
    if (auto e = kvar::parseEventJSON(text)) checkEvent(*e);
    return 0;
}
