// A plan's JSON document against its text report: the same changes, commands, drain steps and
// counts, the secrets masked in both, and the shape the README documents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/fs_overlay.h"
#include "plan/plan_report.h"
#include "support/plan_report.h"
#include "support/temp_root.h"
#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::writeText;

// `line` is stored as given and isn't built from `c`, so a test that passes both must keep them in
// agreement: the report prints the one and the JSON also carries the parts of the other.
PlanStep command(Command c, std::string line) {
    return {true, std::move(line), std::move(c)};
}

// Records one change of each kind in an overlay, renders the result as text and as JSON, then
// rebuilds the text from the JSON alone. A fact that only the text carries would make the two
// differ. The spot checks after that pin the keys and values themselves.
TEST(PlanJSON, SameReportAsTheText) {
    testing::TempRoot root;
    const std::string d = root.root();
    writeText(d + "/nginx.conf", "worker_processes 1;\n    kvar_config pw=a;bSECRET;\n");
    writeText(d + "/logs/access.log", "GET /?token=T0KEN\n");
    fs::create_directories(d + "/open");
    // The mode is set explicitly because the umask shapes what create_directories leaves, and the
    // report below must read "from" 0755.
    ASSERT_EQ(::chmod((d + "/open").c_str(), 0755), 0);
    fs::create_symlink("nginx.conf", d + "/old-link");

    FsOverlay overlay;
    FsOverlay* before = setFsOverlay(&overlay);
    // The order of these calls fixes the indexes used below, since entries follow the order of
    // recording. Removing the tree adds two, the file inside and then its directory, so access.log
    // is files[1], the mode change files[3] and old-link files[4].
    ASSERT_FALSE(writeFileAtomic(d + "/nginx.conf",
                                 "worker_processes 2;\n    kvar_config \"pw=NEWSECRET\";\n"));
    ASSERT_FALSE(removeTree(d + "/logs"));
    ASSERT_FALSE(setMode(d + "/open", 0777));
    // value_or(false) turns an error into false, so the assertion fails both on an error and on a
    // false result.
    ASSERT_TRUE(removeFile(d + "/old-link").value_or(false));
    ASSERT_FALSE(createSymlink("../x", d + "/new-link"));
    ASSERT_FALSE(mkdirAll(d + "/made"));
    ASSERT_FALSE(writeFileAtomic(d + "/made/f", "x\n"));
    setFsOverlay(before);
    FileChanges files = describeFileChanges(overlay);
    // Two steps are commands and the third, marked false, is a drain step with an empty Command.
    // That is why the counts below say 2 and not 3.
    std::vector<PlanStep> steps = {
        command({"docker-compose", {"-f", d + "/c.yml", "up", "-d"}, d, true},
                "cd " + d + " && docker-compose -f " + d + "/c.yml up -d"),
        command({"systemctl", {"reload", "angie"}, "", true}, "systemctl reload angie"),
        {false, "drain: kvar_acme_002 (scaling) starts: 90 s left, then removed", Command{}},
    };

    std::string text = planText(files, steps, {});
    std::string doc = planJSON(files, steps, {});
    // "SECRET" is also a substring of bSECRET and NEWSECRET, so one search covers the removed and
    // the added line of the diff.
    for (const char* secret : {"SECRET", "T0KEN"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        EXPECT_EQ(doc.find(secret), std::string::npos) << doc;
    }
    // Starts at -1, which is none of the plan's statuses 0, 1 and 2, so a status left unset can't
    // pass for a real one.
    int status = -1;
    std::string error;
    EXPECT_EQ(testing::textOfPlanJSON(doc, status, error), text) << doc;
    EXPECT_EQ(error, "");
    EXPECT_EQ(status, 2);
    // The six are nginx.conf, access.log, the mode of open, old-link, new-link and made/f. The
    // directories logs and made are changes too but aren't counted.
    EXPECT_TRUE(text.ends_with("plan: 6 files would change, 2 commands would run\n")) << text;

    json j = json::parse(doc);
    EXPECT_EQ(j["counts"], (json{{"files", 6}, {"commands", 2}}));
    EXPECT_EQ(j["commands"][0],
              (json{{"line", "cd " + d + " && docker-compose -f " + d + "/c.yml up -d"},
                    {"workDir", d},
                    {"program", "docker-compose"},
                    {"args", {"-f", d + "/c.yml", "up", "-d"}}}));
    EXPECT_EQ(j["commands"][1]["workDir"], "");
    EXPECT_EQ(j["files"][0]["action"], "change");
    // The mask replaces the whole argument, quotes included, and keeps the indentation and the
    // semicolon.
    EXPECT_NE(j["files"][0]["diff"].get<std::string>().find("+    kvar_config ****;"),
              std::string::npos);
    // Comparing the whole object also rules out extra keys, such as a diff with the log's content.
    // The size is that of "GET /?token=T0KEN\n", 18 bytes.
    EXPECT_EQ(j["files"][1], (json{{"path", d + "/logs/access.log"},
                                   {"type", "file"},
                                   {"action", "remove"},
                                   {"size", 18}}));
    // Modes are strings, which keeps the octal digits and the leading zero that a JSON number
    // couldn't hold.
    EXPECT_EQ(j["files"][3], (json{{"path", d + "/open"},
                                   {"type", "directory"},
                                   {"action", "mode"},
                                   {"mode", {{"from", "0755"}, {"to", "0777"}}}}));
    EXPECT_EQ(j["files"][4], (json{{"path", d + "/old-link"},
                                   {"type", "link"},
                                   {"action", "remove"},
                                   {"target", "nginx.conf"}}));
}

TEST(PlanJSON, NothingToDo) {
    std::string doc = planJSON(FileChanges{}, {}, {});
    json j = json::parse(doc);
    // Empty lists must be present as arrays. They are spelled json::array() because a bare {} here
    // would become null.
    EXPECT_EQ(j, (json{{"files", json::array()},
                       {"commands", json::array()},
                       {"drainSteps", json::array()},
                       {"errors", json::array()},
                       {"counts", {{"files", 0}, {"commands", 0}}},
                       {"summary", "plan: nothing would change"},
                       {"exitStatus", 0}}));
    EXPECT_EQ(planText(FileChanges{}, {}, {}), "plan: nothing would change\n");
}

// A client or resource that would fail makes the plan say so, in both forms, and exit 1
// whether or not anything else would change: a plan never reads "nothing would change" with 0
// (or as mere drift with 2) when the pass would fail somewhere.
TEST(PlanReport, ErrorsAreListedAndTurnTheStatusToOne) {
    const std::vector<std::string> errors = {
        "⚠ Нет ресурсов с данными для клиента acme, пропускаем",
        "⚠ Клиент b, l7ResourceID 7: недопустимое значение 0 в custom_input_http_ports "
        "(допустимо 1..65535)"};
    struct Case {
        std::vector<PlanStep> steps;
        std::string summary;
    };
    // The same two errors are tried with no steps and with one command. The first summary still
    // says nothing would change, but with the error count added.
    const Case cases[] = {
        {{}, "plan: nothing would change, 2 errors"},
        {{command({"systemctl", {"reload", "angie"}, "", true}, "systemctl reload angie")},
         "plan: 0 files would change, 1 commands would run, 2 errors"},
    };
    for (const Case& c : cases) {
        std::string text = planText(FileChanges{}, c.steps, errors);
        std::string steps;
        for (const PlanStep& s : c.steps) steps += s.text + "\n";
        // The errors come after the steps and before the summary, each indented by two spaces.
        // Without steps the text opens with "errors:".
        EXPECT_EQ(text,
                  steps + "errors:\n  " + errors[0] + "\n  " + errors[1] + "\n" + c.summary + "\n");
        std::string doc = planJSON(FileChanges{}, c.steps, errors);
        json j = json::parse(doc);
        EXPECT_EQ(j["errors"], json(errors));
        EXPECT_EQ(j["summary"], c.summary);
        // In the second case the command alone would give 2; the errors take precedence.
        EXPECT_EQ(j["exitStatus"], 1);
        int status = -1;
        std::string error;
        EXPECT_EQ(testing::textOfPlanJSON(doc, status, error), text) << doc;
        EXPECT_EQ(error, "");
        EXPECT_EQ(status, 1);
    }
}

TEST(PlanReport, ExitStatusTable) {
    struct Case {
        int files, commands;
        size_t errors;
        int want;
    };
    // Any error gives 1, whatever else would change: {2, 1, 1} gives 1, not 2. Without errors, a
    // file or a command gives 2, and nothing at all gives 0. The number of errors doesn't show in
    // the status, as five still give 1.
    const Case cases[] = {{0, 0, 0, 0}, {1, 0, 0, 2}, {0, 3, 0, 2},
                          {0, 0, 1, 1}, {2, 1, 1, 1}, {0, 0, 5, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(planExitStatus(c.files, c.commands, c.errors), c.want)
            << c.files << " " << c.commands << " " << c.errors;
}

}  // namespace
}  // namespace kvar
