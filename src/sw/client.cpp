#include "sw/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/exec.h"
#include "core/file_writer.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "core/plan_seam.h"
#include "core/run_counters.h"
#include "inventory/pass_inventory.h"
#include "inventory/tenant_values.h"
#include "resources/selection.h"
#include "sw/site_content.h"
#include "text/file_backup.h"
#include "text/markup.h"
#include "text/pending_record.h"

namespace kvar {

namespace {

constexpr std::string_view kWAFConf =
    "uninitialized_variable_warn off;\n"
    "rewrite_by_lua_block { require \"solidwall.waf.nginx\"() }\n"
    "content_by_lua_block { require \"solidwall.waf.nginx\"() }\n"
    "log_by_lua_block { require \"solidwall.waf.nginx\"() }\n";

constexpr std::string_view kServerConf =
    "root conf/templates;\n"
    "set $solidwall_request_id \"\";\n"
    "set $solidwall_request_decision \"\";\n"
    "set $solidwall_request_analysis_time \"\";\n"
    "set $solidwall_response_decision \"\";\n"
    "set $solidwall_response_analysis_time \"\";\n"
    "set $solidwall_backend_response_status_code \"\";\n"
    "set $solidwall_backend_header_time \"\";\n"
    "set $reason \"\";\n"
    "location = /__sw {\n"
    "    client_max_body_size 8k;\n"
    "    client_body_buffer_size 8k;\n"
    "    content_by_lua_block { require \"solidwall.waf.nginx.external_api\"() }\n"
    "}\n"
    "include user/server.conf;\n";

std::string ruleLine() {
    std::string out;
    for (int i = 0; i < 59; ++i) out += "═";
    return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
    std::string out(dir);
    out += '/';
    out += name;
    return out;
}

// `text` split around the time of its third line when that is the "# Generated: " header line
// (the header up to and including "# Generated: ", then the rest from the line's end); otherwise
// all of `text` and an empty rest. The time of writing differs on every run and alone must not
// count as a change. Views into `text`, so comparing two site files copies nothing.
struct WithoutGenerated {
    std::string_view head;
    std::string_view rest;
    bool operator==(const WithoutGenerated&) const = default;
};

WithoutGenerated withoutGeneratedLine(std::string_view text) {
    constexpr std::string_view kGenerated = "# Generated: ";
    size_t first = text.find('\n');
    if (first == std::string_view::npos) return {text, {}};
    size_t second = text.find('\n', first + 1);
    if (second == std::string_view::npos) return {text, {}};
    std::string_view third = text.substr(second + 1);
    if (!third.starts_with(kGenerated)) return {text, {}};
    size_t end = third.find('\n');
    std::string_view head = text.substr(0, second + 1 + kGenerated.size());
    if (end == std::string_view::npos) return {head, {}};
    return {head, third.substr(end)};
}

// The old site file for the comparison with `fresh`, in one read in the usual case: a regular
// file returns fewer bytes than asked only at its end, so asking for a little more than the new
// length gets all of a file that can be equal (its time line may differ in length by a few
// bytes), and a full buffer only means a longer file, whose rest is read on the same descriptor.
// O_NONBLOCK: a FIFO planted at the path fails the read instead of holding the pass.
Result<std::string> readOldSite(const std::string& path, size_t freshSize) {
    ReadOptions how;
    how.flags = O_NONBLOCK;
    how.sizeHint = freshSize;
    return readFileWith(path, how);
}

// Whether the site file at `path` holds the same site content as `fresh`; anything unreadable
// counts as changed. The new content is compared as it stands in memory, not read back.
bool siteUnchanged(const std::string& path, std::string_view fresh) {
    Result<std::string> oldText = readOldSite(path, fresh.size());
    if (!oldText) return false;
    return sameSiteContent(*oldText, fresh);
}

// Where one resource's site file, its temporary file and its enabling link live.
struct SitePaths {
    std::string name;  // "solidwall-<sanitised title>-<id>.conf"
    std::string path;
    std::string tmp;
    std::string link;
};

SitePaths sitePaths(const std::string& clientTitle, int64_t id) {
    SitePaths p;
    p.name = strf("solidwall-%s-%d.conf", sanitizeFilename(clientTitle), id);
    p.path = joinPath(hostPath(kSWSiteAvailableDir), p.name);
    p.tmp = p.path + ".tmp";
    p.link = joinPath(hostPath(kSWSiteEnabledDir), p.name);
    return p;
}

// The client's record (PendingRecord) of a site change that is on disk but not yet loaded by the
// server: written before a site file, link or static file is installed, removed only after the
// test and the reload succeeded, so that the next pass tests and reloads what a failed reload or
// a stopped pass left, although the files then compare unchanged.
constexpr std::string_view kReloadOwed = "reload";

PendingRecord pendingRecordOf(const std::string& clientTitle) {
    return PendingRecord(joinPath(hostPath(kSWSiteAvailableDir),
                                  strf("solidwall-%s.pending", sanitizeFilename(clientTitle))),
                         kReloadOwed);
}

// The whole site file, rendered in memory so that it reaches the disk in one write.
std::string renderSite(const Config& cfg, const ResourceData& res) {
    StringBufferWriter buffer;
    // Appending to memory cannot fail.
    (void)writeSWConfigContent(buffer, cfg, res);
    return buffer.str();
}

// Writes the content into the temporary file, which is created (0666 less umask) or truncated.
Status writeTemporary(const std::string& tmp, std::string_view content) {
    Result<FileStringWriter> file = FileStringWriter::open(tmp, 0666);
    if (!file) return Error::wrap("создание временного файла: %w", file.error());
    Result<size_t> wrote = file->WriteString(content);
    // A failed close can be the only sign of a lost write.
    Status closed = file->close();
    Status st = wrote ? closed : Status(wrote.error());
    if (st) {
        (void)removeFile(tmp);
        return Error::wrap("запись конфига: %w", *st);
    }
    return std::nullopt;
}

// Links site-enabled/<name> to ../site-available/<name>; the caller has found nothing at the
// link path (whatever stands there, a link elsewhere, a dangling link, a file, is left alone). A
// new link enables a site only at the next reload, so it is recorded as pending first (when
// `pending`). Returns whether the link was made.
bool enableSite(const std::string& name, const std::string& link, PendingRecord* pending) {
    std::string target = "../site-available/" + name;
    Status err = pending ? pending->record(kReloadOwed) : std::nullopt;
    if (!err) err = createSymlink(target, link);
    if (err) {
        klog("  ⚠ Ошибка создания симлинка: %v", *err);
        return false;
    }
    klog("  ✓ Создан симлинк в site-enabled");
    return true;
}

// Writes one static include file unless the metadata query says something is there already.
Status ensureStaticFile(const std::string& dir, std::string_view name, std::string_view content,
                        PendingRecord* pending) {
    std::string path = joinPath(dir, name);
    struct stat sb {};
    if (statPath(path, sb) != ENOENT) return std::nullopt;
    Status st = pending ? pending->record(kReloadOwed) : std::nullopt;
    if (!st) st = writeFileAtomic(path, content, 0644);
    if (st) return Error(strf("создание %s", name), *st);
    countFileChanged(ProxyKind::LuaWAF);
    klog("✓ Создан файл: %s", path);
    return std::nullopt;
}

// Runs solidwall-nginx with the arguments, standard error merged into the output.
CommandResult runSWNginx(std::vector<std::string> args) {
    return runCommand(Command{"solidwall-nginx", std::move(args), "", true});
}

// "solidwall-nginx -t"; the output of a failed test is logged.
Status testSWNginx() {
    klog("  → Проверка конфигурации SW nginx...");
    CommandResult test = runSWNginx({"-t"});
    countTest(ProxyKind::LuaWAF, !test.error);
    if (test.error) {
        klog("  ✗ Ошибка проверки конфигурации:\n%s", test.output);
        return Error::wrap("nginx -t failed: %w", *test.error);
    }
    klogDone("  ✓ Конфигурация валидна");
    return std::nullopt;
}

// "solidwall-nginx -s reload" after a passed test; the output of a failed reload is logged.
Status signalSWReload() {
    klog("  → Перезагрузка SW nginx...");
    CommandResult reload = runSWNginx({"-s", "reload"});
    countReload(ProxyKind::LuaWAF, !reload.error);
    if (reload.error) {
        klog("  ✗ Ошибка reload:\n%s", reload.output);
        return Error::wrap("nginx -s reload failed: %w", *reload.error);
    }
    return std::nullopt;
}

// Puts back the site files of the client's changed resources after the server refused them:
// left on disk, one client's broken text would fail every later test of the shared server and
// would look unchanged, hence processed, to the next run.
// Returns whether everything was put back.
bool restoreRefused(const std::string& title, std::vector<FileBackup>& changed) {
    if (changed.empty()) return true;
    Result<std::vector<std::string>> paths = restoreBackups(changed);
    if (!paths) {
        klog("  ⚠ Не удалось восстановить файлы клиента %s: %v", title, paths.error());
        return false;
    }
    klog("  ↩ Конфигурация клиента %s отклонена тестом, восстановлены файлы: %v", title, *paths);
    return true;
}

// What writing one resource's site did.
struct SiteWrite {
    bool changed = false;  // the site file's content changed
    bool linked = false;   // the enabling link was made in this run
};

// generateSWConfig; with `before`, the state of a changed file and of a link this run is about
// to make is kept there first. The old file is read once, for the comparison; it is kept (read
// again) only when it changed, which a pass with no change never pays. With `pending`, a change
// is recorded as pending before it is installed.
Result<SiteWrite> writeSite(const std::string& clientTitle, const Config& cfg,
                            const ResourceData& res, FileBackup* before, PendingRecord* pending) {
    SitePaths p = sitePaths(clientTitle, res.L7ResourceID);
    const std::string &name = p.name, &path = p.path, &tmp = p.tmp;
    klog("  → Генерация конфига SW: %s", name);

    std::string content = renderSite(cfg, res);
    SiteWrite out;
    out.changed = !siteUnchanged(path, content);
    // A site whose content is the same stays as it stands: its time line then says when the
    // content last changed, and an idle pass writes nothing.
    if (out.changed)
        if (Status st = writeTemporary(tmp, content)) return std::unexpected(*st);
    struct stat linkStat {};
    bool linkMissing = statPath(p.link, linkStat, false) == ENOENT;
    if (before) {
        if (out.changed) before->keep(path);
        if (linkMissing) before->keep(p.link);
    }
    bool recordedHere = out.changed && pending && !pending->any();
    if (out.changed && pending) {
        if (Status st = pending->record(kReloadOwed)) {
            // Installed without the record, a failed reload would be lost for good.
            (void)removeFile(tmp);
            return std::unexpected(*st);
        }
    }
    // Installed by a rename, so the server never reads a half-written file.
    if (out.changed) {
        if (Status err = renameFile(tmp, path)) {
            (void)removeFile(tmp);
            // Nothing was installed: a site that fails here every run must not reload every run.
            if (recordedHere) pending->clearAll();
            return std::unexpected(Error::wrap("замена конфига: %w", *err));
        }
    }
    if (linkMissing) out.linked = enableSite(name, p.link, pending);
    if (out.changed)
        klog("  ✓ Конфиг %s изменён", name);
    else
        klog("  ℹ Конфиг %s не изменился", name);
    return out;
}

// The host check; true when the client is to be processed here.
bool belongsHere(const PassInventory& inv, const ClientInfo& client) {
    if (clientServedHere(inv.instances(), client)) return true;
    klog(
        "⚠ Клиент %s должен быть на instance '%s', текущий хост '%s' не принадлежит этому "
        "instance",
        client.ClientTitle, client.WAFInstance, inv.hostname());
    klog("  SW не поддерживает автоматическую миграцию, пропускаем");
    return false;
}

}  // namespace

std::string sanitizeFilename(std::string_view title) {
    constexpr std::string_view kUnsafe = "/\\:*?\"<>|";
    std::string out(title);
    for (char& c : out)
        if (kUnsafe.find(c) != std::string_view::npos) c = '_';
    return out;
}

bool sameSiteContent(std::string_view a, std::string_view b) {
    return withoutGeneratedLine(a) == withoutGeneratedLine(b);
}

Result<bool> generateSWConfig(const std::string& clientTitle, const Config& cfg,
                              const ResourceData& res) {
    Result<SiteWrite> wrote = writeSite(clientTitle, cfg, res, nullptr, nullptr);
    if (!wrote) return std::unexpected(wrote.error());
    return wrote->changed;
}

namespace {

// ensureSWStaticFiles; with `pending`, a file about to be written is recorded as pending first.
Status ensureStaticFiles(PendingRecord* pending) {
    std::string dir = hostPath(kSWStaticDir);
    if (Status st = mkdirAll(dir, 0755)) return Error(strf("создание директории %s", dir), *st);
    if (Status st = ensureStaticFile(dir, "waf.conf", kWAFConf, pending)) return st;
    return ensureStaticFile(dir, "server.conf", kServerConf, pending);
}

}  // namespace

Status ensureSWStaticFiles() {
    return ensureStaticFiles(nullptr);
}

Status reloadSWNginx() {
    if (Status st = testSWNginx()) return st;
    return signalSWReload();
}

bool processSWClient(const PassInventory& inv, const std::string& /*instance*/,
                     const std::vector<AppsSettings>& rows, PortAllocator& /*allocator*/,
                     const Config& cfg, const ClientInfo& client) {
    const std::string& title = client.ClientTitle;
    klog("%s", ruleLine());
    klog("SW VENDOR: обработка клиента %s", title);
    klog("%s", ruleLine());

    if (!belongsHere(inv, client)) return false;

    std::vector<ResourceData> resources = fetchSWResourcesData(inv.entries(), rows, cfg);
    if (resources.empty()) {
        klogFailure("⚠ Нет ресурсов с данными для клиента %s, пропускаем", title);
        return false;
    }
    klog("✓ Получено ресурсов для SW: %d", resources.size());

    // Found now, before anything is written: an earlier pass's change still waits to be loaded.
    PendingRecord pending = pendingRecordOf(title);
    if (Status st = ensureStaticFiles(&pending)) klog("⚠ Ошибка создания static файлов: %v", *st);

    // The state before this run of every changed resource's site file and of a link this run
    // created, to be put back if the server refuses the change.
    std::vector<FileBackup> changedFiles;
    bool anyChanged = false;
    for (const auto& res : resources) {
        // A refused value fails only its own site, which keeps the file it has on disk.
        if (Status st = checkResourcePorts(title, res.Settings)) {
            klogFailure("⚠ %v", *st);
            klog("  └─ Конфиг %s не записан, прежний файл оставлен",
                 sitePaths(title, res.L7ResourceID).name);
            countResourceFailed("sw");
            continue;
        }
        FileBackup before;
        Result<SiteWrite> wrote = writeSite(title, cfg, res, &before, &pending);
        if (!wrote) {
            klogFailure("⚠ Ошибка генерации конфига для l7ResourceID %d: %v", res.L7ResourceID,
                        wrote.error());
            countResourceFailed("sw");
            continue;
        }
        if (wrote->changed) {
            countFileChanged(ProxyKind::LuaWAF);
            anyChanged = true;
        }
        if (wrote->changed || wrote->linked) changedFiles.push_back(std::move(before));
    }

    if (anyChanged) {
        klog("→ Конфиги SW изменились, выполняю проверку и reload");
    } else if (pending.any()) {
        klog("→ Изменения SW ещё не загружены сервером, выполняю проверку и reload");
    } else {
        klog("ℹ Конфиги SW не изменились, reload не требуется");
    }
    if (pending.any()) {
        if (Status st = testSWNginx()) {
            klogFailure("⚠ Ошибка reload SW nginx: %v", *st);
            // Taken back, this run's change waits for nothing; an earlier unapplied change,
            // which no backup of this run covers, still does.
            if (restoreRefused(title, changedFiles) && !pending.foundAtStart()) pending.clearAll();
            return false;
        }
        if (Status st = signalSWReload()) {
            klogFailure("⚠ Ошибка reload SW nginx: %v", *st);
            return false;
        }
        pending.clearAll();
        klogDone("✓ SW nginx успешно перезагружен");
    }
    klog("✓ Клиент %s (SW) успешно обработан", title);
    return true;
}

}  // namespace kvar
