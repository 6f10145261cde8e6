/*
 * Exercises the pure parts of the watcher's event handling, with no engine and no real clock. Two
 * parsers, one for tab-separated command lines and one for JSON, must reduce their input to the
 * same EngineEvent or to nullopt. The metrics text is rendered from one WatchStats twice, first
 * untouched and then filled in. The record of a pass's own take-downs is fed in pieces and queried
 * at made-up times, so there the order of the calls is what is tested.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/promtool.h"
#include "watch/engine_event_lines.h"
#include "watch/own_takedowns.h"
#include "watch/watch_metrics.h"

namespace kvar {
namespace {

TEST(EngineEvents, ContainerNames) {
    struct Case {
        const char* name;
        bool kvar;
    };
    // The client part may itself hold underscores and dots, so in kvar_my_client.v2_012 the number
    // is what follows the last underscore. It needs at least three digits: 1000 passes, 01 does
    // not. The trailing newline case requires the whole string to match.
    const Case cases[] = {
        {"kvar_acme_001", true},    {"kvar_my_client.v2_012", true},
        {"kvar_acme_1000", true},   {"kvar_acme_01", false},
        {"kvar__001", false},       {"kvar_acme_", false},
        {"kvar_acme_00a", false},   {"other_acme_001", false},
        {"kvar_-acme_001", false},  {"kvar_ac me_001", false},
        {"kvar_acme_001\n", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isKvarContainerName(c.name), c.kvar) << c.name;
}

TEST(EngineEvents, CommandLines) {
    struct Case {
        const char* line;
        std::optional<EngineEvent> want;
    };
    // A trailing carriage return is dropped, so "oom\r" gives "oom". The action is compared whole:
    // exec_die must not pass for die. Error text in place of an event yields nullopt.
    const Case cases[] = {
        {"kvar_acme_001\tdie", EngineEvent{"kvar_acme_001", "die"}},
        {"kvar_acme_002\toom\r", EngineEvent{"kvar_acme_002", "oom"}},
        {"kvar_acme_002\tdestroy", EngineEvent{"kvar_acme_002", "destroy"}},
        {"kvar_acme_002\tstop", EngineEvent{"kvar_acme_002", "stop"}},
        {"kvar_acme_001\tstart", std::nullopt},
        {"kvar_acme_001\texec_die", std::nullopt},
        {"postgres_1\tdie", std::nullopt},
        {"Cannot connect to the Docker daemon at unix:///x. Is the docker daemon running?",
         std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseEventLine(c.line), c.want) << c.line;
}

TEST(EngineEvents, SocketJSON) {
    struct Case {
        const char* json;
        std::optional<EngineEvent> want;
    };
    // The name comes from Actor.Attributes. The network case has an accepted action and name, so
    // only its Type can rule it out. A numeric name, an array as Actor, a cut-off object and a
    // top-level array must all give nullopt instead of throwing.
    const Case cases[] = {
        {R"({"status":"die","id":"abc","Type":"container","Action":"die",)"
         R"("Actor":{"ID":"abc","Attributes":{"exitCode":"137","name":"kvar_acme_001"}},)"
         R"("scope":"local","time":1,"timeNano":1})",
         EngineEvent{"kvar_acme_001", "die"}},
        {R"({"Type":"container","Action":"start","Actor":{"Attributes":{"name":"kvar_acme_001"}}})",
         std::nullopt},
        {R"({"Type":"network","Action":"destroy","Actor":{"Attributes":{"name":"kvar_acme_001"}}})",
         std::nullopt},
        {R"({"Type":"container","Action":"die","Actor":{"Attributes":{"name":"web_1"}}})",
         std::nullopt},
        {R"({"Type":"container","Action":"die","Actor":{"Attributes":{"name":7}}})", std::nullopt},
        {R"({"Type":"container","Action":"die","Actor":[]})", std::nullopt},
        {R"({"Type":"container","Action":"die")", std::nullopt},
        {"[1,2]", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseEventJSON(c.json), c.want) << c.json;
}

TEST(WatchMetrics, EveryTriggerIsASeriesAndTheGaugesFollowWhatIsKnown) {
    WatchStats s;
    std::string before = renderWatchMetrics(s);
    EXPECT_NE(before.find("kvar_main_watch_passes_total{trigger=\"interval\"} 0\n"),
              std::string::npos);
    EXPECT_NE(before.find("kvar_main_watch_listening 0\n"), std::string::npos);
    EXPECT_NE(before.find("kvar_main_watch_engine_events 0\n"), std::string::npos);
    // Nothing finished yet: no latency, no exit code to report.
    EXPECT_EQ(before.find("last_trigger_to_pass_end"), std::string::npos);
    // The search is for the bare name, so even a HELP or TYPE line without a sample would fail
    // here.
    EXPECT_EQ(before.find("last_pass_exit_code"), std::string::npos);

    // Passes is indexed by the trigger's numeric value.
    s.Passes[static_cast<size_t>(Trigger::Inventory)] = 3;
    s.LastTriggerToEndSeconds = 2.25;
    s.LastExitCode = 1;
    s.Listening = true;
    s.EngineEvents = true;
    std::string after = renderWatchMetrics(s);
    EXPECT_NE(after.find("# TYPE kvar_main_watch_passes_total counter\n"), std::string::npos);
    EXPECT_NE(after.find("kvar_main_watch_passes_total{trigger=\"inventory\"} 3\n"),
              std::string::npos);
    // Seconds are printed with three decimals, so 2.25 becomes 2.250.
    EXPECT_NE(after.find("kvar_main_watch_last_trigger_to_pass_end_seconds 2.250\n"),
              std::string::npos);
    EXPECT_NE(after.find("kvar_main_watch_last_pass_exit_code 1\n"), std::string::npos);
    EXPECT_NE(after.find("kvar_main_watch_listening 1\n"), std::string::npos);
    EXPECT_NE(after.find("kvar_main_watch_engine_events 1\n"), std::string::npos);
    EXPECT_EQ(testing::promtoolComplaint(before), "") << before;
    EXPECT_EQ(testing::promtoolComplaint(after), "") << after;
}

// The pass's notes come in pieces as the channel hands them over; a container it named is its
// own while it runs and for the grace after, and no longer; one it did not name never is.
TEST(OwnTakeDowns, NotedContainersAreOwnDuringThePassAndTheGraceOnly) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    OwnTakeDowns own;
    own.take("kvar_acme_0");
    EXPECT_FALSE(own.owns("kvar_acme_0", t0)) << "half a line is no note";
    // Completes the name left open by the previous call: "kvar_acme_0" and "01" join to
    // kvar_acme_001. The blank line at the end must not record an empty name.
    own.take("01\nkvar_acme_002\n\n");
    EXPECT_TRUE(own.owns("kvar_acme_001", t0));
    EXPECT_TRUE(own.owns("kvar_acme_002", t0 + 3600s)) << "the pass still runs";
    EXPECT_FALSE(own.owns("kvar_acme_003", t0));
    EXPECT_FALSE(own.owns("", t0));

    const auto end = t0 + 30s;
    own.passEnded(end);
    // The grace is half-open: one millisecond before its end the container is still own, at
    // exactly kGrace it no longer is.
    EXPECT_TRUE(own.owns("kvar_acme_001", end + OwnTakeDowns::kGrace - 1ms));
    EXPECT_FALSE(own.owns("kvar_acme_001", end + OwnTakeDowns::kGrace));

    // The next pass names 002 again: its grace starts at that pass's end; 001 is forgotten.
    own.take("kvar_acme_002\n");
    const auto next = end + 60s;
    EXPECT_TRUE(own.owns("kvar_acme_002", next));
    own.passEnded(next);
    // Ending the second pass must not give 001 a fresh grace, since only the first pass named it.
    EXPECT_FALSE(own.owns("kvar_acme_001", next));
    EXPECT_TRUE(own.owns("kvar_acme_002", next + 1s));
}

}  // namespace
}  // namespace kvar
