#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "plan/plan_mode.h"
#include "run/driver.h"
#include "run/version.h"
#include "watch/watcher.h"

namespace {

constexpr std::string_view kUsage =
    "usage: kvar-main [--plan [--json] | --watch]\n"
    "       kvar-main --version | --help\n"
    "  without arguments: one pass, which installs the configuration of this host\n"
    "  --plan (or KVAR_PLAN=1 in the environment): show what a pass would change, change "
    "nothing;\n"
    "         exit status 0: nothing would change, 2: something would, 1: an error\n"
    "  --json (or KVAR_PLAN=json): the plan as one JSON document instead of text\n"
    "  --watch: stay running; a pass at once, then one whenever the inventory notifies, a\n"
    "         container of this host stops, a drain ends, or WATCH_INTERVAL_SECONDS passed;\n"
    "         SIGTERM lets a running pass finish and exits 0\n"
    "  --version: print the version; --help: print this text\n"
    "  settings: the environment and /etc/tirel/tirel.env (see kvar-main(8))\n"
    "  exit status 64: a usage error (nothing ran)\n";

// EX_USAGE of sysexits.h: apart from a pass's 0 and 1 and a plan's 2 ("something would
// change"), so that a monitoring check of plans does not read a mistyped call as drift.
constexpr int kUsageError = 64;

// The usage text, then what was wrong, last, where the eye lands after the call.
int usage(std::string_view what) {
    std::cerr << kUsage << "kvar-main: " << what << "\n";
    return kUsageError;
}

std::string quoted(std::string_view a) {
    return "\"" + std::string(a) + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    // Asked alone, before anything else is read, so that they answer whatever the environment
    // holds.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::cout << "kvar-main " << kvar::programVersion() << "\n";
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::cout << kUsage;
        return 0;
    }
    bool plan = false;
    bool json = false;
    // Read from the process environment only: set in the shared env file, it would quietly
    // turn every scheduled pass into a plan.
    if (const char* env = std::getenv("KVAR_PLAN"); env && *env) {
        std::string_view v = env;
        if (v == "1" || v == "json") {
            plan = true;
            json = v == "json";
        } else if (v != "0") {
            return usage("KVAR_PLAN=" + quoted(v) + " is not 1, json or 0");
        }
    }
    bool planArg = false, jsonArg = false, watchArg = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--plan" && !planArg)
            planArg = true;
        else if (a == "--json" && !jsonArg)
            jsonArg = true;
        else if (a == "--watch" && !watchArg)
            watchArg = true;
        else if (a == "--version" || a == "--help")
            return usage(quoted(a) + " goes alone");
        else if (a == "--plan" || a == "--json" || a == "--watch")
            return usage(quoted(a) + " given twice");
        else
            return usage("unknown argument " + quoted(a));
    }
    plan = plan || planArg;
    json = json || jsonArg;
    // --json only says how a plan prints.
    if (json && !plan) return usage("--json needs --plan (or KVAR_PLAN=1)");
    // A watcher of plans would show the same drift again and again; a plan is one look.
    if (watchArg)
        return plan ? usage("--watch does not go with a plan (--plan or KVAR_PLAN)")
                    : kvar::runWatch();
    return plan ? kvar::runPlan(std::cout, json ? kvar::PlanFormat::JSON : kvar::PlanFormat::Text)
                : kvar::runMain();
}
