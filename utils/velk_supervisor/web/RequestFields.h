// Field lookups in a request: form variables of a query string or a
// form-encoded body, and the session cookie.
#pragma once

#include <cstddef>
#include <string>

namespace RequestFields {

constexpr size_t kFieldBufferSize = 256;
constexpr size_t kConfigBufferSize = 1048576;

// The field `name` (compared without regard to case, in its encoded form) at
// the start of `encoded` or right after '&', followed by '='; the first one
// wins. Its value up to the next '&' is percent-decoded with '+' as a blank.
// A missing field, an empty value, a bad escape or a value longer than
// `bufferSize` - 1 bytes gives the empty text.
std::string getHttpVar(const std::string& encoded, const char* name, size_t bufferSize);

// The value of the cookie named exactly `name` in a Cookie header value
// ("a=1; token=...; b=2"), wherever it stands; empty when absent.
std::string findCookie(const std::string& header, const std::string& name);

}  // namespace RequestFields
