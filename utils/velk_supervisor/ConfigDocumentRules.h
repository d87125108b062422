// What a configuration document must be to be stored: the same rules for a
// "save" through the API and for a reload of the file, so that a reload can
// never adopt what a "save" refuses.
#pragma once

#include <json/json.h>

#include <string>

namespace ConfigDocumentRules {

// Parses a JSON text: comments allowed (and kept), nothing but blanks and
// comments after the value, nesting within the reader's limit. False with the
// reader's reason in `error`.
bool parse(const std::string& text, Json::Value& out, std::string& error);

// The largest "stall_timeout", in seconds.
constexpr unsigned kMaxStallTimeoutSeconds = 86400;

// Why `config` cannot be stored, or "" when it can: a root that is neither an
// array nor an object, an instance list with an unusable or repeated name, an
// instance member the supervisor reads with an unusable value (as the launch
// reads it), or a transcoder document that `velk` would refuse. A member is
// named by its JSON path from `path`, the place of `config` in the text
// checked ("\"config\"" in a "save"'s data; "" for the file itself).
std::string refusal(const Json::Value& config, const std::string& path = std::string());

}  // namespace ConfigDocumentRules
