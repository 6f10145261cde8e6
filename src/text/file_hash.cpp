#include "text/file_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/fs.h"
#include "core/fs_overlay.h"
#include "core/log.h"

namespace kvar {

namespace {

// Bytes read per step when hashing a file.
constexpr size_t kChunkSize = 64 * 1024;

// The SHA-256 implementation, fetched once for the process.
const EVP_MD* sha256() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

// OpenSSL failing to hash in memory is not an environment failure but a broken library.
[[noreturn]] void digestFailed() {
    std::fputs("SHA-256: OpenSSL digest failed\n", stderr);
    std::abort();
}

std::string toHex(const unsigned char* digest, unsigned int len) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(size_t{len} * 2, '\0');
    for (unsigned int i = 0; i < len; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return out;
}

struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Closes a file descriptor when it goes out of scope; a failed close is ignored.
class FdCloser {
  public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() { ::close(fd_); }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

  private:
    int fd_;
};

}  // namespace

std::string getStringHash(std::string_view content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (sha256() == nullptr ||
        EVP_Digest(content.data(), content.size(), digest, &len, sha256(), nullptr) != 1) {
        digestFailed();
    }
    return toHex(digest, len);
}

Result<std::string> getFileHash(const std::string& path) {
    // A plan's files live in memory: hashed as the door reads them.
    if (fsOverlay()) {
        Result<std::string> content = readFile(path);
        if (!content) return std::unexpected(content.error());
        return getStringHash(*content);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::fromErrno("open", path, errno));
    FdCloser closer(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || sha256() == nullptr || EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) != 1) {
        digestFailed();
    }
    std::array<char, kChunkSize> buf;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::fromErrno("read", path, errno));
        }
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) digestFailed();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) digestFailed();
    return toHex(digest, len);
}

Result<bool> writeFileIfChanged(const std::string& path, std::string_view content,
                                const BeforeWrite& before, mode_t newMode) {
    std::string oldHash;
    struct stat st;
    if (statPath(path, st) == 0) {
        Result<std::string> h = getFileHash(path);
        if (h) {
            oldHash = std::move(*h);
        } else {
            Logger::log("    ⚠ Ошибка чтения старого файла, перезаписываем");
        }
    }
    std::string newHash = getStringHash(content);
    if (!oldHash.empty() && oldHash == newHash) return false;
    if (!oldHash.empty()) {
        klog("    → Хеш изменился: old=%s... new=%s...", oldHash.substr(0, 8),
             newHash.substr(0, 8));
    }
    if (before) {
        if (Status err = before()) return std::unexpected(std::move(*err));
    }
    // In place, not renamed: the container files written here are bind-mounted one file each.
    if (Status err = writeFileInPlace(path, content, newMode))
        return std::unexpected(std::move(*err));
    return true;
}

}  // namespace kvar
