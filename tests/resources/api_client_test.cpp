/*
 * Drives the API client through real requests to a stub HTTPS server and checks the returned
 * values, the error texts, the log lines and the waits between attempts. A typical test routes a
 * path to scripted replies, builds a Config aimed at the stub, makes the call, then compares the
 * result with what the stub recorded. RecordingClock and LogCapture must be in scope before the
 * call, because the tests read the retry waits and log lines from them afterwards. The tests of
 * plain http use a bare TCP listener to show that no connection was opened.
 */
#include "resources/api_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "recording_clock.h"
#include "support/api_stub.h"
#include "support/log_capture.h"

namespace kvar {
namespace {

using namespace std::chrono_literals;
using testing::ApiStub;
using testing::LogCapture;
using testing::RecordingClock;
using testing::StubReply;

// The text is distinctive so that tests can search errors and logs for it and expect npos.
const std::string kToken = "tok-7f3a-secret";
const std::string kResourcePath = "/api/v1/l7/resource/7/global";
// The id 7 has to match the first argument of the getter calls. The error text expected in
// ClientErrorsAreRetriedAndTheLastOneIsWrapped contains this whole string, so changing the limit
// or the parameter order breaks that test as well.
const std::string kAliasPath = "/api/v1/l7/alias/global?limit=1000&l7ResourceId=7";
const std::string kOriginPath = "/api/v1/l7/origin/global?limit=1000&l7ResourceId=7";

// The argument is pasted in as raw JSON, not as a quoted string: resultBody("[]") gives
// {"data":{"result":[]}}. This lets a case pass a result of the wrong type.
std::string resultBody(const std::string& result) {
    return R"({"data":{"result":)" + result + "}}";
}

// The network set here is what makes the origin tests drop 10.x.x.x addresses, so changing it
// changes their expected lists. The stub then turns this base into the configuration the client
// uses.
Config configFor(const ApiStub& stub) {
    Config cfg;
    cfg.APIToken = kToken;
    cfg.WAFNetworks = {"10.0.0.0/8"};
    return stub.config(cfg);
}

TEST(APIRetry, TwoFailuresThenSuccessFollowTheSchedule) {
    ApiStub stub;
    // Replies are taken in order, one per attempt: two 503s use up the first two attempts and the
    // third gets the name.
    stub.route(
        kResourcePath,
        {{503, "busy"}, {503, "busy"}, {200, resultBody(R"({"l7ResourceName":"shop.example"})")}});
    RecordingClock clock;
    LogCapture log;

    auto name = getServerName(7, configFor(stub));

    ASSERT_TRUE(name.has_value()) << name.error().text();
    EXPECT_EQ(*name, "shop.example");
    std::string url = stub.baseURL() + kResourcePath;
    // The log holds one line per failed attempt, with the wait that follows it, and a closing line
    // that counts all attempts, including the successful one.
    std::vector<std::string> want = {"  ⚠ Попытка 1/3 не удалась: API вернул код 503, URL: " + url +
                                         ", ответ: busy, повтор через 1s",
                                     "  ⚠ Попытка 2/3 не удалась: API вернул код 503, URL: " + url +
                                         ", ответ: busy, повтор через 4s",
                                     "  ✓ Запрос успешен после 3 попыток"};
    EXPECT_EQ(log.lines(), want);
    // Three attempts leave two gaps, 1s after the first and 4s after the second; nothing is waited
    // after a success.
    EXPECT_EQ(clock.sleeps, (std::vector<Clock::duration>{1s, 4s}));
}

TEST(APIRetry, EveryAttemptCarriesTheTwoHeaders) {
    ApiStub stub;
    // An empty result object still decodes, to an empty name, so it is enough to end the retries
    // with success.
    stub.route(kResourcePath, {{503, "busy"}, {200, resultBody("{}")}});
    RecordingClock clock;
    LogCapture log;

    ASSERT_TRUE(getServerName(7, configFor(stub)).has_value());

    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The loop covers the failed request and its repeat, so a header set only on the first attempt
    // would be caught.
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, kResourcePath);
        EXPECT_EQ(r.headers.at("Authorization"), "Bearer " + kToken);
        EXPECT_EQ(r.headers.at("Content-Type"), "application/json");
    }
}

TEST(APIRequest, EmptyTokenStillSendsTheHeader) {
    ApiStub stub;
    stub.route("/x", {{200, "ok"}});

    // Calling doAPIRequest directly keeps retries and JSON decoding out of the test, so the plain
    // body "ok" counts as success.
    ASSERT_TRUE(doAPIRequest(stub.baseURL() + "/x", "", ApiStub::caFile()).has_value());

    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Checked first because at() throws when the key is absent.
    ASSERT_TRUE(requests[0].headers.contains("Authorization"));
    EXPECT_EQ(requests[0].headers.at("Authorization"), "Bearer ");
}

