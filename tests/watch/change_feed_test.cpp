#include "watch/change_feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "watch/backoff.h"

namespace kvar {
namespace {

using namespace std::chrono_literals;

// Which payloads concern a host on instances i1 and i2: those naming the host, one of its
// instances or every host, and the empty payload of the triggers that named nothing.
TEST(ChangeScopes, APayloadConcernsTheHostOnlyWhenItNamesItsPart) {
    const HostScopes web{"web-1", {"i1", "i2"}};
    struct Case {
        std::string payload;
        bool concerns;
        bool namesHost;
    };
    const std::vector<Case> cases = {
        {"", true, false},
        {"*", true, false},
        {"instance:i2", true, false},
        {"instance:i3\ninstance:i1", true, false},
        {"host:web-1\ninstance:i9", true, true},
        {"instance:i3", false, false},
        {"host:web-10\ninstance:i10", false, false},
        {"host:web\ninstance:i", false, false},
        {"check:123:1", false, false},
        // A kind of line this watcher does not know names nothing of it.
        {"region:eu", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        ChangeScopes s = parseChangePayload(c.payload);
        EXPECT_EQ(web.concerns(s), c.concerns);
        EXPECT_EQ(web.namesHost(s), c.namesHost);
    }
    EXPECT_EQ(parseChangePayload("check:1:2\ninstance:a b").Others,
              std::vector<std::string>{"check:1:2"});
    EXPECT_EQ(parseChangePayload("check:1:2\ninstance:a b").Instances,
              std::vector<std::string>{"a b"});
    EXPECT_EQ(web.tableScopes(),
              (std::vector<std::string>{"*", "host:web-1", "instance:i1", "instance:i2"}));
}

TEST(ChangeScopes, VersionsDifferOnlyInTheHostsOwnScopes) {
    const std::vector<std::string> mine = {"*", "host:h", "instance:i1"};
    const std::map<std::string, int64_t> before = {{"*", 3}, {"instance:i1", 7}};
    struct Case {
        const char* name;
        std::map<std::string, int64_t> now;
        bool differ;
    };
    const std::vector<Case> cases = {
        {"same", {{"*", 3}, {"instance:i1", 7}}, false},
        {"an instance bumped", {{"*", 3}, {"instance:i1", 8}}, true},
        {"all bumped", {{"*", 4}, {"instance:i1", 7}}, true},
        {"the host's row appears", {{"*", 3}, {"host:h", 1}, {"instance:i1", 7}}, true},
        {"a row gone (table emptied)", {{"*", 3}}, true},
        {"another host's row", {{"*", 3}, {"host:g", 5}, {"instance:i1", 7}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(versionsDiffer(before, c.now, mine), c.differ) << c.name;
}

// Each step doubles up to the bound and is stretched by up to half by the jitter; a reset
// starts again at the base.
TEST(Backoff, DoublesToItsBoundWithUpToHalfAgainOfJitter) {
    Backoff b(1s, 8s);
    std::vector<std::chrono::milliseconds> plain;
    for (int i = 0; i < 5; ++i) plain.push_back(b.step(0.0));
    EXPECT_EQ(plain, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 8s}));
    b.reset();
    EXPECT_EQ(b.step(0.5), 1250ms);
    EXPECT_EQ(b.step(0.999), 2999ms);
    // Out of range jitter is held to [0, 1].
    EXPECT_EQ(b.step(7.0), 6s);
    EXPECT_EQ(b.step(-1.0), 8s);
}

}  // namespace
}  // namespace kvar
