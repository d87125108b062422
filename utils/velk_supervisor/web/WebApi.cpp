#include "web/WebApi.h"

#include <qarn/QarnLogger.h>
#include <strings.h>

#include <cstdio>

#include "web/HttpAnswers.h"
#include "web/RequestFields.h"
#include "web/Response.h"

using RequestFields::getHttpVar;
using RequestFields::kFieldBufferSize;

namespace {

// A browser names the page's site in Origin; a state change must come from a
// page of this host. Without Origin (curl, scripts) nothing is refused.
bool fromAnotherSite(const HttpRequest& request) {
    const std::string* origin = request.header("origin");
    if (origin == nullptr) {
        return false;
    }
    const std::string* host = request.header("host");
    size_t scheme = origin->find("://");
    if (host == nullptr || scheme == std::string::npos) {
        return true;  // "null" and the like: an opaque origin
    }
    size_t start = scheme + 3;
    size_t end = origin->find('/', start);
    std::string authority = origin->substr(start, end == std::string::npos ? std::string::npos : end - start);
    return authority.size() != host->size() || strcasecmp(authority.c_str(), host->c_str()) != 0;
}

}  // namespace

WebApi::WebApi(const Paths& paths, boost::asio::io_context& taskPool, SupervisorConfig& config,
               VelkManager& manager, CPUStats& cpuStats, const SupervisorOptions& options,
               const Limits& limits)
    : _taskPool(taskPool),
      _supervisorConfig(config),
      _velkManager(manager),
      _cpuStats(cpuStats),
      _supervisorOptions(options),
      _security(paths.usersDirectory, paths.defaultPassword),
      _sessionManager(paths.sessionsDirectory, limits.sessionsPerAccount),
      _loginThrottle(limits.loginFailures, limits.loginFailureWindow),
      _identity(paths.usersDirectory),
      _version(paths.versionFile) {
    // Accounts removed while the supervisor was down take their sessions along.
    _sessionManager.keepSessionsOf(_security.users());
}

std::string WebApi::getToken(const HttpRequest& request) {
    const std::string* cookie = request.header("cookie");
    if (cookie == nullptr || cookie->empty()) {
        return std::string();
    }
    return RequestFields::findCookie(*cookie, "token");
}

WebApi::Auth WebApi::authenticate(const HttpRequest& request) {
    Auth auth;
    std::string token = getToken(request);
    if (!token.empty()) {
        if (_sessionManager.getSession(token).isValid()) {
            _sessionManager.updateSession(token);
            auth.authenticated = true;
            auth.token = token;
            const UserEntity* account = sessionAccount(token);
            auth.account = account ? account->login : std::string();
        } else {
            _sessionManager.deleteSession(token);
        }
    }
    QARN_DBG("TOKEN: %s auth: %d", SessionManager::tokenForLog(token).c_str(), auth.authenticated ? 1 : 0);
    return auth;
}

HttpAnswer WebApi::handle(const HttpRequest& request) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (strncasecmp(request.uri.c_str(), "/upload", 7) == 0) {
        return HttpAnswers::printServiceUnavailable();
    }
    try {
        Auth auth = authenticate(request);
        if (request.method == "GET") {
            return handleGetRequest(request, auth);
        }
        if (request.method == "POST") {
            return handlePostRequest(request, auth);
        }
        return HttpAnswers::printInternalServerErrorResponse("Some REST crap?");
    } catch (const std::exception& e) {
        // A handler's unexpected error must not take the listener down.
        QARN_ERR("Request %s %s failed: %s", request.method.c_str(), request.uri.c_str(), e.what());
        return HttpAnswers::printInternalServerErrorResponse(e.what());
    }
}

HttpAnswer WebApi::handleGetRequest(const HttpRequest& request, const Auth& auth) {
    if (request.uri == "/stat.json") {
        fputs("\t : GET STATISTICS.\n", stdout);
        fflush(stdout);
        return printStatistics();
    }
    if (request.uri == "/metrics") {
        return printMetrics();
    }
    if (request.uri.compare(0, 3, "/ui") == 0) {
        return serveConsole(request.uri);
    }
    if (request.uri == "/" && !request.query.empty()) {
        std::string mode = getHttpVar(request.query, "mode", kFieldBufferSize);
        if (!auth.authenticated) {
            return HttpAnswers::printAuthorizationFailedJson();
        }
        typedef HttpAnswer (WebApi::*Handler)();
        static const struct {
            const char* mode;
            Handler handler;
        } table[] = {
            {"getPresets", &WebApi::handleGetPresets},
            {"getIdentity", &WebApi::handleGetIdentity},
            {"getNetwork", &WebApi::handleGetNetwork},
            {"load", &WebApi::handleLoad},
            {"launchStatus", &WebApi::handleLaunchStatus},
            {"getConfigHash", &WebApi::handleGetConfigHash},
            {"getConfigVersion", &WebApi::handleGetConfigHash},
            {"getAvalibleTimeZones", &WebApi::handleGetAvailableTimezones},
            {"getUsers", &WebApi::handleGetUsers},
            {"getVersion", &WebApi::handleGetVersion},
            {"getM3u", &WebApi::handleGetM3u},
            {"status", &WebApi::handleStatus},
        };
        if (mode == "logout") {
            return fromAnotherSite(request) ? HttpAnswers::printAuthorizationFailedJson()
                                            : handleLogout(auth);
        }
        if (mode == "getLog") {
            return handleGetLog(request);
        }
        if (mode == "getAccount") {
            return handleGetAccount(auth);
        }
        for (const auto& entry : table) {
            if (mode == entry.mode) {
                return (this->*entry.handler)();
            }
        }
    }
    return handleNotFound();
}

HttpAnswer WebApi::handlePostRequest(const HttpRequest& request, const Auth& auth) {
    if (request.uri != "/") {
        return HttpAnswers::printInternalServerErrorResponse("Not found");
    }
    std::string mode = getHttpVar(request.body, "mode", kFieldBufferSize);
    if (mode.empty()) {
        return handleLogin(request);
    }
    if (!auth.authenticated) {
        return HttpAnswers::printAuthorizationFailedJson();
    }
    static const char* const kStateChanging[] = {"reboot", "setUser", "removeUser", "save", "restart"};
    for (const char* changing : kStateChanging) {
        if (mode == changing && fromAnotherSite(request)) {
            return HttpAnswers::printAuthorizationFailedJson();
        }
    }
    if (mode == "reboot") {
        return handleReboot(request, auth);
    }
    if (mode == "setUser") {
        return handleSetUser(request, auth);
    }
    if (mode == "removeUser") {
        return handleRemoveUser(request, auth);
    }
    if (mode == "save") {
        return handleSave(request, auth);
    }
    if (mode == "restart") {
        return handleRestart(request, auth);
    }
    if (mode == "validate") {
        return handleValidate(request);
    }
    return handleLogin(request);
}

HttpAnswer WebApi::handleNotFound() {
    Response response;
    response.setCode(404);
    response.setSuccess(false);
    response.setResponseString("Not found");
    return HttpAnswers::printJsonResponse(response.toJsonValue(), 404);
}
