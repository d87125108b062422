// The answer formats of the management API, byte for byte.
#pragma once

#include <json/json.h>

#include <string>

#include "web/HttpAnswer.h"

namespace HttpAnswers {

// The value in the JSON library's default styled form; the reason is always "OK".
HttpAnswer printJsonResponse(const Json::Value& value, int status);
// The envelope of a successful operation (code 200, success true) around the
// value, or around the text when it is a text, as printJsonResponse with 200.
HttpAnswer printSuccess(Json::Value value);
HttpAnswer printSuccessText(const std::string& text);
HttpAnswer printInternalServerErrorResponse(const std::string& text);
// The "Unauthorized" envelope with a cookie that clears the token.
HttpAnswer printAuthorizationFailedJson();
// 503 with a cookie that clears the token; the connection closes.
HttpAnswer printServiceUnavailable();
// A connection refused for the cap on connections, with the reason; the connection closes.
constexpr const char* kTooManyFromAddress = "Too many connections from your address";
constexpr const char* kTooManyConnections = "Too many connections";
HttpAnswer printTooManyConnections(const std::string& reason);
// A request whose Host does not name this host (HostCheck); the connection closes.
HttpAnswer printHostNotAllowed();
// Requests over the parser's limits: header block, body. The connection closes.
HttpAnswer printHeaderFieldsTooLarge();
HttpAnswer printContentTooLarge();
// A successful login: the session cookie (SameSite=Strict, HttpOnly) and the compact envelope text.
HttpAnswer printLoginResponse(const std::string& token, const std::string& body);
// A 200 answer with this content type and length; `extraHeaders` are whole
// header lines, each ending in CR LF.
HttpAnswer printText(const std::string& contentType, const std::string& body,
                     const std::string& extraHeaders = std::string());
// A permanent redirect to `location`, without a body.
HttpAnswer printRedirect(const std::string& location);
// The playlist as a download; no length, the connection closes after it.
HttpAnswer printM3uDownload(const std::string& text);

}  // namespace HttpAnswers
