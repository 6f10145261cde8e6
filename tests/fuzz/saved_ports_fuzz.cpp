// A container's ".ports.json" on any text. Properties: what parses, rendered again, parses to
// the same record, and rendering that record again gives the same bytes (the file is stable
// from run to run, so an unchanged plan never rewrites it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "ports/saved_ports.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kvar::fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto got = kvar::parseSavedPorts(text);
    if (!got) return 0;
    std::string rendered = kvar::renderSavedPorts(*got);
    auto back = kvar::parseSavedPorts(rendered);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *got);
    FUZZ_CHECK(kvar::renderSavedPorts(*back) == rendered);
    return 0;
}
