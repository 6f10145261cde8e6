/*
 * Tightens an existing credential file's mode in place and logs the old and new bits.
 */
#include "kvar/credential_files.h"

#include <sys/stat.h>

#include <cstdio>

#include "core/fs.h"
#include "core/log.h"

namespace kvar {

namespace {

std::string octal(mode_t m) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
    return buf;
}

}  // namespace

void restrictToOwner(const std::string& path) {
    struct stat sb {};
    if (statPath(path, sb, false) != 0 || !S_ISREG(sb.st_mode)) return;
    // The mask drops the file type, so 0100600 compares equal to 0600 and needs no chmod, while a
    // setuid, setgid or sticky bit still counts as a difference.
    const mode_t was = sb.st_mode & 07777;
    if (was == kCredentialFileMode) return;
    if (Status st = setMode(path, kCredentialFileMode)) {
        klog("    ⚠ Не удалось исправить права %s: %v", path, *st);
        return;
    }
    klog("    ✓ Права %s исправлены: %s → %s", path, octal(was), octal(kCredentialFileMode));
}

}  // namespace kvar
