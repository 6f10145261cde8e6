/*
 * Writes text either to a real descriptor or, while a plan's overlay is installed, into that
 * overlay. open() makes the choice once and fd_ records it for the writer's life: a real
 * descriptor, kOverlayFile, or -1 once closed or moved from. WriteString and close branch on that
 * value.
 */
#include "core/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/fs.h"
#include "core/fs_overlay.h"

namespace kvar {

namespace {
// The descriptor of a writer whose file lives in a plan's overlay.
constexpr int kOverlayFile = -2;
}  // namespace

Result<FileStringWriter> FileStringWriter::open(const std::string& path, mode_t mode) {
    if (FsOverlay* o = fsOverlay()) {
        // Writing empty text stands in for O_CREAT and O_TRUNC; later writes append.
        if (Status st = o->writeFile(path, "", mode)) return std::unexpected(*st);
        return FileStringWriter(kOverlayFile, path);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(Error::fromErrno("open", path, errno));
    return FileStringWriter(fd, path);
}

// The source is left at -1, so its destructor closes nothing.
FileStringWriter::FileStringWriter(FileStringWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileStringWriter& FileStringWriter::operator=(FileStringWriter&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

FileStringWriter::~FileStringWriter() {
    close();
}

Result<size_t> FileStringWriter::WriteString(std::string_view text) {
    if (fd_ == kOverlayFile) {
        FsOverlay* o = fsOverlay();
        // An overlay removed since open() makes the write fail like one on a closed file.
        Status st = o ? o->appendFile(path_, text) : Error::fromErrno("write", path_, EBADF);
        if (st) return std::unexpected(*st);
        return text.size();
    }
    if (fd_ < 0) return std::unexpected(Error::fromErrno("write", path_, EBADF));
    if (Status st = writeAll(fd_, text, path_)) return std::unexpected(*st);
    return text.size();
}

Status FileStringWriter::close() {
    if (fd_ == kOverlayFile) fd_ = -1;
    if (fd_ < 0) return std::nullopt;
    // fd_ is cleared before the result is known, so a failed close is not repeated on a number the
    // system may have reused.
    int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return Error::fromErrno("close", path_, errno);
    return std::nullopt;
}

}  // namespace kvar
