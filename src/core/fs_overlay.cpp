/*
 * Answers file system queries and records changes in memory, reading the host's files but leaving
 * them unaltered. Lookups go through node(), which asks own() for a recorded entry at the path or
 * one above it that hides the host, and otherwise uses lstat. Except for appendFile, changes look
 * the path up with node() first and then store an Entry through put(); a removal becomes a Missing
 * entry that masks the host's file. Each step builds on the entries left by earlier ones, so
 * operations must arrive in the plan's order.
 */
#include "core/fs_overlay.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <utility>

namespace kvar {

namespace {

// Not owned: whoever installs an overlay keeps it alive until another pointer takes its place.
FsOverlay* g_overlay = nullptr;

// Symbolic links followed in a row before the lookup gives up, as the kernel's ELOOP does.
constexpr int kMaxLinks = 40;

// Purely textual: "/etc/x" gives "/etc", "/etc" gives "/" and "x" gives ".". The walks up the tree
// in own() and mkdirAll() end on "/" or ".".
std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// `target` as seen from directory `dir`, with "." and ".." taken out.
std::string resolveLink(const std::string& dir, const std::string& target) {
    std::string joined = target.starts_with('/') ? target : dir + "/" + target;
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= joined.size()) {
        size_t j = joined.find('/', i);
        if (j == std::string::npos) j = joined.size();
        std::string part = joined.substr(i, j - i);
        if (part == "..") {
            // A ".." at the root has nothing to pop and stays at the root. From "/a/b", the target
            // "../c" pops b and gives "/a/c".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

mode_t currentUmask() {
    // umask can only be read by setting it; the old value goes straight back.
    mode_t old = ::umask(022);
    ::umask(old);
    return old;
}

FsOverlay::Kind kindOf(mode_t m) {
    if (S_ISDIR(m)) return FsOverlay::Kind::Directory;
    if (S_ISLNK(m)) return FsOverlay::Kind::Link;
    return FsOverlay::Kind::File;  // a FIFO or device reads as a file, as open() treats it
}

}  // namespace

// The umask is read once here, so a later change to the process's umask does not affect modes the
// plan records.
FsOverlay::FsOverlay() : umask_(currentUmask()) {}

FsOverlay* fsOverlay() {
    return g_overlay;
}

FsOverlay* setFsOverlay(FsOverlay* overlay) {
    return std::exchange(g_overlay, overlay);
}

// Finds an exact path only, with no look at its parents. The pointer leads into the map and stays
// valid until that entry is erased, which put() does to entries below a removed path.
const FsOverlay::Entry* FsOverlay::entry(const std::string& path) const {
    auto it = entries_.find(path);
    return it == entries_.end() ? nullptr : &it->second;
}

// An entry at the path itself wins; otherwise the nearest recorded ancestor decides. No value
// means that the host should be asked, while a Missing entry means that the plan hides whatever
// the host has.
std::optional<FsOverlay::Entry> FsOverlay::own(const std::string& path) const {
    if (const Entry* e = entry(path)) return *e;
    for (std::string p = parentOf(path); p != "/" && p != "."; p = parentOf(p)) {
        const Entry* e = entry(p);
        if (!e) continue;
        // Below a removed path, a file, a link or a directory made anew, the host's names do
        // not count.
        if (e->kind == Kind::File || e->kind == Kind::Link) {
            Entry below;
            below.missing = ENOTDIR;
            return below;
        }
        // A directory entry that is not fresh, such as one left by setMode on a host directory,
        // still lets the host's names below it through.
        if (e->kind != Kind::Directory || e->fresh) return Entry{};
        return std::nullopt;
    }
    return std::nullopt;
}

FsOverlay::Node FsOverlay::node(const std::string& path, bool follow) const {
    std::string p = path;
    // Up to 40 links are followed, with one more lookup for what the last leads to. If that is a
    // link too, the result is a Missing node with ENOENT.
    for (int links = 0; links <= kMaxLinks; ++links) {
        Node n;
        if (std::optional<Entry> e = own(p)) {
            if (e->kind == Kind::Link && follow) {
                // The new path starts again at own(), so a recorded link may lead to a host file
                // and a host link to a recorded one.
                p = resolveLink(parentOf(p), e->data);
                continue;
            }
            n.kind = e->kind;
            n.data = e->data;
            if (n.kind == Kind::Missing) {
                n.err = e->missing;
                return n;
            }
            // Indexed by Kind, so the order must match the enum: File, Directory, Link, Missing.
            static const mode_t kTypeBits[] = {S_IFREG, S_IFDIR, S_IFLNK, 0};
            n.st.st_mode = kTypeBits[static_cast<int>(n.kind)] | (e->mode & 07777);
            if (n.kind == Kind::Link) n.st.st_mode |= 0777;
            n.st.st_nlink = 1;
            n.st.st_uid = ::geteuid();
            n.st.st_gid = ::getegid();
            n.st.st_size = static_cast<off_t>(e->data.size());
            n.st.st_mtim.tv_sec = ::time(nullptr);
            return n;
        }
        // Set before lstat, so a path missing on the host is also marked as the host's answer. A
        // host file's bytes are not loaded here; data is filled for links only.
        n.host = true;
        if (::lstat(p.c_str(), &n.st) != 0) {
            n.err = errno;
            return n;
        }
        n.kind = kindOf(n.st.st_mode);
        if (n.kind == Kind::Link) {
            char buf[4096];
            ssize_t len = ::readlink(p.c_str(), buf, sizeof buf);
            if (len < 0) return Node{};
            n.data.assign(buf, static_cast<size_t>(len));
            if (follow) {
                p = resolveLink(parentOf(p), n.data);
                continue;
            }
        }
        return n;
    }
    return Node{};
}

void FsOverlay::put(const std::string& path, Entry e) {
    if (e.kind == Kind::Missing) {
        // Whatever the plan made below a removed path goes with it.
        std::string below = path + "/";
        // Keys are sorted, so all paths with the prefix stand together. The slash in the prefix
        // keeps "/ab" when "/a" is removed.
        for (auto it = entries_.lower_bound(below);
             it != entries_.end() && it->first.starts_with(below);)
            it = entries_.erase(it);
    }
    // A path enters order_ once, at its first change. Erasing entries does not shorten order_, so
    // a path listed there can have no entry.
    if (seen_.insert(path).second) order_.push_back(path);
    entries_[path] = std::move(e);
}

Status FsOverlay::needParent(const std::string& path, const char* op) const {
    // Follows links, so a link to a directory serves as a parent.
    Node parent = node(parentOf(path), true);
    if (parent.kind == Kind::Missing) return Error::fromErrno(op, path, ENOENT);
    if (parent.kind != Kind::Directory) return Error::fromErrno(op, path, ENOTDIR);
    return std::nullopt;
}

Result<std::string> FsOverlay::readFile(const std::string& path) const {
    Node n = node(path, true);
    switch (n.kind) {
        case Kind::Missing:
            return std::unexpected(Error::fromErrno("open", path, n.err));
        case Kind::Directory:
            return std::unexpected(Error::fromErrno("read", path, EISDIR));
        default:
            break;
    }
    if (!n.host) return n.data;
    return readHostFile(path);
}

Status FsOverlay::writeFile(const std::string& path, std::string_view content, mode_t mode) {
    if (Status st = needParent(path, "open")) return st;
    Node n = node(path, true);
    if (n.kind == Kind::Directory) return Error::fromErrno("open", path, EISDIR);
    Entry e{Kind::File, std::string(content), static_cast<mode_t>(mode & ~umask_), false};
    // An existing file keeps its permission bits, as with open(); only a new one takes the
    // requested mode less the umask, for example 0666 with umask 022 gives 0644.
    if (n.kind == Kind::File) e.mode = n.st.st_mode & 07777;
    put(path, std::move(e));
    return std::nullopt;
}

Status FsOverlay::appendFile(const std::string& path, std::string_view content) {
    auto it = entries_.find(path);
    // The file must already be recorded, normally by writeFile. A host file is not copied in for
    // appending; it gets EBADF.
    if (it == entries_.end() || it->second.kind != Kind::File)
        return Error::fromErrno("write", path, EBADF);
    it->second.data.append(content);
    return std::nullopt;
}

Status FsOverlay::mkdirAll(const std::string& path, mode_t mode) {
    Node n = node(path, true);
    if (n.kind == Kind::Directory) return std::nullopt;
    if (n.kind != Kind::Missing) return Error::fromErrno("mkdir", path, ENOTDIR);
    std::string parent = parentOf(path);
    if (parent != path && parent != "." && parent != "/") {
        // Parents are recorded before children. With only "/a" present, "/a/b/c" recurses up to
        // "/a", then records "/a/b" and "/a/b/c" in that order.
        if (Status st = mkdirAll(parent, mode)) return st;
    }
    // Fresh, so that a directory made again after a removal does not show the host's old contents.
    put(path, Entry{Kind::Directory, "", static_cast<mode_t>(mode & ~umask_), true});
    return std::nullopt;
}

Result<bool> FsOverlay::removeFile(const std::string& path) {
    Node n = node(path, false);
    // Only ENOENT counts as nothing to remove; a path below a file has ENOTDIR and is an error.
    if (n.kind == Kind::Missing && n.err == ENOENT) return false;
    if (n.kind == Kind::Missing) return std::unexpected(Error::fromErrno("remove", path, n.err));
    if (n.kind == Kind::Directory) return std::unexpected(Error::fromErrno("remove", path, EISDIR));
    // The default Entry is Missing with ENOENT. It is stored rather than the old entry erased,
    // because erasing would bring the host's file back into view.
    put(path, Entry{});
    return true;
}

Status FsOverlay::removeFileOrEmptyDirectory(const std::string& path) {
    Node n = node(path, false);
    if (n.kind == Kind::Missing) return Error::fromErrno("remove", path, n.err);
    if (n.kind == Kind::Directory) {
        // The listing leaves out names the plan has removed, so a host directory emptied by
        // earlier steps counts as empty.
        Result<std::vector<std::pair<std::string, bool>>> names = list(path);
        if (!names) return names.error();
        if (!names->empty()) return Error::fromErrno("remove", path, ENOTEMPTY);
    }
    put(path, Entry{});
    return std::nullopt;
}

Status FsOverlay::removeTree(const std::string& path) {
    // One Missing entry is enough for the whole tree: put() drops the entries below it and own()
    // hides the host's names there.
    if (node(path, false).kind != Kind::Missing) put(path, Entry{});
    return std::nullopt;
}

Status FsOverlay::rename(const std::string& from, const std::string& to) {
    Node n = node(from, false);
    if (n.kind == Kind::Missing) return Error::fromErrno("rename", from, to, n.err);
    Node target = node(to, false);
    // A free name at the destination is fine, but ENOTDIR means that a file or link stands where a
    // directory is needed.
    if (target.kind == Kind::Missing && target.err != ENOENT)
        return Error::fromErrno("rename", from, to, target.err);
    if (target.kind == Kind::Directory) return Error::fromErrno("rename", from, to, EISDIR);
    Node parent = node(parentOf(to), true);
    if (parent.kind != Kind::Directory) return Error::fromErrno("rename", from, to, ENOENT);
    if (n.kind == Kind::Directory) {
        // The program renames files and links only; a directory's whole tree is not copied.
        return Error::fromErrno("rename", from, to, EXDEV);
    }
    Entry moved{n.kind, n.data, static_cast<mode_t>(n.st.st_mode & 07777), false};
    // A link's target is already in n.data, but a host file's bytes must be fetched for the new
    // entry to hold them.
    if (n.host && n.kind == Kind::File) {
        Result<std::string> bytes = readHostFile(from);
        if (!bytes) return bytes.error();
        moved.data = std::move(*bytes);
    }
    put(to, std::move(moved));
    put(from, Entry{});
    return std::nullopt;
}

Status FsOverlay::symlink(const std::string& target, const std::string& link) {
    Node n = node(link, false);
    // The lookup does not follow links, so even a dangling link at this name gives EEXIST. The
    // target itself is not checked and may lead nowhere.
    if (n.kind != Kind::Missing) return Error::fromErrno("symlink", target, link, EEXIST);
    if (n.err != ENOENT) return Error::fromErrno("symlink", target, link, n.err);
    if (Node parent = node(parentOf(link), true); parent.kind != Kind::Directory)
        return Error::fromErrno("symlink", target, link, ENOENT);
    put(link, Entry{Kind::Link, target, 0777, false});
    return std::nullopt;
}

Status FsOverlay::setMode(const std::string& path, mode_t mode) {
    Node n = node(path, true);
    if (n.kind == Kind::Missing) return Error::fromErrno("chmod", path, n.err);
    // The mode belongs to what the path leads to; the plan records it on the path itself.
    Entry e{n.kind, n.data, static_cast<mode_t>(mode & 07777), false};
    // The new entry replaces the host's file for later reads, so without its bytes the file would
    // appear empty.
    if (n.host && n.kind == Kind::File) {
        Result<std::string> bytes = readHostFile(path);
        if (!bytes) return bytes.error();
        e.data = std::move(*bytes);
    }
    if (n.kind == Kind::Directory) {
        const Entry* old = entry(path);
        // Keeps the directory's standing: a host directory goes on showing the host's names, and
        // one made by the plan goes on hiding them.
        e.fresh = old && old->fresh;
        e.data.clear();
    }
    put(path, std::move(e));
    return std::nullopt;
}

// Records nothing; op only names the operation in the error.
Status FsOverlay::touch(const std::string& path, const char* op) const {
    if (Node n = node(path, false); n.kind == Kind::Missing)
        return Error::fromErrno(op, path, n.err);
    return std::nullopt;
}

Result<std::vector<std::pair<std::string, bool>>> FsOverlay::list(const std::string& dir) const {
    Node n = node(dir, true);
    if (n.kind == Kind::Missing) return std::unexpected(Error::fromErrno("open", dir, n.err));
    if (n.kind != Kind::Directory) return std::unexpected(Error::fromErrno("open", dir, ENOTDIR));
    std::vector<std::pair<std::string, bool>> out;
    // Names already given by the host pass, so that a host file the plan also rewrote is not
    // listed twice.
    std::set<std::string> listed;
    const Entry* mine = entry(dir);
    // A directory whose mode the plan changed has its own entry, so n.host is false, yet its host
    // names still belong in the list.
    if (n.host || (mine && mine->kind == Kind::Directory && !mine->fresh)) {
        std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
        if (!d) return std::unexpected(Error::fromErrno("open", dir, errno));
        while (dirent* de = ::readdir(d.get())) {
            std::string name = de->d_name;
            if (name == "." || name == "..") continue;
            // Looking each name up again drops those the plan removed and gives the kind the plan
            // left there.
            Node child = node(dir + "/" + name, false);
            if (child.kind == Kind::Missing) continue;
            listed.insert(name);
            out.emplace_back(name, child.kind == Kind::Directory);
        }
    }
    std::string below = dir + "/";
    for (auto it = entries_.lower_bound(below);
         it != entries_.end() && it->first.starts_with(below); ++it) {
        std::string name = it->first.substr(below.size());
        // A slash means a deeper path: for "/d", the key "/d/x/y" leaves "x/y", which is not a
        // direct child.
        if (name.find('/') != std::string::npos || it->second.kind == Kind::Missing) continue;
        if (listed.insert(name).second) out.emplace_back(name, it->second.kind == Kind::Directory);
    }
    return out;
}

}  // namespace kvar
