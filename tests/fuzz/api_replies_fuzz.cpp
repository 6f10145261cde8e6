// The resource API's three reply shapes on any body. Properties: decoding is stable, and each
// record that decodes, written back as a reply with the API's own keys, decodes to the same
// record (every field reaches its own key, no value is lost or changed).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "resources/api_replies.h"
#include "resources/json_decode.h"

// Field-wise equality, found by argument lookup from the vector comparisons below.
namespace kvar {

// A field missing from this list could change between decodes unnoticed, so a new field of the
// struct belongs both here and in the reply that checkResource writes.
static bool operator==(const ResourceResponse& a, const ResourceResponse& b) {
    return a.L7ResourceID == b.L7ResourceID && a.L7ResourceName == b.L7ResourceName &&
           a.CreatedAt == b.CreatedAt && a.L7ResourceActive == b.L7ResourceActive &&
           a.ModifiedAt == b.ModifiedAt && a.ProtectedIP == b.ProtectedIP &&
           a.HTTP2Support == b.HTTP2Support && a.GRPCSupport == b.GRPCSupport &&
           a.WAFMode == b.WAFMode && a.WAFEnabled == b.WAFEnabled;
}

// The vector comparison checks the sizes first and then uses this pairwise in order, so a lost,
// doubled or reordered alias fails the check too.
static bool operator==(const AliasItem& a, const AliasItem& b) {
    return a.ID == b.ID && a.Domain == b.Domain && a.UseCustomSSL == b.UseCustomSSL &&
           a.UseLetsEncrypt == b.UseLetsEncrypt && a.SSLExpireDate == b.SSLExpireDate &&
           a.CreatedAt == b.CreatedAt && a.L7ResourceID == b.L7ResourceID;
}

static bool operator==(const OriginResponseItem& a, const OriginResponseItem& b) {
    return a.ID == b.ID && a.IP == b.IP && a.Weight == b.Weight && a.Mode == b.Mode &&
           a.Comment == b.Comment && a.CreatedAt == b.CreatedAt;
}

}  // namespace kvar

namespace {

using kvar::Json;

std::string envelope(Json result) {
    Json doc;
    // A fresh Json is null; indexing it by key turns it into an object, which gives
    // {"data":{"result":...}} around whatever was passed in.
    doc["data"]["result"] = std::move(result);
    return doc.dump();
}

void checkResource(std::string_view body) {
    auto got = kvar::decodeResourceResponse(body);
    auto again = kvar::decodeResourceResponse(body);
    // Both decodes must agree on acceptance before either is dereferenced; a body refused twice
    // passes and ends the check.
    FUZZ_CHECK(got.has_value() == again.has_value());
    if (!got) return;
    FUZZ_CHECK(*got == *again);
    const kvar::ResourceResponse& r = *got;
    // The keys are spelled out here, independently of the decoder, so a mix-up there shows. If it
    // swapped createdAt "A" and modifiedAt "B", the record would hold CreatedAt "B"; written back
    // under createdAt and swapped again, it would come back as "A" and differ.
    auto back = kvar::decodeResourceResponse(envelope({{"l7ResourceId", r.L7ResourceID},
                                                       {"l7ResourceName", r.L7ResourceName},
                                                       {"createdAt", r.CreatedAt},
                                                       {"l7ResourceIsActive", r.L7ResourceActive},
                                                       {"modifiedAt", r.ModifiedAt},
                                                       {"protectedIp", r.ProtectedIP},
                                                       {"http2Support", r.HTTP2Support},
                                                       {"grpcSupport", r.GRPCSupport},
                                                       {"wafMode", r.WAFMode},
                                                       {"wafEnabled", r.WAFEnabled}}));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == r);
}

void checkAliases(std::string_view body) {
    auto got = kvar::decodeAliasResponse(body);
    auto again = kvar::decodeAliasResponse(body);
    FUZZ_CHECK(got.has_value() == again.has_value());
    if (!got) return;
    FUZZ_CHECK(got->Items == again->Items);
    // Starts as an explicit array because a default Json is null: a reply without aliases must be
    // written as [] and not as null.
    Json items = Json::array();
    for (const kvar::AliasItem& a : got->Items)
        items.push_back({{"id", a.ID},
                         {"domain", a.Domain},
                         {"useCustomSsl", a.UseCustomSSL},
                         {"useLetsencryptSsl", a.UseLetsEncrypt},
                         {"sslExpireDate", a.SSLExpireDate},
                         {"createdAt", a.CreatedAt},
                         {"l7ResourceId", a.L7ResourceID}});
    // The double braces make an object with the single key "items", since a list made up of pairs
    // that start with a string becomes an object.
    auto back = kvar::decodeAliasResponse(envelope({{"items", items}}));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->Items == got->Items);
}

void checkOrigins(std::string_view body) {
    auto got = kvar::decodeOriginResponse(body);
    auto again = kvar::decodeOriginResponse(body);
    FUZZ_CHECK(got.has_value() == again.has_value());
    if (!got) return;
    FUZZ_CHECK(got->Items == again->Items);
    // As with the aliases, an empty list has to stay an array when written back.
    Json items = Json::array();
    for (const kvar::OriginResponseItem& o : got->Items)
        items.push_back({{"id", o.ID},
                         {"ip", o.IP},
                         {"weight", o.Weight},
                         {"mode", o.Mode},
                         {"comment", o.Comment},
                         {"createdAt", o.CreatedAt}});
    auto back = kvar::decodeOriginResponse(envelope({{"items", items}}));
    // Comes before the dereference below: a refused reply stops the run here as a failed property.
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->Items == got->Items);
}

}  // namespace

// libFuzzer calls this once before the first input, so the log is already silent when decoding
// starts.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kvar::fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input has no terminating zero, so its length travels in the view, which is valid only
    // during this call.
    std::string_view body(reinterpret_cast<const char*>(data), size);
    // Each check gets the same raw body and returns by itself on refusal, so a body that fits one
    // shape still exercises the other decoders.
    checkResource(body);
    checkAliases(body);
    checkOrigins(body);
    return 0;
}
