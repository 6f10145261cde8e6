#include "support/promtool.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/exec.h"

namespace kvar::testing {

std::string promtoolComplaint(const std::string& text) {
    namespace fs = std::filesystem;
    std::string dir = fs::temp_directory_path() / ("kvar-promtool-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string file = dir + "/in.prom";
    std::ofstream(file) << text;
    // promtool reads the metrics on standard input; a shell is the plain way to redirect here.
    CommandResult r =
        runCommand(Command{"sh", {"-c", "promtool check metrics < " + file}, "", true});
    fs::remove_all(dir);
    if (r.error) return r.error->text() + ": " + r.output;
    return r.output;  // lint findings print without a failing status in some versions
}

}  // namespace kvar::testing