TEST(APIRetry, ClientErrorsAreRetriedAndTheLastOneIsWrapped) {
    ApiStub stub;
    // Only one reply is scripted while three requests are expected, so the test relies on the stub
    // repeating it.
    stub.route(kAliasPath, {{404, "not found"}});
    RecordingClock clock;
    LogCapture log;

    auto aliases = getAliases(7, configFor(stub));

    ASSERT_FALSE(aliases.has_value());
    std::string url = stub.baseURL() + kAliasPath;
    // The wrapper adds the attempt count in front, and the text of the last failure follows
    // unchanged. A 404 goes through the same three attempts as a 503.
    EXPECT_EQ(
        aliases.error().text(),
        "запрос не удался после 3 попыток: API вернул код 404, URL: " + url + ", ответ: not found");
    EXPECT_EQ(stub.requests().size(), 3u);
    // There is no wait after the third failure, since no attempt follows it.
    EXPECT_EQ(clock.sleeps, (std::vector<Clock::duration>{1s, 4s}));
    // Two retry lines; the final failure is the caller's to log.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.text().find(kToken), std::string::npos);
}

TEST(APIClient, FirstAttemptSuccessLogsNothingAndReusesTheConnection) {
    ApiStub stub;
    stub.route(kResourcePath, {{200, resultBody(R"({"l7ResourceName":"a.example"})")}});
    stub.route(kAliasPath, {{200, resultBody(R"({"items":[{"domain":"b.example"}]})")}});
    stub.route(kOriginPath, {{200, resultBody(R"({"items":[{"ip":"192.0.2.1"}]})")}});
    RecordingClock clock;
    LogCapture log;
    // One Config serves all three calls, so they address the same server and can share a
    // connection.
    Config cfg = configFor(stub);

    ASSERT_TRUE(getServerName(7, cfg).has_value());
    ASSERT_TRUE(getAliases(7, cfg).has_value());
    ASSERT_TRUE(getOrigins(7, cfg).has_value());

    EXPECT_TRUE(log.lines().empty()) << log.text();
    EXPECT_TRUE(clock.sleeps.empty());
    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Equal client ports mean the requests came over the same TCP connection; a separate one open
    // at the same time would have its own port.
    EXPECT_EQ(requests[1].clientPort, requests[0].clientPort);
    EXPECT_EQ(requests[2].clientPort, requests[0].clientPort);
}

