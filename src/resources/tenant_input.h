#pragma once

#include <cstdint>
#include <string_view>

#include "resources/cache_tables.h"

namespace kvar {

// Server names, aliases and origin addresses come from tenants and end up in proxy files that
// every tenant of the host shares. Only names that cannot start a directive of their own pass.

// Letters and digits (ASCII), '.', '-' and '_', optionally after a leading "*.". The empty
// name passes: it writes nothing of its own.
bool isSafeDomainName(std::string_view name);

// An IPv4 or IPv6 literal (IPv6 also in square brackets) or a host name of the domain
// character set without a wildcard. The empty text passes, as for names.
bool isSafeOriginAddress(std::string_view address);

// Drops, with a warning line each, the aliases and origins that do not pass. Returns false,
// after its warning line, when the server name does not pass: the resource must be left out.
// Everything that passes stays unchanged and in order.
bool screenTenantInput(int64_t id, SourceData& data);

}  // namespace kvar
