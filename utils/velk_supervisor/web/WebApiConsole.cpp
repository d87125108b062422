// The web console of WebApi: its static files under "/ui/". They need no
// session; everything they show comes from the API itself.
#include <cstring>

#include "web/ConsoleFiles.h"
#include "web/HttpAnswers.h"
#include "web/WebApi.h"

namespace {

const char* contentTypeOf(const std::string& name) {
    static const struct {
        const char* suffix;
        const char* type;
    } kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".svg", "image/svg+xml"},
    };
    for (const auto& type : kTypes) {
        size_t length = strlen(type.suffix);
        if (name.size() >= length && name.compare(name.size() - length, length, type.suffix) == 0) {
            return type.type;
        }
    }
    return "application/octet-stream";
}

// The page loads nothing but its own files and speaks only to this host.
const char* const kConsoleHeaders =
    "Cache-Control: no-cache\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'\r\n";

}  // namespace

HttpAnswer WebApi::serveConsole(const std::string& uri) {
    if (uri == "/ui") {
        return HttpAnswers::printRedirect("/ui/");
    }
    if (uri.compare(0, 4, "/ui/") != 0) {
        return handleNotFound();
    }
    std::string name = uri.substr(4);
    if (name.empty()) {
        name = "index.html";
    }
    const ConsoleFile* file = findConsoleFile(name);
    if (file == nullptr) {
        return handleNotFound();
    }
    return HttpAnswers::printText(contentTypeOf(name), std::string(file->data, file->size), kConsoleHeaders);
}
