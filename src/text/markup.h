#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/string_writer.h"

namespace kvar {

// Custom directive markup: tagged extra server blocks inside operator
// server texts, and the text operations every proxy file generator uses to insert operator text.

// One tagged block "[SERVER_BLOCK:<port>:<names>]\n<content>[/SERVER_BLOCK]".
struct CustomServerBlock {
    // The port of the opening tag read as a decimal number (leading zeros allowed; a number too
    // large for 64 bits reads as the largest 64-bit value).
    int64_t Port = 0;
    // The first name, trimmed; "_" turned into "-" when sanitised. May be empty.
    std::string ServerName;
    // The other names in tag order, each trimmed, empty ones dropped, sanitised like ServerName.
    std::vector<std::string> Aliases;
    // The text between the tags, trimmed, then passed through replaceMTLSPaths.
    std::string Content;
    // True exactly when Port is 443 or greater than 8442.
    bool IsHTTPS = false;

    bool operator==(const CustomServerBlock&) const = default;
};

// A StringWriter that appends to a string in memory (tests, and building text before a write).
class StringBufferWriter : public StringWriter {
  public:
    // Appends `text`; always returns text.size().
    Result<size_t> WriteString(std::string_view text) override;

    const std::string& str() const { return buffer_; }
    void clear() { buffer_.clear(); }

  private:
    std::string buffer_;
};

// The blocks tagged in `text`, in the order of their opening tags. A block needs a line break
// after its opening tag (white space may stand before it) and ends at the first closing tag;
// a block on one line or without a closing tag is not returned. `sanitize` turns "_" into "-" in
// the names (the container side). An empty text gives an empty list. Never fails.
std::vector<CustomServerBlock> parseCustomServerBlocks(std::string_view text, bool sanitize);

// `text` with every tagged block (opening tag to the first closing tag, plus the white space after
// it) removed, then trimmed. Unlike the parser, no line break is needed after the opening tag.
std::string stripServerBlocks(std::string_view text);

// `text` with every "/etc/ssl/certs/" and then every "/etc/ssl/private/" replaced by
// "/opt/kvar/conf/main/".
std::string replaceMTLSPaths(std::string_view text);

// The value trimmed when present and not blank after trimming; otherwise the empty text (which
// selects the default server directives in the generators).
std::string getCustomServerDirectives(const std::optional<std::string>& value);

// Writes free text as lines of a location body: lines split at "\n", blank ones skipped; a line
// starting with eight spaces is written as is, one starting with four spaces gets four more, any
// other gets eight. Each line ends with "\n".
void writeIndentedLines(StringWriter& w, std::string_view text);

// Writes a custom location block at server level so that it passes requests to `proxyTarget`
// (e.g. "http://secure1_443_a.tld"): every line containing "proxy_pass" becomes
// "<its indent>proxy_pass <target>;" (logging "    └─ Заменен proxy_pass в кастомном location:
// %s"); a text with no "proxy_pass" gets "        proxy_pass <target>;" before the first "}" line
// after each "location " line (logging "    └─ Добавлен proxy_pass в кастомный location: %s").
// Blank lines are dropped, lines not starting with four spaces or a tab get four spaces, and one
// blank line follows the block.
void writeCustomLocationBlock(StringWriter& w, std::string_view locationText,
                              std::string_view proxyTarget);

}  // namespace kvar
