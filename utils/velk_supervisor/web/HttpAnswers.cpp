/*
 * Builds each API answer as complete HTTP/1.1 bytes in an HttpAnswer, which the listener writes
 * unchanged. The JSON answers wrap values in Response's envelope and share one content type and
 * one Content-Length helper. Refusals set close so the connection ends after the write. The two
 * answers without a Content-Length, printServiceUnavailable and printM3uDownload, also set close,
 * so the end of the connection marks the end of the body.
 */
#include "web/HttpAnswers.h"

#include <qarn/QarnJson.h>

#include "web/Response.h"

namespace HttpAnswers {

namespace {

const char* const kJsonType = "Content-Type: application/json; charset=utf-8\r\n";

// Also ends the header block with the blank line, so it must be the last header: "{}" gives
// "Content-Length: 2\r\n\r\n". The count is in bytes, not characters.
std::string contentLength(const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
}

}  // namespace

HttpAnswer printJsonResponse(const Json::Value& value, int status) {
    std::string text = qarnToString(value);
    HttpAnswer answer;
    // The reason phrase stays "OK" whatever status is passed, so a status of 404 reads "HTTP/1.1
    // 404 OK".
    answer.bytes = "HTTP/1.1 " + std::to_string(status) + " OK\r\n" + kJsonType + contentLength(text) + text;
    return answer;
}

HttpAnswer printSuccess(Json::Value value) {
    Response response;
    response.setCode(200);
    response.setSuccess(true);
    response.setResponse(std::move(value));
    // The envelope's code and the HTTP status are both 200.
    return printJsonResponse(std::move(response).toJsonValue(), 200);
}

HttpAnswer printSuccessText(const std::string& text) {
    Response response;
    response.setCode(200);
    response.setSuccess(true);
    response.setResponseString(text);
    return printJsonResponse(response.toJsonValue(), 200);
}

HttpAnswer printInternalServerErrorResponse(const std::string& text) {
    HttpAnswer answer;
    // A plain body with no Content-Type; close keeps its default, so the connection stays open.
    answer.bytes = "HTTP/1.1 500 Internal Server Error\r\n" + contentLength(text) + text;
    return answer;
}

HttpAnswer printAuthorizationFailedJson() {
    Response response;
    response.setCode(401);
    response.setSuccess(false);
    response.setResponseString("Unauthorized");
    std::string text = qarnToString(response.toJsonValue());
    HttpAnswer answer;
    // The failure travels in the envelope's code 401 while the HTTP status is 200. The cookie,
    // with an expiry already passed, makes the browser drop its token.
    answer.bytes = std::string("HTTP/1.1 200 OK\r\n") +
                   "Set-Cookie: token=; expires=Thu, 01 Jan 1970 00:00:01 GMT; path=/; \r\n" + kJsonType +
                   contentLength(text) + text;
    return answer;
}

HttpAnswer printServiceUnavailable() {
    HttpAnswer answer;
    answer.bytes =
        "HTTP/1.1 503 Service Unavailable\r\n"
        "Set-Cookie: token=; expires=Thu, 01 Jan 1970 00:00:01 GMT; path=/;\r\n\r\n\r\n";
    answer.close = true;
    return answer;
}

HttpAnswer printTooManyConnections(const std::string& reason) {
    // The newline counts in the length: kTooManyConnections gives a 21-byte body (20 characters
    // and the newline).
    const std::string body = reason + "\n";
    HttpAnswer answer;
    answer.bytes =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nRetry-After: 5\r\n" +
        contentLength(body) + body;
    answer.close = true;
    return answer;
}

HttpAnswer printHostNotAllowed() {
    HttpAnswer answer;
    // The length 17 is tied to the body "Host not allowed\n", 16 characters and the newline, so
    // changing the text means changing the number.
    answer.bytes =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: 17\r\n\r\nHost not allowed\n";
    answer.close = true;
    return answer;
}

HttpAnswer printHeaderFieldsTooLarge() {
    HttpAnswer answer;
    answer.bytes =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    answer.close = true;
    return answer;
}

HttpAnswer printContentTooLarge() {
    HttpAnswer answer;
    answer.bytes = "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    answer.close = true;
    return answer;
}

HttpAnswer printLoginResponse(const std::string& token, const std::string& body) {
    HttpAnswer answer;
    // Strict: a page of another site cannot send requests that carry it.
    // HttpOnly: no script, the console's included, can read it.
    answer.bytes = "HTTP/1.1 200 OK\r\nSet-Cookie: token=" + token +
                   "; path=/; SameSite=Strict; HttpOnly;\r\n" + kJsonType + contentLength(body) + body;
    return answer;
}

HttpAnswer printText(const std::string& contentType, const std::string& body,
                     const std::string& extraHeaders) {
    HttpAnswer answer;
    // extraHeaders goes before the length line, because contentLength closes the header block.
    answer.bytes = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\n" + extraHeaders +
                   contentLength(body) + body;
    return answer;
}

HttpAnswer printRedirect(const std::string& location) {
    HttpAnswer answer;
    // location is written as given, so it must not contain CR or LF.
    answer.bytes =
        "HTTP/1.1 301 Moved Permanently\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
    return answer;
}

HttpAnswer printM3uDownload(const std::string& text) {
    HttpAnswer answer;
    // The attachment disposition with a fixed file name makes a browser save the playlist rather
    // than show it.
    answer.bytes =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: application/octet-stream\r\n"
        "Content-Transfer-Encoding: binary\r\n"
        "Content-disposition: attachment; filename=\"velk_all.m3u\"\r\n\r\n" +
        text;
    answer.close = true;
    return answer;
}

}  // namespace HttpAnswers
