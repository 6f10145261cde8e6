#include "front/front_file.h"

#include "core/exec.h"
#include "core/file_writer.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "core/plan_seam.h"
#include "core/run_counters.h"
#include "front/front_resource.h"
#include "text/file_hash.h"
#include "text/markup.h"
#include "text/proxy_shared.h"
#include "text/strings.h"

namespace kvar {

namespace {

// The map gives $proxy_connection "upgrade" for a protocol upgrade and "" otherwise; the
// standard settings of every front server send it as the Connection header.
constexpr std::string_view kHead =
    "# angie configuration file\n"
    "# inserts into http location\n"
    "\n"
    "# Map для автоматического определения Connection header\n"
    "# Для WebSocket: Connection: upgrade, для HTTP: Connection: '' (пустое для keepalive)\n"
    "map $http_upgrade $proxy_connection {\n"
    "    default upgrade;\n"
    "    ''      '';\n"
    "}\n"
    "\n";

// A digest prefix for the log lines: the first 12 characters, or all of a shorter one.
std::string short12(const std::string& digest) {
    return digest.substr(0, 12);
}

// Writes the head and every resource's section. Errors: a resource without ports (the content
// is useless then), or the first failed write.
Status writeFrontContent(StringWriter& out, const std::string& tmpPath,
                         const std::vector<ResourceData>& resources, const PortPlan& plan,
                         const Config& cfg) {
    FirstErrorWriter w(out);
    w.WriteString(kHead);
    for (const auto& res : resources) {
        auto it = plan.find(res.L7ResourceID);
        if (it == plan.end())
            return Error(strf("не найдены порты для l7ResourceID %d", res.L7ResourceID));
        writeAngieResourceConfig(w, it->second, cfg, res);
        if (w.error()) break;  // nothing more would reach the file
    }
    if (w.error()) return Error(strf("ошибка записи временного файла %s", tmpPath), *w.error());
    return std::nullopt;
}

Status writeDigest(const std::string& path, const std::string& digest) {
    Result<FileStringWriter> f = FileStringWriter::open(path, 0644);
    if (!f) return f.error();
    Result<size_t> wrote = f->WriteString(digest);
    Status closed = f->close();
    if (!wrote) return wrote.error();
    return closed;
}

}  // namespace

std::string angieConfigPath(std::string_view clientTitle) {
    return strf("%s/angie-kvar-%s.conf", kAngieConfigDir, clientTitle);
}

Result<bool> generateAngieConfigsWithoutReload(std::string_view clientTitle,
                                               const std::vector<ResourceData>& resources,
                                               const PortPlan& plan, const Config& cfg) {
    Result<FrontInstall> install = installAngieConfig(clientTitle, resources, plan, cfg);
    if (!install) return std::unexpected(install.error());
    return install->changed;
}

Result<FrontInstall> installAngieConfig(std::string_view clientTitle,
                                        const std::vector<ResourceData>& resources,
                                        const PortPlan& plan, const Config& cfg) {
    klog("Генерация конфигов Angie для %s", clientTitle);
    const std::string dir = hostPath(kAngieConfigDir);
    const std::string frontPath = hostPath(angieConfigPath(clientTitle));
    const std::string hashPath = frontPath + ".hash";
    const std::string tmpPath = frontPath + ".tmp";

    if (Status st = mkdirAll(dir, 0755))
        return std::unexpected(Error(strf("ошибка создания директории %s", dir), *st));

    // Rendered and hashed in memory: an unchanged file costs no temporary file at all.
    StringBufferWriter content;
    if (Status st = writeFrontContent(content, tmpPath, resources, plan, cfg))
        return std::unexpected(*st);
    const std::string newDigest = getStringHash(content.str());
    std::string oldDigest;
    if (Result<std::string> stored = readFile(hashPath))
        oldDigest = std::string(trimSpace(*stored));

    if (oldDigest == newDigest) {
        klog("  ℹ Конфигурация Angie не изменилась (SHA256: %s), reload не требуется",
             short12(newDigest));
        return FrontInstall{};
    }
    Result<FileStringWriter> tmp = FileStringWriter::open(tmpPath, 0666);
    if (!tmp)
        return std::unexpected(
            Error(strf("ошибка создания временного файла %s", tmpPath), tmp.error()));
    Result<size_t> wrote = tmp->WriteString(content.str());
    Status closed = tmp->close();
    Status st = !wrote ? Status(wrote.error()) : closed;
    if (st) {
        (void)removeFile(tmpPath);
        return std::unexpected(Error(strf("ошибка записи временного файла %s", tmpPath), *st));
    }
    FrontInstall install;
    install.changed = true;
    install.oldDigest = oldDigest;
    install.previous.keep(frontPath);
    // The stored digest says what Angie runs: it goes before the new file is installed and comes
    // back only after Angie reloaded it (recordAngieConfigApplied), so a pass that stops in
    // between, or a reload that fails or waits, leaves the next pass a change to finish.
    if (!oldDigest.empty()) {
        if (Result<bool> removed = removeFile(hashPath); !removed)
            klog("  ⚠ Не удалось удалить хеш %s: %v", hashPath, removed.error());
    }
    if (Status cause = renameFile(tmpPath, frontPath)) {
        (void)removeFile(tmpPath);
        // Nothing was installed: the old file is still the one Angie runs.
        if (!oldDigest.empty()) (void)writeDigest(hashPath, oldDigest);
        return std::unexpected(Error::wrap("ошибка замены конфига: %w", *cause));
    }

    countFileChanged(ProxyKind::Front);
    if (!oldDigest.empty())
        klog("  ✓ Конфиг Angie обновлён: %s (SHA256: %s → %s) (БЕЗ reload)", frontPath,
             short12(oldDigest), short12(newDigest));
    else
        klog("  ✓ Конфиг Angie создан: %s (БЕЗ reload)", frontPath);
    return install;
}

FrontTest testAngieConfig() {
    klog("  → Проверка конфигурации Angie (angie -t)");
    CommandResult r = runCommand(Command{"angie", {"-t"}, "", true});
    countTest(ProxyKind::Front, !r.error);
    if (r.error) {
        // What the front said names the file and line it refused.
        for (std::string_view rest = trimSpace(r.output); !rest.empty();) {
            size_t end = rest.find('\n');
            klog("    └─ %s", std::string(rest.substr(0, end)));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        return {Error::wrap("angie -t: %w", *r.error), r.output};
    }
    klogDone("  ✓ Конфигурация Angie прошла проверку");
    return {std::nullopt, r.output};
}

void takeBackAngieConfig(std::string_view clientTitle, FrontInstall& install, bool restoreDigest) {
    const std::string frontPath = hostPath(angieConfigPath(clientTitle));
    if (Status st = install.previous.restore()) {
        klogFailure("  ❌ Не удалось вернуть прежний конфиг Angie для %s: %v", clientTitle, *st);
        return;
    }
    if (restoreDigest && !install.oldDigest.empty()) {
        if (Status st = writeDigest(frontPath + ".hash", install.oldDigest))
            klog("  ⚠ Не удалось сохранить хеш: %v", *st);
    }
    if (pathExists(frontPath))
        klog("  → Возвращён прежний конфиг Angie: %s", frontPath);
    else
        klog("  → Новый конфиг Angie убран: %s", frontPath);
}

bool reloadAngie() {
    klog("  Перезагрузка Angie...");
    // The output is not used; only the exit status tells the outcome.
    CommandResult r = runCommand(Command{"systemctl", {"reload", "angie"}, "", true});
    countReload(ProxyKind::Front, !r.error);
    if (r.error) {
        klog("  ⚠ Ошибка перезагрузки Angie: %v", *r.error);
        return false;
    }
    klogDone("  ✓ Angie перезагружен");
    return true;
}

void recordAngieConfigApplied(std::string_view clientTitle) {
    const std::string frontPath = hostPath(angieConfigPath(clientTitle));
    Result<std::string> digest = getFileHash(frontPath);
    Status st = digest ? writeDigest(frontPath + ".hash", *digest)
                       : Status(Error::wrap("ошибка вычисления SHA256: %w", digest.error()));
    // Without it the next run only replaces the file and reloads once more.
    if (st) klog("  ⚠ Не удалось сохранить хеш: %v", *st);
}

}  // namespace kvar
