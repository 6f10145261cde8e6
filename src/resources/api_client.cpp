/*
 * Fetches a resource's name, aliases and origins as JSON over https. Each getter builds a URL and
 * gives it to fetchAndDecode with the matching decoder; from there makeAPIRequest repeats
 * doAPIRequest until an attempt succeeds or the attempts run out. All requests go through one
 * shared curl handle, so they must run one after another and not overlap in different threads.
 * During a transfer the callbacks fill an Exchange, which supplies the body and tells a failure
 * before the reply from one while its body was being read.
 */
#include "resources/api_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <memory>

#include "core/clock.h"
#include "core/log.h"
#include "resources/api_replies.h"
#include "resources/ip_networks.h"

namespace kvar {

namespace {

// The process's one easy handle: its connection cache survives between requests, so requests
// to the API reuse their connection. Options are reset before every request.
class SharedClient {
  public:
    // The client is built on the first call and lives until the process exits. The handle is null
    // if libcurl could not create it, so callers have to test it.
    static CURL* handle() {
        static SharedClient client;
        return client.handle_;
    }

  private:
    SharedClient() {
        // Global set-up comes before the first handle, and the destructor undoes the two in
        // reverse order.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        handle_ = curl_easy_init();
    }
    ~SharedClient() {
        if (handle_ != nullptr) curl_easy_cleanup(handle_);
        curl_global_cleanup();
    }
    CURL* handle_ = nullptr;
};

// What one exchange saw, filled by the callbacks.
struct Exchange {
    std::string body;
    // Stays 0 until a status line has been seen, as when the connection is refused.
    long lastStatus = 0;
    bool lastHasLocation = false;
    bool headersDone = false;  // the latest header block is complete

    // Whether the reply that the body belongs to has arrived: its header block is complete and
    // it is neither an interim reply nor a redirect that is being followed.
    bool finalHeadersDone() const {
        // A 302 with a Location header is not final, because curl goes on to the next address. A
        // 304 without one is final, since no other reply will follow it.
        bool interim = lastStatus >= 100 && lastStatus < 200;
        bool redirect = lastStatus >= 300 && lastStatus < 400 && lastHasLocation;
        return headersDone && !interim && !redirect;
    }
};

// libcurl may deliver the body in several pieces, each without a terminating zero, so the length
// is passed explicitly. Returning any other number than the bytes received would make it abort the
// transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * count);
    return size * count;
}

// libcurl passes one header line per call, for every reply in a redirect chain. A status line
// opens a new block and clears both flags; otherwise the Location of a 302 would still be set when
// the 200 after it arrives.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        ex->headersDone = false;
        ex->lastHasLocation = false;
        // In "HTTP/1.1 404 Not Found" the first space is at index 8, so the three characters from
        // index 9 give 404. They are copied into a string because atol needs a terminating zero.
        size_t sp = line.find(' ');
        ex->lastStatus = sp == std::string_view::npos
                             ? 0
                             : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
        ex->headersDone = true;
    } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
        // Header names are matched without regard to case, as HTTP requires. The size test comes
        // first to keep the nine-character comparison inside the line, which has no terminator.
        ex->lastHasLocation = true;
    }
    return size * count;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// A URL that parses and uses https: the bearer token travels in a header, so a URL without TLS
// would hand it to anyone on the path.
Status checkURL(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    // With no flags set, a text that lacks a scheme is refused instead of being given a default
    // one.
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) return Error(strf("parse %q: %s", url, curl_url_strerror(rc)));
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK || raw == nullptr)
        return Error(strf("parse %q: нет схемы", url));
    // libcurl allocated `raw`, so it is copied and then released with curl_free before any of the
    // returns below.
    std::string scheme = raw;
    curl_free(raw);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (scheme != "https")
        return Error(
            strf("схема %q не разрешена, токен API передаётся только по https: %s", scheme, url));
    return std::nullopt;
}

template <typename T>
Result<T> fetchAndDecode(const std::string& url, const Config& cfg,
                         Result<T> (*decode)(std::string_view)) {
    // A refused URL fails the same way on every attempt: no retries, no waits.
    if (Status st = checkURL(url))
        return std::unexpected(Error::wrap("ошибка создания запроса: %w", *st));
    // Retries end inside this call. A body that arrives but does not decode is reported at once
    // and not requested again.
    auto body = makeAPIRequest(url, cfg.APIToken, cfg.APICAFile);
    if (!body) return std::unexpected(body.error());
    auto reply = decode(*body);
    if (!reply) return std::unexpected(Error::wrap("ошибка парсинга JSON: %w", reply.error()));
    return reply;
}

}  // namespace

