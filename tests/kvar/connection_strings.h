#pragma once

// Connection strings that the compose file and the main config must carry unchanged, shared by
// the compose and the main config tests. `composePlain` and `nginxPlain` say whether the value
// needs no escape in that file, so its line keeps the bytes that an unescaped value gave.

#include <ostream>
#include <string>

namespace kvar::testing {

struct ConnectionStringCase {
    const char* name;
    std::string value;
    bool composePlain;
    bool nginxPlain;
};

inline void PrintTo(const ConnectionStringCase& c, std::ostream* os) {
    *os << c.name;
}

inline const ConnectionStringCase kConnectionStrings[] = {
    {"url", "kvar://agent:secret@hub.example.test:8443/acme", true, true},
    {"dollar", "host=db password=pa$word", false, false},
    {"dollar_no_blank", "password=pa$word$", false, true},
    {"dollar_braces", "pw=${HOME}$$x", false, false},
    {"blank_hash", "pw=a #b", false, false},
    {"hash_in_word", "pw=a#b", true, false},
    {"colon_blank", "x: y", false, false},
    {"final_colon", "pw=b:", false, true},
    {"trailing_blank", "pw=x ", false, false},
    {"leading_blank", " pw=x", true, false},
    {"quotes", "pw='a'\"b\"", true, false},
    {"quote_and_comment", "it's #1: yes", false, false},
    {"yaml_indicators", "&a *b !c |d >e %f @g `h [i] ,k ?l -m", true, false},
    {"semicolon_braces", "pw=a;b{c}", true, false},
    {"backslashes", "pw=a\\nb\\\\c\\\"", true, false},
    {"cyrillic", "пароль=секрет", true, true},
};

}  // namespace kvar::testing
