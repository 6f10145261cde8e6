#include <cstdlib>
#include <iostream>
#include <string_view>

#include "plan/plan_mode.h"
#include "run/driver.h"

namespace {

constexpr std::string_view kUsage =
    "usage: kvar-main [--plan [--json]]\n"
    "  without arguments: one pass, which installs the configuration of this host\n"
    "  --plan (or KVAR_PLAN=1 in the environment): show what a pass would change, change "
    "nothing;\n"
    "         exit status 0: nothing would change, 2: something would, 1: an error\n"
    "  --json (or KVAR_PLAN=json): the plan as one JSON document instead of text\n"
    "  exit status 64: a usage error (nothing ran)\n";

// EX_USAGE of sysexits.h: apart from a pass's 0 and 1 and a plan's 2 ("something would
// change"), so that a monitoring check of plans does not read a mistyped call as drift.
constexpr int kUsageError = 64;

int usage() {
    std::cerr << kUsage;
    return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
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
            return usage();
        }
    }
    bool planArg = false, jsonArg = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--plan" && !planArg)
            planArg = true;
        else if (a == "--json" && !jsonArg)
            jsonArg = true;
        else
            return usage();
    }
    plan = plan || planArg;
    json = json || jsonArg;
    // --json only says how a plan prints.
    if (json && !plan) return usage();
    return plan ? kvar::runPlan(std::cout, json ? kvar::PlanFormat::JSON : kvar::PlanFormat::Text)
                : kvar::runMain();
}
