/*
 * Converts between paths and UTF-8 text, and anchors relative paths to a start folder. Both
 * conversions share one strict validator and throw where it refuses. The start folder is a global
 * behind a mutex, and an empty string there means not remembered, which makes readers ask for the
 * working folder instead.
 */
#include "core/paths.h"

#include <mutex>
#include <system_error>

namespace tarvel {

namespace {

std::mutex g_startMutex;
std::string g_startFolder;  // empty until remembered

std::string currentFolder() {
    // The error_code overload reports failure without throwing; "." then stands in.
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    return ec || here.empty() ? std::string(".") : here.native();
}

[[noreturn]] void throwConversionError() {
    throw std::filesystem::filesystem_error("Cannot convert character sequence",
                                            std::make_error_code(std::errc::illegal_byte_sequence));
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned lowest;  // the smallest code point of this length (rejects overlong forms)
        unsigned code;
        // The lead byte's high bits give the sequence length and its low bits start the code
        // point. C3 A9 starts with 3, and the next byte makes it (3 << 6) | 0x29 = 0xE9.
        if ((c & 0xe0) == 0xc0) {
            length = 2, lowest = 0x80, code = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3, lowest = 0x800, code = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4, lowest = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        // Refuses a sequence cut off by the end of the text and keeps the inner loop within
        // bounds.
        if (i + length > n) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3f);
        }
        // C0 AF decodes to 0x2F, below the two-byte minimum 0x80, so it is refused as overlong.
        if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

std::string pathToUtf8(const std::filesystem::path& path) {
    const std::string& native = path.native();
    if (!isValidUtf8(native)) throwConversionError();
    return native;
}

std::filesystem::path pathFromUtf8(const std::string& text) {
    if (!isValidUtf8(text)) throwConversionError();
    // NUL is valid UTF-8, so the check above lets it through.
    if (text.find('\0') != std::string::npos)
        throw std::filesystem::filesystem_error("path holds a NUL byte",
                                                std::make_error_code(std::errc::invalid_argument));
    return std::filesystem::path(text);
}

void rememberStartFolder() {
    const std::string here = currentFolder();
    std::lock_guard<std::mutex> lock(g_startMutex);
    g_startFolder = here;
}

std::string startFolder() {
    {
        // The inner scope releases the mutex before the file system is asked.
        std::lock_guard<std::mutex> lock(g_startMutex);
        if (!g_startFolder.empty()) return g_startFolder;
    }
    return currentFolder();
}

std::string fromStartFolder(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    // With start folder /srv/app, "maps" gives /srv/app/maps; ".." parts are kept, not resolved.
    return (std::filesystem::path(startFolder()) / path).native();
}

}  // namespace tarvel
