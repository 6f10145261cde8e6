#include "settings/env_file.h"

#include <cstdlib>
#include <map>

#include "core/format.h"
#include "core/fs.h"

namespace kvar {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.';
}
bool isRefChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string trimBlanks(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// Replaces $NAME and ${NAME} with values assigned earlier in the file; "\$" keeps the
// reference as written.
std::string expand(std::string_view v, const std::map<std::string, std::string>& vars) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        bool escaped = v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$';
        size_t d = escaped ? i + 1 : i;
        if (v[d] != '$') {
            out += v[i];
            continue;
        }
        size_t j = d + 1;
        bool braced = j < v.size() && v[j] == '{';
        if (braced) ++j;
        size_t nameStart = j;
        while (j < v.size() && isRefChar(v[j])) ++j;
        bool closed = !braced || (j < v.size() && v[j] == '}');
        if (j == nameStart || !closed) {
            out += v.substr(i, d + 1 - i);
            i = d;
            continue;
        }
        size_t end = braced ? j + 1 : j;
        if (escaped) {
            out += v.substr(d, end - d);
        } else {
            auto it = vars.find(std::string(v.substr(nameStart, j - nameStart)));
            if (it != vars.end()) out += it->second;
        }
        i = end - 1;
    }
    return out;
}

std::string unescapeDouble(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 >= v.size()) {
            out += v[i];
            continue;
        }
        char n = v[i + 1];
        if (n == 'n')
            out += '\n';
        else if (n == 'r')
            out += '\r';
        else if (n == '$')
            out += "\\$";
        else
            out += n;
        ++i;
    }
    return out;
}

// The value that starts at pos (just after '=' or ':'); pos moves past it.
Result<std::string> readValue(std::string_view src, size_t& pos,
                              const std::map<std::string, std::string>& vars) {
    size_t valueStart = pos;
    while (pos < src.size() && isBlank(src[pos])) ++pos;
    if (pos < src.size() && (src[pos] == '\'' || src[pos] == '"')) {
        char q = src[pos];
        size_t start = pos;
        size_t j = pos + 1;
        while (j < src.size() && !(src[j] == q && src[j - 1] != '\\')) ++j;
        if (j >= src.size()) {
            size_t eol = src.find('\n', start);
            std::string_view rest =
                src.substr(start, eol == std::string_view::npos ? eol : eol - start);
            return std::unexpected(Error(strf("unterminated quoted value %s", std::string(rest))));
        }
        std::string_view inner = src.substr(start + 1, j - start - 1);
        pos = j + 1;
        if (q == '\'') return std::string(inner);
        return expand(unescapeDouble(inner), vars);
    }
    // The blanks after "=" stay in view: in "A= # note" the "#" follows a blank, so the value
    // is empty rather than "# note".
    size_t eol = src.find('\n', valueStart);
    if (eol == std::string_view::npos) eol = src.size();
    std::string_view line = src.substr(valueStart, eol - valueStart);
    pos = eol;
    size_t end = line.size();
    for (size_t i = line.size(); i-- > 1;) {
        if (line[i] == '#' && isBlank(line[i - 1])) {
            end = i;
            break;
        }
    }
    return expand(trimBlanks(line.substr(0, end)), vars);
}

}  // namespace

Result<EnvAssignments> parseEnvFile(std::string_view text) {
    std::string src;
    src.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        src += text[i];
    }
    EnvAssignments out;
    std::map<std::string, std::string> vars;
    size_t pos = 0;
    while (pos < src.size()) {
        // Skip white space, blank lines and comment lines up to the next statement.
        while (pos < src.size() && (isBlank(src[pos]) || src[pos] == '\n')) ++pos;
        if (pos >= src.size()) break;
        if (src[pos] == '#') {
            size_t eol = src.find('\n', pos);
            pos = eol == std::string::npos ? src.size() : eol;
            continue;
        }
        size_t stmt = pos;
        if (src.compare(pos, 6, "export") == 0 && pos + 6 < src.size() && isBlank(src[pos + 6])) {
            pos += 6;
            while (pos < src.size() && isBlank(src[pos])) ++pos;
        }
        size_t nameStart = pos;
        while (pos < src.size() && isNameChar(src[pos])) ++pos;
        std::string name = src.substr(nameStart, pos - nameStart);
        while (pos < src.size() && isBlank(src[pos])) ++pos;
        if (pos >= src.size() || (src[pos] != '=' && src[pos] != ':') || name.empty()) {
            std::string ch = pos < src.size() ? std::string(1, src[pos]) : std::string();
            // Only the faulty line is quoted: the rest of the file holds the password and the
            // token, which must never reach the log.
            size_t eol = src.find('\n', stmt);
            std::string near = src.substr(stmt, eol == std::string::npos ? eol : eol + 1 - stmt);
            return std::unexpected(
                Error(strf("unexpected character %q in variable name near %q", ch, near)));
        }
        ++pos;
        auto value = readValue(src, pos, vars);
        if (!value) return std::unexpected(value.error());
        vars[name] = *value;
        out.emplace_back(std::move(name), std::move(*value));
    }
    return out;
}

Status applyEnvFile(const std::string& path) {
    auto text = readFile(path);
    if (!text) return text.error();
    auto parsed = parseEnvFile(*text);
    if (!parsed) return parsed.error();
    std::map<std::string, std::string> finalValues;
    for (auto& [k, v] : *parsed) finalValues[k] = v;
    for (auto& [k, v] : finalValues) {
        if (std::getenv(k.c_str()) == nullptr) ::setenv(k.c_str(), v.c_str(), 0);
    }
    return std::nullopt;
}

}  // namespace kvar
