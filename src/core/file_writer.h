#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/string_writer.h"

namespace kvar {

// A StringWriter over an output file that it owns. Unbuffered: every WriteString is written to
// the file before it returns. The path is used as given: callers resolve host paths first.
class FileStringWriter : public StringWriter {
  public:
    // Opens `path` for writing: created with `mode` (less umask) if missing, truncated otherwise.
    // Returns the open writer, or the file system's error ("open /x: permission denied").
    static Result<FileStringWriter> open(const std::string& path, mode_t mode = 0644);

    FileStringWriter(FileStringWriter&& other) noexcept;
    FileStringWriter& operator=(FileStringWriter&& other) noexcept;
    FileStringWriter(const FileStringWriter&) = delete;
    FileStringWriter& operator=(const FileStringWriter&) = delete;
    // Closes the file if still open, ignoring a failure of the close.
    ~FileStringWriter() override;

    // Returns text.size(), or the write error ("write /x: no space left on device").
    Result<size_t> WriteString(std::string_view text) override;

    // Closes the file. Returns the close error, if any; closing twice is a no-op.
    Status close();

    const std::string& path() const { return path_; }

  private:
    FileStringWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

}  // namespace kvar
