// The env file reader on any text. Properties: reading the same text twice gives the same
// result; every accepted assignment is a plain name; and every value that single quotes can
// hold, written back as NAME='value', reads back unchanged (single quotes take a value
// literally), also with all such lines in one file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "settings/env_file.h"

namespace {

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.';
}

// A single-quoted value ends at the first quote not preceded by a backslash, and the reader
// folds "\r\n" into "\n" before anything else.
bool singleQuotable(const std::string& v) {
    return v.find('\'') == std::string::npos && !v.ends_with('\\') &&
           v.find("\r\n") == std::string::npos && !v.ends_with('\r');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kvar::fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = kvar::parseEnvFile(text);
    auto second = kvar::parseEnvFile(text);
    FUZZ_CHECK(first.has_value() == second.has_value());
    if (!first) {
        FUZZ_CHECK(first.error().text() == second.error().text());
        return 0;
    }
    FUZZ_CHECK(*first == *second);

    std::string all;
    kvar::EnvAssignments quotable;
    for (const auto& [name, value] : *first) {
        FUZZ_CHECK(!name.empty());
        for (char c : name) FUZZ_CHECK(isNameChar(c));
        if (!singleQuotable(value)) continue;
        std::string line = name + "='" + value + "'\n";
        auto back = kvar::parseEnvFile(line);
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(back->size() == 1);
        FUZZ_CHECK((*back)[0].first == name);
        FUZZ_CHECK((*back)[0].second == value);
        all += line;
        quotable.emplace_back(name, value);
    }
    auto whole = kvar::parseEnvFile(all);
    FUZZ_CHECK(whole.has_value());
    FUZZ_CHECK(*whole == quotable);
    return 0;
}
