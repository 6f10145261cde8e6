/*
 * Records a directory tree and tells two records apart. snapshotTree walks the tree recursively
 * into a map keyed by full path, and treeDifference compares two such maps. Both snapshots should
 * be of the same root, since paths are compared whole.
 */
#include "support/tree_snapshot.h"

#include <dirent.h>
#include <unistd.h>

#include <memory>

#include "support/text_files.h"

namespace kvar::testing {

namespace {

void walk(const std::string& dir, Tree& out) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    // A directory that can't be opened adds nothing below it; unless it is the root, its own node
    // is already in the map.
    if (!d) return;
    while (const dirent* e = ::readdir(d.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        TreeNode node;
        node.mode = st.st_mode;
        node.mtime = st.st_mtim;
        if (S_ISDIR(st.st_mode)) {
            node.kind = TreeNode::Kind::Directory;
        } else if (S_ISLNK(st.st_mode)) {
            node.kind = TreeNode::Kind::Link;
            char buf[4096];
            // readlink adds no terminating zero, so the length it returns sets the size.
            ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
            if (n > 0) node.data.assign(buf, static_cast<size_t>(n));
        } else if (S_ISREG(st.st_mode)) {
            // Other kinds keep empty data: opening a FIFO to read it would wait for a writer.
            node.data = readText(path);
        }
        out[path] = std::move(node);
        if (S_ISDIR(st.st_mode)) walk(path, out);
    }
}

}  // namespace

Tree snapshotTree(const std::string& root) {
    Tree out;
    walk(root, out);
    return out;
}

std::string treeDifference(const Tree& before, const Tree& after) {
    std::string out;
    for (const auto& [path, node] : before)
        if (!after.contains(path)) out += "- " + path + "\n";
    for (const auto& [path, node] : after) {
        auto it = before.find(path);
        if (it == before.end()) {
            out += "+ " + path + "\n";
            continue;
        }
        const TreeNode& was = it->second;
        if (node == was) continue;
        std::string what;
        if (!node.sameContent(was)) what += " content";
        if (node.mode != was.mode) what += " mode";
        if (node.mtime.tv_sec != was.mtime.tv_sec || node.mtime.tv_nsec != was.mtime.tv_nsec)
            what += " mtime";
        // Each reason starts with a space, and unequal nodes give at least one, so substr(1) drops
        // that space: " mode mtime" prints as "(mode mtime)".
        out += "~ " + path + " (" + what.substr(1) + ")\n";
    }
    return out;
}

}  // namespace kvar::testing