// Makes a single attempt. Only status 200 is a success; any other code, even 204, becomes an error
// that carries the URL and the reply's body.
Result<std::string> doAPIRequest(const std::string& url, const std::string& token,
                                 const std::string& caFile) {
    if (Status st = checkURL(url))
        return std::unexpected(Error::wrap("ошибка создания запроса: %w", *st));
    CURL* h = SharedClient::handle();
    if (h == nullptr)
        return std::unexpected(Error("ошибка создания запроса: libcurl не инициализирован"));
    // Options of the previous request would otherwise stay in force. The CA file shows why that
    // matters: it is set only when a path is given, so an earlier one would carry over.
    curl_easy_reset(h);

    std::string auth = "Authorization: Bearer " + token;
    HeaderList headers(curl_slist_append(nullptr, auth.c_str()), &curl_slist_free_all);
    // Appending to a non-empty list returns the same head, so `headers` still owns the whole list
    // and the result is needed only to detect a failed allocation.
    if (!headers || curl_slist_append(headers.get(), "Content-Type: application/json") == nullptr)
        return std::unexpected(Error("ошибка создания запроса: нет памяти"));

    Exchange ex;
    // Starts empty so that, after a failure, an empty text means curl wrote no detail and the
    // general message for the code is used.
    char detail[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // The limit covers the whole exchange, redirects included, and not each step of it.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(kAPIRequestTimeout.count() * 1000));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Only https, also for redirects: the token must never leave over plain text.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

    // An API that does not answer keeps the pass waiting up to the time limit.
    flushLog();
    CURLcode rc = curl_easy_perform(h);
    // The handle outlives this call; it must not keep pointers into this frame.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    if (rc != CURLE_OK) {
        std::string why = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
        // A connection cut in the middle of a 200 reply's body is reported as a read error. A
        // refused connection, or a failure while a redirect is being followed, is reported as a
        // failed request with its URL.
        if (ex.finalHeadersDone())
            return std::unexpected(Error::wrap("ошибка чтения ответа: %w", Error(why)));
        return std::unexpected(Error(strf("Get %q: %s", url, why)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
        return std::unexpected(
            Error(strf("API вернул код %d, URL: %s, ответ: %s", status, url, ex.body)));
    return std::move(ex.body);
}

Result<std::string> makeAPIRequest(const std::string& url, const std::string& token,
                                   const std::string& caFile) {
    // The loop ends only through its returns. Every kind of failure is tried again, a 404 as much
    // as a time-out, and the last attempt returns its error without waiting first.
    for (int n = 1;; ++n) {
        auto body = doAPIRequest(url, token, caFile);
        if (body) {
            if (n > 1) klog("  ✓ Запрос успешен после %d попыток", n);
            return body;
        }
        if (n == kAPIAttempts)
            return std::unexpected(
                Error::wrap("запрос не удался после %d попыток: %w", kAPIAttempts, body.error()));
        // The wait grows with the square of the attempt number: 1 second after the first failure,
        // 4 after the second, 9 after the third.
        std::chrono::seconds wait(n * n);
        klog("  ⚠ Попытка %d/%d не удалась: %v, повтор через %v", n, kAPIAttempts, body.error(),
             strf("%ds", wait.count()));
        clock().sleep(wait);
    }
}

Result<std::string> getServerName(int64_t id, const Config& cfg) {
    std::string url = cfg.APIBaseURL + strf("/api/v1/l7/resource/%d/global", id);
    auto reply = fetchAndDecode(url, cfg, decodeResourceResponse);
    if (!reply) return std::unexpected(reply.error());
    return reply->L7ResourceName;
}

Result<std::vector<std::string>> getAliases(int64_t id, const Config& cfg) {
    std::string url =
        cfg.APIBaseURL + strf("/api/v1/l7/alias/global?limit=1000&l7ResourceId=%d", id);
    auto reply = fetchAndDecode(url, cfg, decodeAliasResponse);
    if (!reply) return std::unexpected(reply.error());
    std::vector<std::string> out;
    out.reserve(reply->Items.size());
    // The reply is local and not used again, so its strings are moved out instead of copied.
    for (auto& item : reply->Items) out.push_back(std::move(item.Domain));
    return out;
}

Result<std::vector<OriginItem>> getOrigins(int64_t id, const Config& cfg) {
    std::string url =
        cfg.APIBaseURL + strf("/api/v1/l7/origin/global?limit=1000&l7ResourceId=%d", id);
    auto reply = fetchAndDecode(url, cfg, decodeOriginResponse);
    if (!reply) return std::unexpected(reply.error());
    std::vector<OriginItem> out;
    for (auto& item : reply->Items) {
        // Origins inside the configured WAF networks are left out. The result can therefore be
        // empty although the API listed origins, and that is not an error. The address must be
        // tested before the next line moves it away.
        if (isIPInWAFNetworks(item.IP, cfg.WAFNetworks)) continue;
        out.push_back(OriginItem{std::move(item.IP), item.Weight, std::move(item.Mode)});
    }
    return out;
}

}  // namespace kvar
