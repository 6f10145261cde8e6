/*
 * Remembers what stood at a path and puts it back on request. keep() has to run before the path is
 * first changed; restore() compares each entry with the disk and writes only where content, mode
 * or type differ. A state that could not be read is stored as an error and comes out at restore
 * time, not in keep().
 */
#include "text/file_backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/format.h"
#include "core/fs.h"

namespace kvar {

void FileBackup::keep(const std::string& path, Write how) {
    // The first state wins: a later call for the same path, even with another `how`, would record
    // content the run had already changed.
    for (const Entry& e : entries_)
        if (e.path == path) return;
    Entry e;
    e.path = path;
    e.how = how;
    struct stat sb {};
    if (int err = statPath(path, sb, false); err != 0) {
        if (err == ENOENT) {
            e.kind = Kind::Missing;
        } else {
            e.kind = Kind::Unreadable;
            e.why = Error::fromErrno("lstat", path, err);
        }
    } else if (S_ISLNK(sb.st_mode)) {
        Result<std::string> target = readLink(path);
        e.kind = target ? Kind::Link : Kind::Unreadable;
        if (target)
            e.bytes = std::move(*target);
        else
            e.why = target.error();
    } else if (S_ISREG(sb.st_mode)) {
        Result<std::string> content = readFile(path);
        e.kind = content ? Kind::File : Kind::Unreadable;
        if (content)
            e.bytes = std::move(*content);
        else
            e.why = content.error();
        // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
        // 0100644 becomes 0644.
        e.mode = sb.st_mode & 07777;
        e.uid = sb.st_uid;
        e.gid = sb.st_gid;
    } else {
        e.kind = Kind::Unreadable;
        e.why = Error(strf("%s: не обычный файл", path));
    }
    entries_.push_back(std::move(e));
}

// A Status holds a value only on failure, so `if (Status st = ...)` is the error path and nullopt
// means success.
Status FileBackup::restoreOne(const Entry& e) const {
    struct stat sb {};
    bool exists = statPath(e.path, sb, false) == 0;
    switch (e.kind) {
        case Kind::Unreadable:
            // keep() sets `why` in every branch that chooses Unreadable, so it can be read here.
            return *e.why;
        case Kind::Missing:
            if (!exists) return std::nullopt;
            if (Result<bool> removed = removeFile(e.path); !removed) return removed.error();
            return std::nullopt;
        case Kind::Link: {
            if (exists && S_ISLNK(sb.st_mode)) {
                Result<std::string> now = readLink(e.path);
                if (now && *now == e.bytes) return std::nullopt;
            }
            // Renamed over the path, so the old entry stays until the link is in place.
            return replaceWithSymlink(e.bytes, e.path,
                                      e.path + ".restore-" + std::to_string(::getpid()));
        }
        case Kind::File: {
            // The owner is not compared: equal bytes and mode are enough to leave the file alone.
            if (exists && S_ISREG(sb.st_mode) && (sb.st_mode & 07777) == e.mode) {
                Result<std::string> now = readFile(e.path);
                if (now && *now == e.bytes) return std::nullopt;
            }
            if (e.how == Write::InPlace) return writeFileInPlace(e.path, e.bytes, e.mode);
            if (Status st = writeFileAtomic(e.path, e.bytes, e.mode)) return st;
            // The new file got the umask and this process's owner; the old one had its own.
            if (Status st = setMode(e.path, e.mode)) return st;
            // Giving a file to another owner normally needs root. A failure here is ignored, as
            // content and mode are already back.
            if (::geteuid() == 0) (void)setOwner(e.path, e.uid, e.gid);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

Status FileBackup::restore() {
    Status first;
    // Newest entry first. One failure does not stop the others; the first error is returned with
    // its path.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        Status st = restoreOne(*it);
        if (st && !first) first = Error(strf("восстановление %s", it->path), *st);
    }
    return first;
}

std::vector<std::string> FileBackup::keptPaths() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.path);
    return out;
}

Result<std::vector<std::string>> restoreBackups(std::vector<FileBackup>& backups) {
    std::vector<std::string> paths;
    for (const FileBackup& b : backups)
        for (std::string& p : b.keptPaths()) paths.push_back(std::move(p));
    Status failed;
    // Two backups may hold the same path: if the first kept v1 and the second v2, going backwards
    // writes v2 and then v1, the oldest state.
    for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
        Status st = it->restore();
        if (st && !failed) failed = std::move(st);
    }
    // On failure the caller gets no paths, although other entries may have been restored.
    if (failed) return std::unexpected(std::move(*failed));
    return paths;
}

}  // namespace kvar
