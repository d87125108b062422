// UTF-8 checks for texts the API stores: the JSON writers would silently
// rewrite a malformed sequence, so such a text is refused instead.
#pragma once

#include <json/json.h>

#include <string>

namespace Utf8 {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValid(const std::string& text);

// The path below `path` ("config[0].velk_name_id") of the first text or member
// name in `value` that is not valid UTF-8, or "" when all are. A bad member
// name is reported by the path of its object.
std::string firstInvalid(const Json::Value& value, const std::string& path);

}  // namespace Utf8
