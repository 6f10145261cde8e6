#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace kvar {

// The `stringWriter` shape: anything with one operation WriteString that gives the count of
// bytes written or an error. The proxy file generators write through it, to a file or to memory,
// and ignore its results.
class StringWriter {
  public:
    virtual ~StringWriter() = default;
    // Writes all of `text`. Returns the number of bytes written (text.size() on success) or the
    // error of the underlying sink.
    virtual Result<size_t> WriteString(std::string_view text) = 0;
};

}  // namespace kvar
