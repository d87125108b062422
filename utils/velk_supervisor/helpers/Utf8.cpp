/*
 * isValid walks the bytes, using each lead byte to choose the sequence length and the allowed
 * range of the second byte. firstInvalid descends arrays and objects depth-first and stops at the
 * first bad text or member name.
 */
#include "helpers/Utf8.h"

namespace Utf8 {

bool isValid(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t length;
        unsigned char low = 0x80;  // bounds of the second byte
        unsigned char high = 0xbf;
        // 0xc0 and 0xc1 are left out because they would only start overlong two-byte forms.
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            // After 0xe0, a second byte below 0xa0 would encode a value that fits in two bytes.
            low = c == 0xe0 ? 0xa0 : 0x80;   // overlong
            high = c == 0xed ? 0x9f : 0xbf;  // surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            low = c == 0xf0 ? 0x90 : 0x80;   // overlong
            high = c == 0xf4 ? 0x8f : 0xbf;  // above U+10FFFF
        } else {
            // Bytes 0x80 to 0xc1 and 0xf5 to 0xff cannot start a sequence.
            return false;
        }
        // The length is checked before p[1] is read, so a sequence cut off at the end is refused.
        if (static_cast<size_t>(end - p) < length || p[1] < low || p[1] > high) {
            return false;
        }
        for (size_t i = 2; i < length; ++i) {
            if (p[i] < 0x80 || p[i] > 0xbf) {
                return false;
            }
        }
        p += length;
    }
    return true;
}

std::string firstInvalid(const Json::Value& value, const std::string& path) {
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        // getString gives the raw bytes, including any embedded NUL.
        value.getString(&begin, &end);
        return isValid(std::string(begin, end)) ? std::string() : path;
    }
    if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            // Index paths look like "config[0]".
            std::string found = firstInvalid(value[i], path + "[" + std::to_string(i) + "]");
            if (!found.empty()) {
                return found;
            }
        }
    } else if (value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string name = it.name();
            if (!isValid(name)) {
                return path;
            }
            // A top-level member gets no leading dot: path "" with name "a" gives "a".
            std::string found = firstInvalid(*it, path.empty() ? name : path + "." + name);
            if (!found.empty()) {
                return found;
            }
        }
    }
    return std::string();
}

}  // namespace Utf8
