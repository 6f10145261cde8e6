/*
 * Renders the nginx "types" block that maps media types to file extensions. The data is a constant
 * table, walked once from top to bottom, so the table's order is the order of the output and the
 * text is the same on every call. For each type a helper picks the column where its extensions
 * begin, and the renderer fills the gap with blanks. Nothing is read from outside and no state is
 * kept between calls.
 */
#include "kvar/mime_types.h"

#include <string_view>

namespace kvar {

namespace {

// One output line of the table. Both views point at string literals, which live as long as the
// program, so nothing here owns memory. A type may appear in several entries, as
// application/octet-stream does, and each entry becomes a line of its own.
struct MimeEntry {
    std::string_view type;
    // Blank-separated and without the closing ";", since the text is copied out unchanged and the
    // renderer adds the semicolon.
    std::string_view extensions;
};

// Groups are separated by an empty entry.
constexpr MimeEntry kEntries[] = {
    {"text/html", "html htm shtml"},
    {"text/css", "css"},
    {"text/xml", "xml"},
    {"image/gif", "gif"},
    {"image/jpeg", "jpeg jpg"},
    {"application/javascript", "js"},
    {"application/atom+xml", "atom"},
    {"application/rss+xml", "rss"},
    {"", ""},
    {"text/mathml", "mml"},
    {"text/plain", "txt"},
    {"text/vnd.sun.j2me.app-descriptor", "jad"},
    {"text/vnd.wap.wml", "wml"},
    {"text/x-component", "htc"},
    {"", ""},
    {"image/avif", "avif"},
    {"image/png", "png"},
    {"image/svg+xml", "svg svgz"},
    {"image/tiff", "tif tiff"},
    {"image/vnd.wap.wbmp", "wbmp"},
    {"image/webp", "webp"},
    {"image/x-icon", "ico"},
    {"image/x-jng", "jng"},
    {"image/x-ms-bmp", "bmp"},
    {"", ""},
    {"font/woff", "woff"},
    {"font/woff2", "woff2"},
    {"", ""},
    {"application/java-archive", "jar war ear"},
    {"application/json", "json"},
    {"application/mac-binhex40", "hqx"},
    {"application/msword", "doc"},
    {"application/pdf", "pdf"},
    {"application/postscript", "ps eps ai"},
    {"application/rtf", "rtf"},
    {"application/vnd.apple.mpegurl", "m3u8"},
    {"application/vnd.google-earth.kml+xml", "kml"},
    {"application/vnd.google-earth.kmz", "kmz"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.ms-fontobject", "eot"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.oasis.opendocument.graphics", "odg"},
    {"application/vnd.oasis.opendocument.presentation", "odp"},
    {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
    {"application/vnd.oasis.opendocument.text", "odt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.wap.wmlc", "wmlc"},
    {"application/wasm", "wasm"},
    {"application/x-7z-compressed", "7z"},
    {"application/x-cocoa", "cco"},
    {"application/x-java-archive-diff", "jardiff"},
    {"application/x-java-jnlp-file", "jnlp"},
    {"application/x-makeself", "run"},
    {"application/x-perl", "pl pm"},
    {"application/x-pilot", "prc pdb"},
    {"application/x-rar-compressed", "rar"},
    {"application/x-redhat-package-manager", "rpm"},
    {"application/x-sea", "sea"},
    {"application/x-shockwave-flash", "swf"},
    {"application/x-stuffit", "sit"},
    {"application/x-tcl", "tcl tk"},
    {"application/x-x509-ca-cert", "der pem crt"},
    {"application/x-xpinstall", "xpi"},
    {"application/xhtml+xml", "xhtml"},
    {"application/xspf+xml", "xspf"},
    {"application/zip", "zip"},
    {"", ""},
    {"application/octet-stream", "bin exe dll"},
    {"application/octet-stream", "deb"},
    {"application/octet-stream", "dmg"},
    {"application/octet-stream", "iso img"},
    {"application/octet-stream", "msi msp msm"},
    {"", ""},
    {"audio/midi", "mid midi kar"},
    {"audio/mpeg", "mp3"},
    {"audio/ogg", "ogg"},
    {"audio/x-m4a", "m4a"},
    {"audio/x-realaudio", "ra"},
    {"", ""},
    {"video/3gpp", "3gpp 3gp"},
    {"video/mp2t", "ts"},
    {"video/mp4", "mp4"},
    {"video/mpeg", "mpeg mpg"},
    {"video/quicktime", "mov"},
    {"video/webm", "webm"},
    {"video/x-flv", "flv"},
    {"video/x-m4v", "m4v"},
    {"video/x-mng", "mng"},
    {"video/x-ms-asf", "asx asf"},
    {"video/x-ms-wmv", "wmv"},
    {"video/x-msvideo", "avi"},
};

// The column (counted from 0) where the extensions begin: one column for most types, wider
// ones for the long OpenDocument and OpenXML names.
size_t extensionColumn(std::string_view type) {
    if (type.find(".opendocument.") != std::string_view::npos) return 55;
    // Has to come before the next test: this name also contains ".openxmlformats-" and would get
    // 79, leaving 2 blanks after its 77 characters (indent included) instead of 4.
    if (type.ends_with("presentationml.presentation")) return 81;
    if (type.find(".openxmlformats-") != std::string_view::npos) return 79;
    // The longest types that land here have 36 characters, 40 with the indent, so at least two
    // blanks remain.
    return 42;
}

}  // namespace

std::string generateMimeTypes() {
    std::string out = "types {\n";
    for (const MimeEntry& e : kEntries) {
        // Skipping the rest matters: a separator sent through the code below would come out as
        // blanks and a lone ";".
        if (e.type.empty()) {
            out += "\n";
            continue;
        }
        std::string line = "    " + std::string(e.type);
        // The column must not be smaller than the indented type, because the subtraction is
        // unsigned and would wrap to a huge count. For "text/html" the line has 4 + 9 = 13
        // characters, so 42 - 13 = 29 blanks are added.
        line.append(extensionColumn(e.type) - line.size(), ' ');
        out += line + std::string(e.extensions) + ";\n";
    }
    out += "}\n";
    return out;
}

}  // namespace kvar
