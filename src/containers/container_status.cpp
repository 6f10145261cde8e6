#include "containers/container_status.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/exec.h"
#include "core/log.h"
#include "core/plan_seam.h"
#include "settings/settings.h"
#include "text/strings.h"

namespace kvar {

namespace {

using Listing = ContainerListing;

struct PassState {
    std::optional<Listing> listing;  // none: the next question lists the engine
    bool socketFailed = false;       // the socket could not be asked: commands from now on
    bool commandTimedOut = false;    // `docker ps` hung: the engine is not asked again
};

PassState g_passState;
PassState* g_pass = nullptr;

// One `docker ps -a` for every container of the engine, names and states.
Result<Listing> listByCommand() {
    CommandResult r = runCommand(
        Command{"docker", {"ps", "-a", "--format", "{{.Names}}\t{{.State}}"}, "", false});
    if (r.timedOut && g_pass) {
        // Every later question would wait as long again: a hung engine would hold the pass for
        // a time-out per question.
        klog(
            "⚠ Docker Engine не ответил на docker ps: до конца прохода контейнеры не "
            "запрашиваются");
        g_pass->commandTimedOut = true;
    }
    if (r.error) return std::unexpected(*r.error);
    return parseDockerPsListing(r.output);
}

// A hung engine must not hold the pass: the whole exchange is over within a few seconds.
constexpr long kEngineConnectTimeoutMs = 1000;
constexpr long kEngineTimeoutMs = 3000;

size_t appendBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The body of GET `target` from the engine's HTTP API on the unix socket, or why the engine could
// not be asked there.
Result<std::string> engineGet(const std::string& socketPath, const std::string& target) {
    struct stat st {};
    if (::stat(socketPath.c_str(), &st) != 0)
        return std::unexpected(Error::fromErrno("stat", socketPath, errno));
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(Error("это не сокет"));
    static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(initialized ? curl_easy_init() : nullptr,
                                                          &curl_easy_cleanup);
    if (!h) return std::unexpected(Error("libcurl не инициализирован"));
    std::string body;
    char detail[CURL_ERROR_SIZE] = {};
    // The host name only fills the Host header; the socket is the address.
    std::string url = "http://localhost" + target;
    curl_easy_setopt(h.get(), CURLOPT_UNIX_SOCKET_PATH, socketPath.c_str());
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, kEngineConnectTimeoutMs);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, kEngineTimeoutMs);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    if (CURLcode rc = curl_easy_perform(h.get()); rc != CURLE_OK)
        return std::unexpected(Error(detail[0] != '\0' ? detail : curl_easy_strerror(rc)));
    long code = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) return std::unexpected(Error(strf("ответ со статусом %d", code)));
    return body;
}

// GET /containers/json?all=1: a list of objects, each with its names (with a leading slash) and
// its state. Anything else means the engine could not be asked.
Result<Listing> listBySocket(const std::string& socketPath) {
    Result<std::string> body = engineGet(socketPath, "/containers/json?all=1");
    if (!body) return std::unexpected(body.error());
    return parseEngineListing(*body);
}

// The engine's list, or why even the command could not list it.
Result<Listing> listEngine() {
    std::string socketPath = dockerStatusSocket();
    if (!socketPath.empty() && !(g_pass && g_pass->socketFailed)) {
        Result<Listing> bySocket = listBySocket(socketPath);
        if (bySocket) return std::move(*bySocket);
        // Never "no such container" for an engine that could not be asked: a pass would start
        // every running container again and leave the surplus ones undrained.
        klog(
            "⚠ Docker Engine не ответил на DOCKER_STATUS_SOCKET %s: %v; статус контейнеров до "
            "конца прохода запрашивается командами docker",
            socketPath, bySocket.error());
        if (g_pass) g_pass->socketFailed = true;
    }
    if (g_pass && g_pass->commandTimedOut)
        return std::unexpected(Error("docker ps не ответил в этом проходе"));
    return listByCommand();
}

ContainerStatus find(const Listing& listing, const std::string& name) {
    auto it = listing.find(name);
    return it == listing.end() ? ContainerStatus{} : it->second;
}

// Keeps a listing in the pass; a failed one leaves none.
void keep(Result<Listing> listing) {
    if (listing)
        g_pass->listing = std::move(*listing);
    else
        g_pass->listing.reset();
}

ContainerStatus ask(const std::string& name, bool afresh) {
    // A plan answers for the containers its recorded commands would have changed.
    if (PlanSeam* plan = planSeam())
        if (std::optional<ModelledContainer> m = plan->container(name))
            return {m->exists, m->running};
    if (!g_pass) {
        Result<Listing> listing = listEngine();
        return listing ? find(*listing, name) : ContainerStatus{};
    }
    // A failed listing is not kept: the next question asks again, as each question did alone.
    if (afresh || !g_pass->listing) keep(listEngine());
    return g_pass->listing ? find(*g_pass->listing, name) : ContainerStatus{};
}

}  // namespace

ContainerStatus checkContainerStatus(const std::string& name) {
    return ask(name, false);
}

ContainerStatus checkContainerStatusAfresh(const std::string& name) {
    return ask(name, true);
}

Status engineListingError() {
    if (g_pass && g_pass->listing) return std::nullopt;
    Result<Listing> listing = listEngine();
    if (!listing) return listing.error();
    if (g_pass) g_pass->listing = std::move(*listing);
    return std::nullopt;
}

Result<PublishedPorts> publishedPorts() {
    std::string socketPath = dockerStatusSocket();
    if (!socketPath.empty() && !(g_pass && g_pass->socketFailed)) {
        if (Result<std::string> body = engineGet(socketPath, "/containers/json"))
            return parseEnginePorts(*body);
    }
    CommandResult r =
        runCommand(Command{"docker", {"ps", "--format", "{{.Names}}\t{{.Ports}}"}, "", false});
    if (r.error) return std::unexpected(*r.error);
    return parseDockerPsPorts(r.output);
}

void forgetContainerListing() {
    if (g_pass) g_pass->listing.reset();
}

ContainerStatusPass::ContainerStatusPass() {
    g_passState = PassState{};
    g_pass = &g_passState;
}

ContainerStatusPass::~ContainerStatusPass() {
    g_pass = nullptr;
    g_passState = PassState{};
}

}  // namespace kvar
