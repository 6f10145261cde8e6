/*
 * Renders a template with Go-style verbs into text. The toFormatArg overloads turn values into
 * tagged FormatArgs; formatArgs walks the template, parses a directive into a Spec, takes the next
 * argument and passes it through render, which chooses the text by verb, and then pad, which
 * applies the width. valueText recurses through lists and maps, and quote serves %q. A mismatch
 * that render finds does not fail the call: it is spelled out in the output.
 */
#include "core/format.h"

#include <charconv>
#include <cstdio>

namespace kvar {

FormatArg toFormatArg(bool v) {
    FormatArg a;
    a.kind = FormatArg::Kind::Bool;
    a.b = v;
    return a;
}

FormatArg toFormatArg(std::string_view v) {
    FormatArg a;
    a.kind = FormatArg::Kind::Str;
    a.s = std::string(v);
    return a;
}

FormatArg toFormatArg(const char* v) {
    // A string_view cannot be built from a null pointer, so null prints as empty text.
    return toFormatArg(std::string_view(v ? v : ""));
}
FormatArg toFormatArg(const std::string& v) {
    return toFormatArg(std::string_view(v));
}

FormatArg toFormatArg(const Error& v) {
    FormatArg a;
    a.kind = FormatArg::Kind::Err;
    a.s = v.text();
    return a;
}

FormatArg toFormatArg(const Status& v) {
    // A failure prints like the Error it holds; a success prints as "<nil>", still of kind Err.
    if (v) return toFormatArg(*v);
    FormatArg a;
    a.kind = FormatArg::Kind::Err;
    a.s = "<nil>";
    return a;
}

namespace {

// The parsed form of one directive. A width or precision of -1 means not given, which keeps "%.0f"
// (no decimals) apart from "%f" (six).
struct Spec {
    bool minus = false;
    bool plus = false;
    bool zero = false;
    bool space = false;
    int width = -1;
    int precision = -1;
    char verb = 'v';
};

// Decodes one UTF-8 sequence; returns its length, or 0 for an invalid byte.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xD0 >> 5 is 6, so two bytes. A continuation
    // byte in lead position matches no case and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    if (n == 1) {
        r = c;
        return 1;
    }
    // The mask drops the length bits: for n = 2 it is 0x1f. The bytes D0 9F give 0x10, then (0x10
    // << 6) | 0x1f = 0x41F.
    r = c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc >> 6) != 2) return 0;
        r = (r << 6) | (cc & 0x3f);
    }
    // The smallest code point that needs n bytes, indexed by n. A longer encoding than needed is
    // refused: C0 80 decodes to 0, below 0x80. Surrogates and values past 0x10FFFF are refused
    // too.
    static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < minimum[n] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
    return n;
}

size_t runeCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        char32_t r;
        size_t len = decodeRune(s, i, r);
        // An invalid byte counts as one character, which also keeps the loop moving.
        i += len ? len : 1;
        ++n;
    }
    return n;
}

// Refuses control characters, the soft hyphen, line and paragraph separators, the byte order mark
// and the private use area U+E000 to U+F8FF. Whatever else decodes counts as printable, unassigned
// code points included.
bool isPrintableRune(char32_t r) {
    if (r < 0x20 || r == 0x7f) return false;
    if (r >= 0x80 && r <= 0x9f) return false;
    if (r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff) return false;
    if (r >= 0xe000 && r <= 0xf8ff) return false;
    return true;
}

std::string hexEscape(const char* prefix, unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
    return buf;
}

// Reads `u` for any kind but Int, so callers check the kind first. A negative Int keeps its sign
// in base 16: -255 gives "-ff".
std::string intText(const FormatArg& a, int base) {
    char buf[32];
    auto r = a.kind == FormatArg::Kind::Int ? std::to_chars(buf, buf + sizeof buf, a.i, base)
                                            : std::to_chars(buf, buf + sizeof buf, a.u, base);
    return std::string(buf, r.ptr);
}

std::string floatText(double f, int precision) {
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same value, so
    // 0.1 stays "0.1"; with one, it gives that many decimals.
    auto r = precision < 0
                 ? std::to_chars(buf, buf + sizeof buf, f)
                 : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, precision);
    return std::string(buf, r.ptr);
}

