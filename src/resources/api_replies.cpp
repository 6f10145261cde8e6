/*
 * Turns the reply bodies of the resource API into typed records. The public decoders parse the
 * body, step through "data" and "result" by way of one shared helper and hand the value found
 * there to their own table of keys and fields. The field decoders are closures that write straight
 * into the record being built. A parse error or the first mismatch comes back as the error of the
 * whole reply.
 */
#include "resources/api_replies.h"

#include "resources/json_decode.h"

namespace kvar {

namespace {

using Decode = std::function<Status(const Json&, const std::string&)>;

// The closure keeps a reference to `out`, so it must not outlive the record the field belongs to;
// here it lives only for the decodeObject call it is passed to.
Decode str(std::string& out) {
    return [&out](const Json& v, const std::string& p) { return decodeString(v, p, out); };
}

Decode int64(int64_t& out) {
    return [&out](const Json& v, const std::string& p) { return decodeInt64(v, p, out); };
}

// Runs `result` on the value under "data" -> "result" of the reply body.
Status decodeEnvelope(std::string_view body, const Decode& result) {
    // `json` owns the tree that the nested decoders receive by reference. The path starts empty
    // and grows by one key per level, so a bad resource id is named "data.result.l7ResourceId" in
    // the error text.
    auto json = parseJSON(body);
    if (!json) return json.error();
    // With "data" or "result" missing or null, `result` does not run: the body {"data":null}
    // succeeds and leaves the caller's record at its defaults.
    return decodeObject(*json, "", {{"data", [&](const Json& data, const std::string& p) {
                                         return decodeObject(data, p, {{"result", result}});
                                     }}});
}

Status decodeAliasItem(const Json& v, const std::string& path, AliasItem& a) {
    return decodeObject(v, path,
                        {{"id", int64(a.ID)},
                         {"domain", str(a.Domain)},
                         {"useCustomSsl", int64(a.UseCustomSSL)},
                         {"useLetsencryptSsl", int64(a.UseLetsEncrypt)},
                         {"sslExpireDate", int64(a.SSLExpireDate)},
                         {"createdAt", int64(a.CreatedAt)},
                         {"l7ResourceId", int64(a.L7ResourceID)}});
}

Status decodeOriginItem(const Json& v, const std::string& path, OriginResponseItem& o) {
    return decodeObject(v, path,
                        {{"id", int64(o.ID)},
                         {"ip", str(o.IP)},
                         {"weight", int64(o.Weight)},
                         {"mode", str(o.Mode)},
                         {"comment", str(o.Comment)},
                         {"createdAt", int64(o.CreatedAt)}});
}

}  // namespace

Result<ResourceResponse> decodeResourceResponse(std::string_view body) {
    ResourceResponse r;
    Status st = decodeEnvelope(body, [&r](const Json& v, const std::string& p) {
        return decodeObject(v, p,
                            {{"l7ResourceId", int64(r.L7ResourceID)},
                             {"l7ResourceName", str(r.L7ResourceName)},
                             {"createdAt", int64(r.CreatedAt)},
                             {"l7ResourceIsActive", int64(r.L7ResourceActive)},
                             {"modifiedAt", int64(r.ModifiedAt)},
                             {"protectedIp", str(r.ProtectedIP)},
                             {"http2Support", int64(r.HTTP2Support)},
                             {"grpcSupport", int64(r.GRPCSupport)},
                             {"wafMode", int64(r.WAFMode)},
                             {"wafEnabled", int64(r.WAFEnabled)}});
    });
    // A set Status is the failure; the partly filled record is dropped with it.
    if (st) return std::unexpected(*st);
    return r;
}

Result<AliasResponse> decodeAliasResponse(std::string_view body) {
    AliasResponse r;
    Status st = decodeEnvelope(body, [&r](const Json& v, const std::string& p) {
        // decodeArray clears r.Items first and appends an item only once it has decoded in full;
        // the third item's path reads "data.result.items[2]".
        return decodeObject(v, p, {{"items", [&r](const Json& items, const std::string& ip) {
                                        return decodeArray(items, ip, r.Items, decodeAliasItem);
                                    }}});
    });
    if (st) return std::unexpected(*st);
    return r;
}

Result<OriginResponse> decodeOriginResponse(std::string_view body) {
    OriginResponse r;
    Status st = decodeEnvelope(body, [&r](const Json& v, const std::string& p) {
        return decodeObject(v, p, {{"items", [&r](const Json& items, const std::string& ip) {
                                        return decodeArray(items, ip, r.Items, decodeOriginItem);
                                    }}});
    });
    if (st) return std::unexpected(*st);
    return r;
}

}  // namespace kvar
