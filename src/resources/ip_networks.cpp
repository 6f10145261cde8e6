#include "resources/ip_networks.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

namespace kvar {

namespace {

// An address in its 16-byte form; IPv4 addresses are stored IPv4-mapped.
struct Address {
    std::array<uint8_t, 16> bytes{};
    bool v4 = false;  // written as IPv4 or IPv4-mapped
};

bool isV4Mapped(const std::array<uint8_t, 16>& b) {
    for (int i = 0; i < 10; ++i)
        if (b[i] != 0) return false;
    return b[10] == 0xff && b[11] == 0xff;
}

std::optional<Address> parseAddress(std::string_view text) {
    // inet_pton wants a terminated string; anything with a NUL byte is not an address anyway.
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string s(text);
    Address a;
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        a.bytes[10] = a.bytes[11] = 0xff;
        std::memcpy(a.bytes.data() + 12, &v4, 4);
        a.v4 = true;
        return a;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        std::memcpy(a.bytes.data(), &v6, 16);
        a.v4 = isV4Mapped(a.bytes);
        return a;
    }
    return std::nullopt;
}

struct Network {
    Address base;
    int prefix = 0;  // over the 16-byte form
};

std::optional<Network> parseNetwork(std::string_view text) {
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto base = parseAddress(text.substr(0, slash));
    std::string_view len = text.substr(slash + 1);
    // Digits only: from_chars would also take "-0" and turn a broken entry into /0, a network
    // that holds every address.
    if (!base || len.empty() || len.size() > 3 ||
        len.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int bits = 0;
    auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (ec != std::errc() || p != len.data() + len.size()) return std::nullopt;
    // The prefix counts over the form the network was written in.
    bool writtenV4 = text.substr(0, slash).find(':') == std::string_view::npos;
    if (bits < 0 || bits > (writtenV4 ? 32 : 128)) return std::nullopt;
    return Network{*base, writtenV4 ? bits + 96 : bits};
}

bool contains(const Network& n, const Address& a) {
    if (n.base.v4 != a.v4) return false;
    for (int bit = 0; bit < n.prefix; ++bit) {
        int byte = bit / 8;
        uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
        if ((n.base.bytes[byte] & mask) != (a.bytes[byte] & mask)) return false;
    }
    return true;
}

}  // namespace

bool isIPInWAFNetworks(std::string_view address, const std::vector<std::string>& networks) {
    auto a = parseAddress(address);
    if (!a) return false;
    for (const auto& text : networks) {
        auto n = parseNetwork(text);
        if (n && contains(*n, *a)) return true;
    }
    return false;
}

bool isIPLiteral(std::string_view text) {
    return parseAddress(text).has_value();
}

}  // namespace kvar