std::string bad(char verb, const FormatArg& a);

// The natural form of a value (%v), with %q applied to texts inside lists when asked.
std::string valueText(const FormatArg& a, char verb) {
    switch (a.kind) {
        case FormatArg::Kind::Int:
        case FormatArg::Kind::Uint:
            return intText(a, 10);
        case FormatArg::Kind::Float:
            return floatText(a.f, -1);
        case FormatArg::Kind::Bool:
            return a.b ? "true" : "false";
        case FormatArg::Kind::Str:
        case FormatArg::Kind::Err:
            return verb == 'q' ? quote(a.s) : a.s;
        case FormatArg::Kind::List: {
            std::string out = "[";
            for (size_t k = 0; k < a.items.size(); ++k) {
                if (k) out += ' ';
                out += valueText(a.items[k], verb);
            }
            return out + "]";
        }
        case FormatArg::Kind::Map: {
            std::string out = "map[";
            // Items alternate key and value: a, 1, b, 2 gives "map[a:1 b:2]". The `k + 1` bound
            // keeps the read of the value in range.
            for (size_t k = 0; k + 1 < a.items.size(); k += 2) {
                if (k) out += ' ';
                out += valueText(a.items[k], verb) + ":" + valueText(a.items[k + 1], verb);
            }
            return out + "]";
        }
    }
    return {};
}

std::string kindName(const FormatArg& a) {
    switch (a.kind) {
        case FormatArg::Kind::Int:
            return "int";
        case FormatArg::Kind::Uint:
            return "uint";
        case FormatArg::Kind::Float:
            return "float64";
        case FormatArg::Kind::Bool:
            return "bool";
        case FormatArg::Kind::Err:
            return "error";
        case FormatArg::Kind::List:
            return "slice";
        case FormatArg::Kind::Map:
            return "map";
        default:
            return "string";
    }
}

// The text for a verb that does not suit its argument: %d given the text x prints "%!d(string=x)".
std::string bad(char verb, const FormatArg& a) {
    return std::string("%!") + verb + "(" + kindName(a) + "=" + valueText(a, 'v') + ")";
}

bool isNumber(const FormatArg& a) {
    return a.kind == FormatArg::Kind::Int || a.kind == FormatArg::Kind::Uint;
}

std::string render(const Spec& sp, const FormatArg& a) {
    switch (sp.verb) {
        case 'v':
        case 'w':
            return a.kind == FormatArg::Kind::Float ? floatText(a.f, sp.precision)
                                                    : valueText(a, 'v');
        case 'd':
            if (!isNumber(a)) return bad('d', a);
            // The plus flag acts on signed integers alone; a negative one already has its sign.
            if (sp.plus && a.kind == FormatArg::Kind::Int && a.i >= 0) {
                // Appended rather than "+" + text: g++ 12 at -O3 misreads the insert that the
                // latter becomes as an overlapping copy (a false -Wrestrict).
                std::string out = "+";
                out += intText(a, 10);
                return out;
            }
            return intText(a, 10);
        case 's':
            if (isNumber(a) || a.kind == FormatArg::Kind::Bool || a.kind == FormatArg::Kind::Float)
                return bad('s', a);
            // A precision shortens plain texts only; errors, lists and maps print whole.
            return sp.precision >= 0 && a.kind == FormatArg::Kind::Str
                       ? a.s.substr(0, static_cast<size_t>(sp.precision))
                       : valueText(a, 's');
        case 'q':
            if (isNumber(a) || a.kind == FormatArg::Kind::Bool) return bad('q', a);
            return valueText(a, 'q');
        case 't':
            return a.kind == FormatArg::Kind::Bool ? valueText(a, 'v') : bad('t', a);
        case 'f':
            if (a.kind == FormatArg::Kind::Float)
                return floatText(a.f, sp.precision < 0 ? 6 : sp.precision);
            return bad('f', a);
        case 'x': {
            if (isNumber(a)) return intText(a, 16);
            if (a.kind != FormatArg::Kind::Str) return bad('x', a);
            std::string out;
            // Each byte gives two digits, so "AB" becomes "4142".
            for (unsigned char c : a.s) out += hexEscape("", c, 2);
            return out;
        }
        default:
            return std::string("%!") + sp.verb + "(" + kindName(a) + "=" + valueText(a, 'v') + ")";
    }
}

