#include "text/proxy_shared.h"

#include <gtest/gtest.h>

namespace kvar {
namespace {

CustomServerBlock block(int64_t port, std::string name, std::vector<std::string> aliases = {}) {
    CustomServerBlock b;
    b.Port = port;
    b.ServerName = std::move(name);
    b.Aliases = std::move(aliases);
    b.IsHTTPS = port == 443 || port > 8442;
    return b;
}

TEST(ProxyShared, UpstreamNamesKeepTheServerNameAsItIs) {
    EXPECT_EQ(upstreamName(true, 12, 443, "a_b.tld"), "secure12_443_a_b.tld");
    EXPECT_EQ(upstreamName(false, 7, 8080, "*.a.tld"), "unsecure7_8080_*.a.tld");
}

TEST(ProxyShared, FilterDomainsForPort) {
    std::vector<std::string> domains{"a.tld", "www.a.tld", "b.tld", "www.b.tld"};
    ServerBlockDomains claimed =
        collectServerBlockDomains({block(443, "a.tld"), block(8443, "b.tld", {"x.tld"})});
    struct Case {
        int64_t port;
        std::vector<std::string> want;
    } cases[] = {
        // Standard ports lose only what a block on the same port claims.
        {80, {"a.tld", "www.a.tld", "b.tld", "www.b.tld"}},
        {443, {"www.a.tld", "b.tld", "www.b.tld"}},
        // Any other port loses every claimed name, whatever the block's port.
        {8080, {"www.a.tld", "www.b.tld"}},
        {8443, {"www.a.tld", "www.b.tld"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filterDomainsForPort(domains, c.port, claimed), c.want) << "port " << c.port;
    EXPECT_EQ(claimed.allPorts, (std::set<std::string>{"a.tld", "b.tld", "x.tld"}));
    EXPECT_EQ(claimed.perPort.at(8443), (std::set<std::string>{"b.tld", "x.tld"}));
}

TEST(ProxyShared, ResolveOutputPort) {
    struct Case {
        int64_t port;
        std::vector<int64_t> in, out;
        int64_t want;
    } cases[] = {
        {8443, {443, 8443}, {443, 9443}, 9443},  // same position
        {8443, {443, 8443}, {4443}, 4443},       // position missing in output: first output
        {9999, {443, 8443}, {443, 9443}, 443},   // not an input port: first output
        {9999, {443}, {}, 443},                  // empty output: the default
        {80, {80, 80}, {81, 82}, 81},            // first matching position wins
    };
    for (const auto& c : cases) EXPECT_EQ(resolveOutputPort(c.port, c.in, c.out, 443), c.want);
}

TEST(ProxyShared, UpstreamClosingDirectives) {
    struct Case {
        const char* name;
        std::optional<std::string> custom;
        std::optional<int64_t> sni;
        std::string want;
    } cases[] = {
        {"defaults", std::nullopt, std::nullopt,
         "\n    # Default upstream directives\n    keepalive 60;\n    keepalive_timeout 70s;\n"},
        {"sni 2 keeps defaults", std::nullopt, 2,
         "\n    # Default upstream directives\n    keepalive 60;\n    keepalive_timeout 70s;\n"},
        {"sni 1 writes nothing", std::nullopt, 1, ""},
        {"empty custom counts as absent", std::string(""), 1, ""},
        {"blank custom gives the comment alone", std::string(" \n\t"), std::nullopt,
         "\n    # Custom upstream directives (replace defaults)\n"},
        {"custom wins over sni", std::string("  least_conn;\n\n   keepalive 8;  "), 1,
         "\n    # Custom upstream directives (replace defaults)\n    least_conn;\n"
         "    keepalive 8;\n"},
    };
    for (const auto& c : cases) {
        StringBufferWriter w;
        writeCustomUpstreamOrDefault(w, c.custom, c.sni);
        EXPECT_EQ(w.str(), c.want) << c.name;
    }
}

TEST(ProxyShared, ServerDirectives) {
    StringBufferWriter custom;
    writeCustomOrDefaultDirectives(custom, "proxy_read_timeout 5s;\n\n      send_timeout 1s;");
    EXPECT_EQ(custom.str(),
              "\n    # Custom server directives (override defaults)\n"
              "    proxy_read_timeout 5s;\n    send_timeout 1s;\n");

    StringBufferWriter defaults;
    writeCustomOrDefaultDirectives(defaults, "");
    EXPECT_EQ(defaults.str(),
              "\n    # Default timeouts and buffers\n"
              "    proxy_connect_timeout 60s;\n    proxy_read_timeout 120s;\n"
              "    proxy_send_timeout 120s;\n    send_timeout 60s;\n"
              "    keepalive_timeout 80s;\n    keepalive_requests 1000;\n"
              "    resolver_timeout 30s;\n    large_client_header_buffers 4 128k;\n"
              "    proxy_buffers 4 32k;\n    proxy_buffer_size 16k;\n"
              "    proxy_busy_buffers_size 32k;\n");
}

// A sink that fails from its second write on, like a disk that fills up.
class FailingSink : public StringWriter {
  public:
    Result<size_t> WriteString(std::string_view text) override {
        if (++calls_ > 1) return std::unexpected(Error("write /x: no space left on device"));
        return text.size();
    }
    int calls_ = 0;
};

TEST(ProxyShared, FirstErrorWriterKeepsTheFirstFailureAndDropsTheRest) {
    FailingSink sink;
    FirstErrorWriter w(sink);
    EXPECT_TRUE(w.WriteString("a").has_value());
    EXPECT_FALSE(w.WriteString("b").has_value());
    EXPECT_FALSE(w.WriteString("c").has_value());
    EXPECT_EQ(sink.calls_, 2);
    ASSERT_TRUE(w.error().has_value());
    EXPECT_EQ(w.error()->text(), "write /x: no space left on device");
}

}  // namespace
}  // namespace kvar
