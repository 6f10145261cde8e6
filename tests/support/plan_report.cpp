/*
 * Reads a printed plan back into a structure and replays it on an in-memory tree. parsePlanReport
 * walks the lines once with a single index through fixed phases: changes, steps, errors.
 * textOfPlanJSON renders the JSON form as the same text, so both forms can go through that parser.
 * applyPlanReport then takes the parsed changes in order and checks each against the tree before
 * altering it. Failures come back as text, in an error field or as the return value, where empty
 * means success.
 */
#include "support/plan_report.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace kvar::testing {

namespace {

constexpr std::string_view kNoNewline = "\\ No newline at end of file";

// getline drops the newline and yields no extra empty line for a final one, so the last element is
// the last printed line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// There is no "+ file " here: a created file appears as a diff.
bool entryLine(const std::string& l) {
    for (std::string_view p :
         {"+ directory ", "- directory ", "+ link ", "- link ", "- file ", "~ mode "})
        if (l.starts_with(p)) return true;
    return false;
}

// "@@ -A[,B] +C[,D] @@": a missing count is 1.
bool parseHunkHeader(const std::string& l, PlanReport::Hunk& h) {
    // "12,3" gives start 12 and count 3. stoul throws on text without a leading number and on
    // overflow, which makes the header invalid.
    auto range = [](const std::string& s, size_t& start, size_t& count) {
        size_t comma = s.find(',');
        try {
            start = std::stoul(s.substr(0, comma));
            count = comma == std::string::npos ? 1 : std::stoul(s.substr(comma + 1));
        } catch (...) {
            return false;
        }
        return true;
    };
    if (!l.starts_with("@@ -") || !l.ends_with(" @@")) return false;
    // The 7 is the length of "@@ -" plus " @@", which cannot overlap, so the subtraction does not
    // wrap. "@@ -3,2 +4 @@" has 13 characters and leaves the 6 of "3,2 +4": old start 3 with count
    // 2, new start 4 with count 1.
    std::string body = l.substr(4, l.size() - 7);
    size_t plus = body.find(" +");
    if (plus == std::string::npos) return false;
    return range(body.substr(0, plus), h.oldStart, h.oldCount) &&
           range(body.substr(plus + 2), h.newStart, h.newCount);
}

// A text's lines, each with its newline; a last line without one stays without.
std::vector<std::string> textLines(const std::string& text) {
    // "a\nb" becomes "a\n" and "b". Keeping the newline lets a comparison notice when only the one
    // at the end of the file differs.
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

std::string applyHunks(const std::string& path, const std::vector<PlanReport::Hunk>& hunks,
                       const std::string& before, std::string& after) {
    std::vector<std::string> old = textLines(before);
    size_t next = 0;  // the first old line not yet copied
    for (const PlanReport::Hunk& h : hunks) {
        // A hunk carries up to three lines of context, so one with no old line at all is the
        // diff of an empty (or absent) file.
        if (h.oldCount == 0 && !old.empty())
            return path + ": a diff of an empty file, but the file has lines";
        // An empty range names the line before it.
        size_t from = h.oldCount == 0 ? h.oldStart : h.oldStart - 1;
        // For "@@ -3,2" from is 2, so old[0] and old[1] are copied first. A from below next means
        // that hunks overlap or are out of order. An old start of 0 with a nonzero count wraps to
        // a huge value and is refused here as well.
        if (from < next || from > old.size())
            return path + ": hunk at old line " + std::to_string(h.oldStart) + " out of place";
        for (; next < from; ++next) after += old[next];
        for (const std::string& l : h.lines) {
            // The parser stores no line without its mark, so l[0] exists.
            std::string text = l.substr(1);
            if (l[0] == '+') {
                after += text;
                continue;
            }
            // Context and removed lines both have to equal the old line, newline included, and
            // both move past it; only context is copied to the result.
            if (next >= old.size() || old[next] != text)
                return path + ": line " + std::to_string(next + 1) + " is \"" +
                       (next < old.size() ? old[next] : std::string("<end>")) +
                       "\", the diff expects \"" + text + "\"";
            if (l[0] == ' ') after += text;
            ++next;
        }
    }
    for (; next < old.size(); ++next) after += old[next];
    return "";
}

// The path an entry line names: "- file PATH (N bytes)", "~ mode PATH OLD -> NEW",
// "+ link PATH -> TARGET", "+ directory PATH".
std::string entryPath(const std::string& entry) {
    // The search starts after the mark and its space, so it finds the space behind the word. The
    // last " (" then ends a file's path, which may hold spaces itself: "- file /a b (3 bytes)"
    // names "/a b".
    size_t space = entry.find(' ', 2);
    std::string rest = entry.substr(space + 1);
    if (entry.starts_with("- file ")) return rest.substr(0, rest.rfind(" ("));
    if (entry.starts_with("~ mode ")) {
        size_t arrow = rest.rfind(" -> ");
        // In "/etc/x 644 -> 600" the arrow is at 10, and the last space before it, at 6, ends the
        // path "/etc/x".
        return arrow == std::string::npos ? rest : rest.substr(0, rest.rfind(' ', arrow - 1));
    }
    if (entry.find(" link ") == 1) return rest.substr(0, rest.find(" -> "));
    return rest;
}

}  // namespace

std::vector<std::string> PlanReport::changedPaths() const {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const Change& c : changes) {
        std::string path = c.path;
        if (!c.entry.empty()) {
            if (c.entry.find(" directory ") == 1) continue;
            path = entryPath(c.entry);
        }
        // A link replaced by a removal and an addition names its path twice; only the first is
        // kept.
        if (seen.insert(path).second) out.push_back(path);
    }
    return out;
}