// Widens the text to sp.width, counted in characters and not bytes so that Cyrillic columns line
// up. Longer text is never cut, and the minus flag wins over zero.
std::string pad(std::string text, const Spec& sp, bool numeric) {
    if (sp.width < 0) return text;
    size_t len = runeCount(text);
    if (len >= static_cast<size_t>(sp.width)) return text;
    size_t fill = static_cast<size_t>(sp.width) - len;
    if (sp.minus) return text + std::string(fill, ' ');
    if (sp.zero && numeric) {
        // Zeros go between sign and digits: -5 with "%04d" becomes "-005".
        size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
        return text.substr(0, sign) + std::string(fill, '0') + text.substr(sign);
    }
    return std::string(fill, ' ') + text;
}

}  // namespace

// Puts the text in double quotes with Go-style escapes. Bytes that are not valid UTF-8 become \x
// escapes one at a time, so the original bytes stay visible.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        char32_t r;
        size_t len = decodeRune(s, i, r);
        if (len == 0) {
            out += hexEscape("\\x", static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        i += len;
        switch (r) {
            case '"':
                out += "\\\"";
                // `continue` inside the switch resumes the outer loop, so an escaped character
                // skips the printable test below.
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\v':
                out += "\\v";
                continue;
        }
        if (isPrintableRune(r)) {
            out.append(s.substr(i - len, len));
        } else if (r < 0x80) {
            out += hexEscape("\\x", static_cast<unsigned>(r), 2);
        } else if (r < 0x10000) {
            out += hexEscape("\\u", static_cast<unsigned>(r), 4);
        } else {
            out += hexEscape("\\U", static_cast<unsigned>(r), 8);
        }
    }
    return out + "\"";
}

std::string formatArgs(std::string_view fmt, std::span<const FormatArg> args) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            out += fmt[i];
            continue;
        }
        Spec sp;
        size_t j = i + 1;
        // Flags may come in any order. A leading 0 is taken here as a flag, so "%08d" means zero
        // fill with width 8.
        for (; j < fmt.size(); ++j) {
            char c = fmt[j];
            if (c == '-')
                sp.minus = true;
            else if (c == '+')
                sp.plus = true;
            else if (c == '0')
                sp.zero = true;
            else if (c == ' ')
                sp.space = true;
            else
                break;
        }
        // Leaves its target untouched when no digit follows, so an absent width stays -1.
        auto number = [&](int& into) {
            if (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
                into = 0;
                while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9')
                    into = into * 10 + (fmt[j++] - '0');
            }
        };
        number(sp.width);
        if (j < fmt.size() && fmt[j] == '.') {
            ++j;
            // A dot without digits means precision 0: "%.f" prints no decimals.
            sp.precision = 0;
            number(sp.precision);
        }
        // The template ended inside a directive. Arguments not yet used are still reported after
        // the loop.
        if (j >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        sp.verb = fmt[j];
        // The loop's own ++i then steps past the verb.
        i = j;
        // "%%" takes no argument, and flags or width given with it have no effect.
        if (sp.verb == '%') {
            out += '%';
            continue;
        }
        if (next >= args.size()) {
            out += std::string("%!") + sp.verb + "(MISSING)";
            continue;
        }
        const FormatArg& a = args[next++];
        bool numeric = isNumber(a) || a.kind == FormatArg::Kind::Float;
        out += pad(render(sp, a), sp, numeric);
    }
    // Leftover arguments are appended with their kinds: "%d" given 1, 2 and x prints "1%!(EXTRA
    // int=2, string=x)".
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = next; k < args.size(); ++k) {
            if (k > next) out += ", ";
            out += kindName(args[k]) + "=" + valueText(args[k], 'v');
        }
        out += ")";
    }
    return out;
}

}  // namespace kvar
