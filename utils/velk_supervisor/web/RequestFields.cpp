/*
 * Scans raw request text directly. getHttpVar walks a form-encoded string for the first matching
 * "name=" and decodes only that value. findCookie splits a Cookie header on ';' and trims blanks
 * and tabs around names and values. Both return an empty string on every failure, so callers
 * cannot tell a missing field from an empty or rejected one.
 */
#include "web/RequestFields.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace RequestFields {

namespace {

int hexValue(unsigned char c) {
    // Only reached after isxdigit, so c is 0-9, a-f or A-F; for example, 'B' gives 11.
    return isdigit(c) ? c - '0' : tolower(c) - 'a' + 10;
}

// Decodes src[0, length) into out; false on a bad escape or when more than
// limit bytes would result.
bool urlDecode(const char* src, size_t length, size_t limit, std::string& out) {
    out.clear();
    for (size_t i = 0; i < length; ++i) {
        // Checked before each output byte, so decoding stops once the value would pass the limit:
        // with limit 3, "abc" passes and "abcd" fails at its fourth byte.
        if (out.size() >= limit) {
            return false;
        }
        char c = src[i];
        if (c == '%') {
            // Two characters must follow '%': in "a%4", i + 2 equals length, so the cut escape
            // rejects the whole value.
            if (i + 2 >= length) {
                return false;
            }
            unsigned char a = static_cast<unsigned char>(src[i + 1]);
            unsigned char b = static_cast<unsigned char>(src[i + 2]);
            if (!isxdigit(a) || !isxdigit(b)) {
                return false;
            }
            out += static_cast<char>((hexValue(a) << 4) | hexValue(b));
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return true;
}

bool isCookieSpace(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::string getHttpVar(const std::string& encoded, const char* name, size_t bufferSize) {
    if (bufferSize == 0) {
        return std::string();
    }
    size_t nameLength = strlen(name);
    const char* begin = encoded.data();
    const char* end = begin + encoded.size();
    // The bound keeps p[nameLength] inside the text, since the '=' is tested there before
    // strncasecmp runs.
    for (const char* p = begin; p + nameLength < end; ++p) {
        if ((p == begin || p[-1] == '&') && p[nameLength] == '=' && strncasecmp(name, p, nameLength) == 0) {
            const char* value = p + nameLength + 1;
            const char* stop = value;
            while (stop < end && *stop != '&') {
                ++stop;
            }
            std::string decoded;
            // Up to bufferSize - 1 decoded bytes pass; with kFieldBufferSize that is 255.
            if (!urlDecode(value, static_cast<size_t>(stop - value), bufferSize - 1, decoded)) {
                return std::string();
            }
            return decoded;
        }
    }
    return std::string();
}

std::string findCookie(const std::string& header, const std::string& name) {
    size_t pos = 0;
    // Each pass handles one ';'-separated pair, and pos past the last ';' ends the loop. An empty
    // segment, as after a trailing ';', holds no '=' and is skipped.
    while (pos <= header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) {
            end = header.size();
        }
        size_t first = pos;
        while (first < end && isCookieSpace(header[first])) {
            ++first;
        }
        size_t equals = header.find('=', first);
        if (equals != std::string::npos && equals < end) {
            size_t nameEnd = equals;
            while (nameEnd > first && isCookieSpace(header[nameEnd - 1])) {
                --nameEnd;
            }
            // Cookie names are compared case-sensitively, unlike form fields, and the first
            // matching pair wins.
            if (header.compare(first, nameEnd - first, name) == 0 && nameEnd - first == name.size()) {
                size_t valueBegin = equals + 1;
                size_t valueEnd = end;
                while (valueEnd > valueBegin && isCookieSpace(header[valueEnd - 1])) {
                    --valueEnd;
                }
                while (valueBegin < valueEnd && isCookieSpace(header[valueBegin])) {
                    ++valueBegin;
                }
                return header.substr(valueBegin, valueEnd - valueBegin);
            }
        }
        pos = end + 1;
    }
    return std::string();
}

}  // namespace RequestFields
