#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kvar {

// The resource API's reply records, decoded strictly (see json_decode.h): a value of the wrong
// JSON type fails the whole reply, also in the fields nothing here uses.

// "data" -> "result" of /api/v1/l7/resource/{id}/global.
struct ResourceResponse {
    int64_t L7ResourceID = 0;
    std::string L7ResourceName;  // the server name
    int64_t CreatedAt = 0;
    int64_t L7ResourceActive = 0;
    int64_t ModifiedAt = 0;
    std::string ProtectedIP;
    int64_t HTTP2Support = 0;
    int64_t GRPCSupport = 0;
    int64_t WAFMode = 0;
    int64_t WAFEnabled = 0;
};

// One item of "data" -> "result" -> "items" of the alias list.
struct AliasItem {
    int64_t ID = 0;
    std::string Domain;
    int64_t UseCustomSSL = 0;
    int64_t UseLetsEncrypt = 0;
    int64_t SSLExpireDate = 0;
    int64_t CreatedAt = 0;
    int64_t L7ResourceID = 0;
};

struct AliasResponse {
    std::vector<AliasItem> Items;
};

// One item of "data" -> "result" -> "items" of the origin list.
struct OriginResponseItem {
    int64_t ID = 0;
    std::string IP;
    int64_t Weight = 0;
    std::string Mode;
    std::string Comment;
    int64_t CreatedAt = 0;
};

struct OriginResponse {
    std::vector<OriginResponseItem> Items;
};

Result<ResourceResponse> decodeResourceResponse(std::string_view body);
Result<AliasResponse> decodeAliasResponse(std::string_view body);
Result<OriginResponse> decodeOriginResponse(std::string_view body);

}  // namespace kvar
