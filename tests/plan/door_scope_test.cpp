#include "plan/door_scope.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kvar {
namespace {

// Doors that only record what reaches them, so the test sees which set is installed.
struct Recording : CommandRunner, Clock, PortDoor, PlanSeam {
    std::vector<std::string> programs;
    CommandResult run(const Command& cmd) override {
        programs.push_back(cmd.program);
        return {};
    }
    time_point now() override { return time_point{}; }
    void sleep(duration) override {}
    Result<std::set<int64_t>> usedPorts() override { return std::set<int64_t>{}; }
    Result<std::map<int64_t, std::string>> holders() override {
        return std::map<int64_t, std::string>{};
    }
    std::vector<bool> listening(const std::string&, const std::vector<int64_t>& p) override {
        return std::vector<bool>(p.size(), true);
    }
    std::optional<ModelledContainer> container(const std::string&) override { return std::nullopt; }
    void drainStep(const std::string&) override {}

    Doors doors(FsOverlay* files) { return {files, this, this, this, this}; }
};

bool installed(Recording& r, FsOverlay* files) {
    return fsOverlay() == files && &clock() == static_cast<Clock*>(&r) &&
           &portDoor() == static_cast<PortDoor*>(&r) && planSeam() == static_cast<PlanSeam*>(&r);
}

// Every door of the set is in place while the scope lives; an inner scope's end puts back the
// outer set, the outer scope's end the real doors.
TEST(DoorScope, InstallsAndRestoresTheWholeSet) {
    Clock* realClock = &clock();
    PortDoor* realPorts = &portDoor();
    Recording outer, inner;
    FsOverlay outerFiles, innerFiles;
    {
        DoorScope a(outer.doors(&outerFiles));
        EXPECT_TRUE(installed(outer, &outerFiles));
        {
            DoorScope b(inner.doors(&innerFiles));
            EXPECT_TRUE(installed(inner, &innerFiles));
            runCommand(Command{"inner-cmd", {}, "", false});
        }
        EXPECT_TRUE(installed(outer, &outerFiles));
        runCommand(Command{"outer-cmd", {}, "", false});
    }
    EXPECT_EQ(inner.programs, std::vector<std::string>{"inner-cmd"});
    EXPECT_EQ(outer.programs, std::vector<std::string>{"outer-cmd"});
    EXPECT_EQ(fsOverlay(), nullptr);
    EXPECT_EQ(&clock(), realClock);
    EXPECT_EQ(&portDoor(), realPorts);
    EXPECT_EQ(planSeam(), nullptr);
}

}  // namespace
}  // namespace kvar