// Server name replies: the typing is strict for every field, used or not.
struct ResourceReplyCase {
    // Also used as the test name suffix, so it must be unique and made of letters and digits only,
    // as GoogleTest requires.
    const char* name;
    std::string body;
    std::string serverName;  // expected when `fails` is false
    bool fails;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const ResourceReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class ResourceReply : public ::testing::TestWithParam<ResourceReplyCase> {};

TEST_P(ResourceReply, DecodesStrictly) {
    // Static, so one server is shared by all cases of this suite. Its request list therefore keeps
    // growing from case to case, and routing the same path again has to replace the earlier reply.
    static ApiStub stub;
    const auto& c = GetParam();
    stub.route(kResourcePath, {{200, c.body}});
    // Taken before the call because earlier cases have already left requests in the shared stub;
    // only the difference of one is checked below.
    size_t before = stub.requests().size();
    LogCapture log;

    auto name = getServerName(7, configFor(stub));

    if (c.fails) {
        // If decoding succeeds by mistake, the message shows the name that came out.
        ASSERT_FALSE(name.has_value()) << *name;
        EXPECT_TRUE(name.error().text().starts_with("ошибка парсинга JSON: "))
            << name.error().text();
    } else {
        ASSERT_TRUE(name.has_value()) << name.error().text();
        EXPECT_EQ(*name, c.serverName);
    }
    // A reply that does not decode is not asked for again.
    EXPECT_EQ(stub.requests().size(), before + 1);
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

// Numbers must be plain integers that fit in 64 signed bits: 1.5 and 1e3 both fail, although 1e3
// is a whole value. 9223372036854775807 passes and the next number up fails. Key case does not
// matter, unknown keys are skipped, and null or absent fields leave the name empty. A wrong type
// in wafEnabled or createdAt fails the reply even though only the name is returned.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceReply,
    ::testing::Values(
        ResourceReplyCase{"full", resultBody(R"({"l7ResourceId":7,"l7ResourceName":"a.example",
            "createdAt":1700000000,"l7ResourceIsActive":1,"modifiedAt":1700000001,
            "protectedIp":"192.0.2.5","http2Support":0,"grpcSupport":0,"wafMode":2,
            "wafEnabled":1,"extra":{"x":[1,2]}})"),
                          "a.example", false},
        ResourceReplyCase{"wafEnabledBool",
                          resultBody(R"({"l7ResourceName":"a","wafEnabled":true})"), "", true},
        ResourceReplyCase{"nameNumber", resultBody(R"({"l7ResourceName":5})"), "", true},
        ResourceReplyCase{"createdAtFraction", resultBody(R"({"createdAt":1.5})"), "", true},
        ResourceReplyCase{"createdAtExponent", resultBody(R"({"createdAt":1e3})"), "", true},
        ResourceReplyCase{"createdAtQuoted", resultBody(R"({"createdAt":"17"})"), "", true},
        ResourceReplyCase{"idBeyond64Bits", resultBody(R"({"l7ResourceId":9223372036854775808})"),
                          "", true},
        ResourceReplyCase{"idAtLimit", resultBody(R"({"l7ResourceId":9223372036854775807,
            "modifiedAt":-9223372036854775808,"l7ResourceName":"b"})"),
                          "b", false},
        ResourceReplyCase{"keysInOtherCase",
                          resultBody(R"({"L7RESOURCENAME":"c.example","WafEnabled":1})"),
                          "c.example", false},
        ResourceReplyCase{"nullsAndMissing",
                          resultBody(R"({"l7ResourceName":null,"wafEnabled":null})"), "", false},
        ResourceReplyCase{"noData", "{}", "", false},
        ResourceReplyCase{"resultNotObject", resultBody("[]"), "", true},
        ResourceReplyCase{"notJSON", "<html>oops</html>", "", true},
        ResourceReplyCase{"trailingData", resultBody("{}") + " x", "", true},
        ResourceReplyCase{"empty", "", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct ListReplyCase {
    const char* name;
    std::string body;
    // Compared only when `fails` is false; the failing cases leave it empty.
    std::vector<std::string> aliases;
    bool fails;
};

void PrintTo(const ListReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class AliasReply : public ::testing::TestWithParam<ListReplyCase> {};

TEST_P(AliasReply, DomainsInOrder) {
    // Shared by the cases as in ResourceReply, but no request count is compared here, so the
    // growing list does not matter.
    static ApiStub stub;
    const auto& c = GetParam();
    stub.route(kAliasPath, {{200, c.body}});

    auto aliases = getAliases(7, configFor(stub));

    if (c.fails) {
        ASSERT_FALSE(aliases.has_value());
        EXPECT_TRUE(aliases.error().text().starts_with("ошибка парсинга JSON: "))
            << aliases.error().text();
    } else {
        ASSERT_TRUE(aliases.has_value()) << aliases.error().text();
        EXPECT_EQ(*aliases, c.aliases);
    }
}

// Five items give five aliases: duplicates stay, and both an empty domain and an item without one
// become an empty string. Absent, null and empty items all mean an empty list, while an object in
// their place is an error. A quoted id fails the reply although the aliases do not use it.
INSTANTIATE_TEST_SUITE_P(
    Cases, AliasReply,
    ::testing::Values(
        ListReplyCase{"unchangedWithDuplicatesAndEmpty",
                      resultBody(R"({"items":[{"id":1,"domain":"b.example","useCustomSsl":0,
                        "useLetsencryptSsl":1,"sslExpireDate":0,"createdAt":5,"l7ResourceId":7},
                        {"domain":"a.example"},{"domain":"b.example"},{"domain":""},{}]})"),
                      {"b.example", "a.example", "b.example", "", ""},
                      false},
        ListReplyCase{"emptyItems", resultBody(R"({"items":[]})"), {}, false},
        ListReplyCase{"missingItems", resultBody("{}"), {}, false},
        ListReplyCase{"nullItems", resultBody(R"({"items":null})"), {}, false},
        ListReplyCase{"domainNumber", resultBody(R"({"items":[{"domain":1}]})"), {}, true},
        ListReplyCase{
            "unusedIdQuoted", resultBody(R"({"items":[{"id":"1","domain":"a"}]})"), {}, true},
        ListReplyCase{"itemsObject", resultBody(R"({"items":{}})"), {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(APIOrigins, DropsOriginsInsideTheWAFNetworks) {
    ApiStub stub;
    stub.route(kOriginPath, {{200, resultBody(R"({"items":[
                    {"id":1,"ip":"10.1.2.3","weight":5,"mode":"primary","comment":"","createdAt":1},
                    {"id":2,"ip":"192.0.2.10","weight":3,"mode":"backup","comment":"dc2"},
                    {"id":3,"ip":"origin.example","weight":0}]})")}});

    auto origins = getOrigins(7, configFor(stub));

    ASSERT_TRUE(origins.has_value()) << origins.error().text();
    ASSERT_EQ(origins->size(), 2u);
    // The survivors keep the order of the reply, so the second item moves to index 0 with its own
    // weight and mode.
    EXPECT_EQ((*origins)[0].IP, "192.0.2.10");
    EXPECT_EQ((*origins)[0].Weight, 3);
    EXPECT_EQ((*origins)[0].Mode, "backup");
    EXPECT_EQ((*origins)[1].IP, "origin.example");
    EXPECT_EQ((*origins)[1].Weight, 0);
}

// Filtering out every origin is a success with an empty list, so callers must not take an empty
// list for a failed request.
TEST(APIOrigins, AllInsideTheNetworksGivesAnEmptyList) {
    ApiStub stub;
    stub.route(kOriginPath,
               {{200, resultBody(R"({"items":[{"ip":"10.0.0.1"},{"ip":"10.255.0.9"}]})")}});

    auto origins = getOrigins(7, configFor(stub));

    ASSERT_TRUE(origins.has_value()) << origins.error().text();
    EXPECT_TRUE(origins->empty());
}

// One bad weight fails the whole reply; the item is neither skipped nor rounded.
TEST(APIOrigins, WeightWithFractionFailsTheReply) {
    ApiStub stub;
    stub.route(kOriginPath, {{200, resultBody(R"({"items":[{"ip":"192.0.2.1","weight":1.5}]})")}});

    auto origins = getOrigins(7, configFor(stub));

    ASSERT_FALSE(origins.has_value());
    EXPECT_TRUE(origins.error().text().starts_with("ошибка парсинга JSON: "));
}

TEST(APITLS, CertificateOutsideTheTrustedCAIsRefused) {
    struct Case {
        const char* name;
        ApiStub::Cert cert;
        bool useTestCA;
    };
    // The two cases fail from opposite sides: first the server's certificate does not come from
    // the CA that was passed, then it does come from the test CA but the client is not given that
    // CA.
    for (const Case& c : {Case{"self-signed server, test CA", ApiStub::Cert::Untrusted, true},
                          Case{"test CA server, system store", ApiStub::Cert::Trusted, false}}) {
        SCOPED_TRACE(c.name);
        // Built inside the loop because the certificate is chosen when the stub is constructed.
        ApiStub stub(c.cert);
        std::string url = stub.baseURL() + kResourcePath;

        auto body = doAPIRequest(url, kToken, c.useTestCA ? ApiStub::caFile() : "");

        ASSERT_FALSE(body.has_value());
        // An exchange failure comes back without a prefix of our own.
        EXPECT_TRUE(body.error().text().starts_with("Get \"" + url + "\": "))
            << body.error().text();
        // A refused connection starts with the same Get prefix, so this word shows that the
        // certificate check was the cause.
        EXPECT_NE(body.error().text().find("certificate"), std::string::npos)
            << body.error().text();
        EXPECT_EQ(body.error().text().find(kToken), std::string::npos);
        // The handshake fails before any HTTP data is sent, so the stub has no request to record
        // and the token never leaves the client.
        EXPECT_TRUE(stub.requests().empty());
    }
}

TEST(APIRequest, OneAttemptOutcomes) {
    ApiStub stub;
    stub.route("/ok", {{200, "payload"}});
    // The Location is relative, so the client has to resolve it against the stub's address; the
    // expected body is then the one of /ok.
    stub.route("/moved", {{302, "", {{"Location", "/ok"}}}});
    stub.route("/short", {{200, "cut", {}, 100}});
    stub.route("/teapot", {{418, "no coffee"}});
    std::string ca = ApiStub::caFile();
    std::string base = stub.baseURL();

    struct Case {
        std::string url;
        std::string body;       // expected on success
        std::string errPrefix;  // expected error start, empty for success
    };
    // The prefixes tell the stages apart: building the request, the exchange itself, reading the
    // body and the status code. /short fails in the reading stage although its status is 200.
    std::vector<Case> cases = {
        {base + "/ok", "payload", ""},
        {base + "/moved", "payload", ""},
        {base + "/short", "", "ошибка чтения ответа: "},
        {base + "/teapot", "", "API вернул код 418, URL: " + base + "/teapot, ответ: no coffee"},
        {"https://exa mple.com/x", "", "ошибка создания запроса: "},
        // The token would travel in clear: refused before anything is sent.
        {"http://127.0.0.1:1/x", "",
         "ошибка создания запроса: схема \"http\" не разрешена, токен API передаётся только по "
         "https: http://127.0.0.1:1/x"},
        {"ftp://127.0.0.1:1/x", "", "ошибка создания запроса: схема \"ftp\" не разрешена"},
        {"file:///etc/hostname", "", "ошибка создания запроса: схема \"file\" не разрешена"},
        // Port 1 on the loopback: nobody listens there.
        {"https://127.0.0.1:1/x", "", "Get \"https://127.0.0.1:1/x\": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto body = doAPIRequest(c.url, kToken, ca);
        // An empty errPrefix marks a success case. It needs its own branch, because starts_with
        // accepts an empty prefix for any text.
        if (c.errPrefix.empty()) {
            ASSERT_TRUE(body.has_value()) << body.error().text();
            EXPECT_EQ(*body, c.body);
        } else {
            ASSERT_FALSE(body.has_value());
            EXPECT_TRUE(body.error().text().starts_with(c.errPrefix)) << body.error().text();
        }
    }
}

// A plain TCP listener on a free loopback port that only counts who connected.
class PlainListener {
  public:
    // The port in the zeroed address is 0, so bind lets the kernel pick a free one and getsockname
    // reads it back. The socket is made non-blocking so that anyoneConnected can look without
    // waiting for a client.
    PlainListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // EXPECT is used because the fatal ASSERT macros contain a return statement that does not
        // compile in a constructor.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~PlainListener() { ::close(fd_); }
    int port() const { return port_; }
    // Whether some client has connected (the kernel completes connections before accept).
    bool anyoneConnected() {
        // With an empty queue the non-blocking accept returns -1 at once, which means nobody came.
        // Each call that returns true takes one connection off the queue, so a second call asks
        // about the next client.
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return false;
        ::close(c);
        return true;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(APIScheme, PlainHTTPOriginIsRefusedWithoutRetryOrConnection) {
    PlainListener listener;
    // Filled by hand because configFor would point the client at the HTTPS stub.
    Config cfg;
    cfg.APIToken = kToken;
    cfg.APIBaseURL = "http://127.0.0.1:" + std::to_string(listener.port());
    RecordingClock clock;
    LogCapture log;

    auto name = getServerName(7, cfg);
    auto aliases = getAliases(7, cfg);
    auto origins = getOrigins(7, cfg);

    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().text(),
              "ошибка создания запроса: схема \"http\" не разрешена, токен API передаётся "
              "только по https: " +
                  cfg.APIBaseURL + kResourcePath);
    ASSERT_FALSE(aliases.has_value());
    EXPECT_TRUE(aliases.error().text().starts_with("ошибка создания запроса: схема \"http\""));
    ASSERT_FALSE(origins.has_value());
    EXPECT_TRUE(origins.error().text().starts_with("ошибка создания запроса: схема \"http\""));
    // Together with the empty sleeps and log below, this shows that the scheme is refused before
    // the network is touched and is not retried, unlike an HTTP error status.
    EXPECT_FALSE(listener.anyoneConnected());
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_TRUE(log.lines().empty()) << log.text();
    EXPECT_EQ(name.error().text().find(kToken), std::string::npos);
}

// A redirect may not lead the token away from https either.
TEST(APIScheme, RedirectToPlainHTTPIsNotFollowed) {
    ApiStub stub;
    PlainListener listener;
    // The target is a live listener, so a client that followed the redirect would be seen
    // connecting.
    std::string target = "http://127.0.0.1:" + std::to_string(listener.port()) + "/ok";
    stub.route("/downgrade", {{302, "", {{"Location", target}}}});

    auto body = doAPIRequest(stub.baseURL() + "/downgrade", kToken, ApiStub::caFile());

    ASSERT_FALSE(body.has_value());
    // The error names the URL first asked for, not the redirect target, and has the form of an
    // exchange failure, since the first request did go out.
    EXPECT_TRUE(body.error().text().starts_with("Get \"" + stub.baseURL() + "/downgrade\": "))
        << body.error().text();
    EXPECT_FALSE(listener.anyoneConnected());
    // The single request is the one answered with the 302.
    EXPECT_EQ(stub.requests().size(), 1u);
}

}  // namespace
}  // namespace kvar