PlanReport parsePlanReport(const std::string& text) {
    PlanReport r;
    std::vector<std::string> ls = lines(text);
    // The summary is demanded first, so output that was cut off is refused before anything else is
    // read. Removing it keeps it out of the later phases.
    if (ls.empty() || !ls.back().starts_with("plan: ")) {
        r.error = "no summary line \"plan: ...\" at the end";
        return r;
    }
    r.summary = ls.back();
    ls.pop_back();
    size_t i = 0;
    while (i < ls.size()) {
        const std::string& l = ls[i];
        if (entryLine(l)) {
            r.changes.push_back({"", {}, l});
            ++i;
            continue;
        }
        // The first line that starts neither an entry nor a diff ends the changes, and i stays on
        // it for the next phase.
        if (!l.starts_with("--- ")) break;
        PlanReport::Change c;
        c.path = l.substr(4);
        if (i + 1 >= ls.size() || ls[i + 1] != "+++ " + c.path) {
            r.error = "diff of " + c.path + " without its \"+++\" line";
            return r;
        }
        i += 2;
        PlanReport::Hunk h;
        while (i < ls.size() && parseHunkHeader(ls[i], h)) {
            ++i;
            // The header's counts decide where the hunk ends, not the look of the lines: a removed
            // line "-- x" is printed as "--- x" and would otherwise pass for a new diff. With "@@
            // -3,2 +3,3 @@" the counts 2 and 3 become 1 and 2 after a context line, 0 and 2 after
            // a removed one, and 0 and 0 after two added ones.
            size_t oldLeft = h.oldCount, newLeft = h.newCount;
            while (oldLeft + newLeft > 0) {
                if (i >= ls.size() || ls[i].empty()) {
                    r.error = "hunk of " + c.path + " ends early";
                    return r;
                }
                char mark = ls[i][0];
                // A context line uses up one of each count: the old one through left, the new one
                // separately below. An unknown mark also selects oldLeft, but is refused before
                // anything is subtracted.
                size_t& left = mark == '+' ? newLeft : oldLeft;
                if ((mark != ' ' && mark != '-' && mark != '+') || left == 0 ||
                    (mark == ' ' && newLeft == 0)) {
                    r.error = "hunk of " + c.path + " has a line out of place: " + ls[i];
                    return r;
                }
                left -= 1;
                if (mark == ' ') newLeft -= 1;
                std::string line = ls[i++];
                // The marker speaks of the line before it and is part of neither count, so it is
                // skipped here.
                if (i < ls.size() && ls[i] == kNoNewline)
                    ++i;
                else
                    line += "\n";
                h.lines.push_back(std::move(line));
            }
            c.hunks.push_back(std::move(h));
            // After the move the hunk is reset, so that the next header starts with no lines.
            h = {};
        }
        r.changes.push_back(std::move(c));
    }
    for (; i < ls.size() && ls[i] != "errors:"; ++i) {
        if (ls[i].starts_with("drain: "))
            r.drainSteps.push_back(ls[i]);
        else
            r.commands.push_back(ls[i]);
    }
    // Without an "errors:" line i is already at the end and the loop below does nothing.
    if (i < ls.size()) ++i;  // "errors:"
    for (; i < ls.size(); ++i) {
        if (!ls[i].starts_with("  ")) {
            r.error = "an error line without its indent: " + ls[i];
            return r;
        }
        r.errors.push_back(ls[i].substr(2));
    }
    return r;
}

