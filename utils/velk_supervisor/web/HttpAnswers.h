// The answer formats of the management API, byte for byte.
#pragma once

#include <json/json.h>

#include <string>

#include "web/HttpAnswer.h"

namespace HttpAnswers {

// The value in the JSON library's default styled form; the reason is always "OK".
HttpAnswer printJsonResponse(const Json::Value& value, int status);
HttpAnswer printInternalServerErrorResponse(const std::string& text);
// The "Unauthorized" envelope with a cookie that clears the token.
HttpAnswer printAuthorizationFailedJson();
// 503 with a cookie that clears the token; the connection closes.
HttpAnswer printServiceUnavailable();
// A successful login: the session cookie and the compact envelope text.
HttpAnswer printLoginResponse(const std::string& token, const std::string& body);
// The playlist as a download; no length, the connection closes after it.
HttpAnswer printM3uDownload(const std::string& text);

}  // namespace HttpAnswers
