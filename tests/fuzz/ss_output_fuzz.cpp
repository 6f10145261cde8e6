// The reader of `ss -tuln` output on any text. Properties: only ports of the local ranges come
// back; reading line by line gives the same ports as reading the whole text; and one more
// listening line for a port of the ranges, appended after the text, adds exactly that port.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "ports/port_allocator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::set<int64_t> used = kvar::parseUsedPorts(text);
    FUZZ_CHECK(used == kvar::parseUsedPorts(text));
    for (int64_t p : used) FUZZ_CHECK(p >= kvar::kHTTPPortFirst && p <= kvar::kHTTPSPortLast);

    std::set<int64_t> byLine;
    for (std::string_view rest = text;;) {
        size_t nl = rest.find('\n');
        std::set<int64_t> line = kvar::parseUsedPorts(rest.substr(0, nl));
        byLine.insert(line.begin(), line.end());
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    FUZZ_CHECK(byLine == used);

    // A port of the ranges chosen by the input, on a line like the ones ss prints.
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    int64_t span = kvar::kHTTPSPortLast - kvar::kHTTPPortFirst + 1;
    int64_t port = kvar::kHTTPPortFirst + static_cast<int64_t>(h % static_cast<uint64_t>(span));
    std::string more(text);
    more +=
        "\ntcp   LISTEN 0      4096       127.0.0.1:" + std::to_string(port) + "       0.0.0.0:*\n";
    std::set<int64_t> want = used;
    want.insert(port);
    FUZZ_CHECK(kvar::parseUsedPorts(more) == want);
    return 0;
}