std::string textOfPlanJSON(const std::string& text, int& exitStatus, std::string& error) {
    using nlohmann::json;
    // With exceptions off, bad JSON gives a discarded value. Later on, at and get throw for a
    // missing key or a wrong type, and the catch turns that into error.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = "not a JSON object";
        return "";
    }
    try {
        std::string out;
        for (const json& f : doc.at("files")) {
            std::string path = f.at("path"), type = f.at("type"), action = f.at("action");
            std::string mark = action == "create" ? "+ " : "- ";
            // The order of the tests matters: a mode change comes first because it applies to
            // every type, and a file with a size has to be taken before the branch that requires a
            // diff.
            if (action == "mode")
                out += "~ mode " + path + " " + f.at("mode").at("from").get<std::string>() +
                       " -> " + f.at("mode").at("to").get<std::string>() + "\n";
            else if (type == "file" && f.contains("size"))
                out += "- file " + path + " (" + std::to_string(f.at("size").get<int64_t>()) +
                       " bytes)\n";
            else if (type == "file")
                out += f.at("diff").get<std::string>();
            else if (type == "link")
                out += mark + "link " + path + " -> " + f.at("target").get<std::string>() + "\n";
            else if (type == "directory")
                out += mark + "directory " + path + "\n";
            else
                throw std::runtime_error("unknown type " + type);
        }
        for (const json& c : doc.at("commands")) out += c.at("line").get<std::string>() + "\n";
        for (const json& d : doc.at("drainSteps")) out += d.get<std::string>() + "\n";
        const json& errors = doc.at("errors");
        if (!errors.empty()) out += "errors:\n";
        for (const json& e : errors) out += "  " + e.get<std::string>() + "\n";
        out += doc.at("summary").get<std::string>() + "\n";
        // Assigned last, so the caller's value stays untouched when the document is refused.
        exitStatus = doc.at("exitStatus");
        return out;
    } catch (const std::exception& e) {
        error = e.what();
        return "";
    }
}

// The tree is changed in place, and a failure returns at once: the changes before the failing one
// stay applied.
std::string applyPlanReport(const PlanReport& report, Tree& tree) {
    using Kind = TreeNode::Kind;
    for (const PlanReport::Change& c : report.changes) {
        if (c.entry.empty()) {
            auto it = tree.find(c.path);
            // An absent path is diffed against an empty text, while a link or directory at the
            // path is refused.
            bool existed = it != tree.end() && it->second.kind == Kind::File;
            if (it != tree.end() && !existed) return c.path + ": a diff for a path that is no file";
            std::string after;
            if (std::string err =
                    applyHunks(c.path, c.hunks, existed ? it->second.data : "", after);
                !err.empty())
                return err;
            // Only a file that was there is removed; a new path whose result is empty becomes an
            // empty file.
            if (existed && after.empty()) {
                tree.erase(it);
            } else {
                TreeNode& n = tree[c.path];
                n.kind = Kind::File;
                n.data = std::move(after);
            }
            continue;
        }
        bool add = c.entry[0] == '+';
        if (c.entry.starts_with("- file ")) {
            // Shown by its size only: what the host holds goes.
            auto it = tree.find(entryPath(c.entry));
            if (it == tree.end() || it->second.kind != Kind::File)
                return c.entry + ": no such file";
            tree.erase(it);
            continue;
        }
        if (c.entry.starts_with("~ mode ")) {
            // Modes are left as they are; the path must be there.
            if (!tree.contains(entryPath(c.entry))) return c.entry + ": no such path";
            continue;
        }
        if (c.entry.find(" directory ") == 1) {
            // "+ directory " and "- directory " are equally long, so one length serves both; the
            // same holds for the link lines below.
            std::string path = c.entry.substr(std::string("+ directory ").size());
            auto it = tree.find(path);
            if (add) {
                if (it != tree.end()) return c.entry + ": the path exists";
                tree[path].kind = Kind::Directory;
                continue;
            }
            if (it == tree.end() || it->second.kind != Kind::Directory)
                return c.entry + ": no such directory";
            // The slash keeps neighbours apart: for /etc/a, /etc/a/b counts as a child but
            // /etc/a.b does not. A report therefore has to remove a directory's contents before
            // the directory.
            auto child = tree.upper_bound(path + "/");
            if (child != tree.end() && child->first.starts_with(path + "/"))
                return c.entry + ": " + child->first + " is still in it";
            tree.erase(it);
            continue;
        }
        std::string rest = c.entry.substr(std::string("+ link ").size());
        // The first " -> " splits the line, as in entryPath, so a target may contain another one.
        size_t arrow = rest.find(" -> ");
        if (arrow == std::string::npos) return c.entry + ": no \" -> \"";
        std::string path = rest.substr(0, arrow), target = rest.substr(arrow + 4);
        auto it = tree.find(path);
        if (add) {
            if (it != tree.end()) return c.entry + ": the path exists";
            TreeNode& n = tree[path];
            n.kind = Kind::Link;
            n.data = target;
            continue;
        }
        // A removal must name the target the tree holds, so a link that points elsewhere is not
        // erased.
        if (it == tree.end() || it->second.kind != Kind::Link || it->second.data != target)
            return c.entry + ": no such link";
        tree.erase(it);
    }
    return "";
}

}  // namespace kvar::testing
