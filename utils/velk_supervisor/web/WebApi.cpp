/*
 * Serves the supervisor's web API. handle checks the Host header, authenticates the token cookie
 * under _mutex, then routes by method and the "mode" form field to handler methods. _mutex guards
 * the session manager and the account and identity stores. Handlers that wait on locks or tasks of
 * their own run outside it, and the rest hold it for just their call. Sessions and the launch
 * result are exported by handoverState and restored by adopt.
 */
#include "web/WebApi.h"

#include <qarn/QarnLogger.h>
#include <strings.h>

#include <algorithm>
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

// Statistics stay fresh for at least kMaxAge and at least twice the scheduled interval. For
// example, a 5 s interval keeps each round usable for 10 s, so requests between scheduled rounds
// can be answered from the last one.
WebApi::WebApi(const Paths& paths, boost::asio::io_context& taskPool, SupervisorConfig& config,
               VelkManager& manager, CPUStats& cpuStats, const SupervisorOptions& options,
               const Limits& limits)
    : _taskPool(taskPool),
      _supervisorConfig(config),
      _velkManager(manager),
      _cpuStats(cpuStats),
      _supervisorOptions(options),
      _hostCheck(limits.allowedHosts),
      _security(paths.usersDirectory, paths.defaultPassword),
      _sessionManager(paths.sessionsDirectory, limits.sessionsPerAccount),
      _loginThrottle(limits.loginFailures, limits.loginFailureWindow),
      _identity(paths.usersDirectory),
      _version(paths.versionFile),
      _statisticsRounds(
          limits.statisticsCall,
          std::max<std::chrono::milliseconds>(StatisticsRounds::kMaxAge, 2 * limits.statisticsInterval),
          StatisticsRounds::kCallTimeout, statisticsSchedule(limits.statisticsInterval)) {
    // Accounts removed while the supervisor was down take their sessions along.
    _sessionManager.keepSessionsOf(_security.users());
}

Json::Value WebApi::handoverState() {
    Json::Value state(Json::objectValue);
    {
        QarnLock lock(_mutex);
        // Also to their own file: a next image that cannot use the hand-over
        // state still knows them.
        _sessionManager.save();
        state["sessions"] = _sessionManager.toJson();
    }
    state["launch_result"] = _launchResult.current();
    return state;
}

void WebApi::adopt(const Json::Value& state) {
    {
        QarnLock lock(_mutex);
        _sessionManager.fromJson(state["sessions"]);
    }
    // A missing launch_result keeps the current one.
    if (!state["launch_result"].isNull()) {
        _launchResult.set(state["launch_result"]);
    }
}

std::string WebApi::getToken(const HttpRequest& request) {
    const std::string* cookie = request.header("cookie");
    if (cookie == nullptr || cookie->empty()) {
        return std::string();
    }
    return RequestFields::findCookie(*cookie, "token");
}

// The caller holds _mutex, which handle takes. A valid token gets updateSession and an account
// lookup. An invalid one is deleted, so a stale cookie's session is dropped on first use.
WebApi::Auth WebApi::authenticate(const HttpRequest& request) {
    Auth auth;
    std::string token = getToken(request);
    if (!token.empty()) {
        if (_sessionManager.getSession(token).isValid()) {
            _sessionManager.updateSession(token);
            auth.authenticated = true;
            auth.token = token;
            const UserEntity* account = sessionAccount(token);
            // A session whose account is gone still authenticates, with an empty account name.
            auth.account = account ? account->login : std::string();
        } else {
            _sessionManager.deleteSession(token);
        }
    }
    QARN_DBG("TOKEN: %s auth: %d", SessionManager::tokenForLog(token).c_str(), auth.authenticated ? 1 : 0);
    return auth;
}

HttpAnswer WebApi::handle(const HttpRequest& request) {
    if (!_hostCheck.allows(request.header("host"), request.local)) {
        return HttpAnswers::printHostNotAllowed();
    }
    // Any URI starting with /upload, in any case, is refused with the service-unavailable answer
    // before authentication.
    if (strncasecmp(request.uri.c_str(), "/upload", 7) == 0) {
        return HttpAnswers::printServiceUnavailable();
    }
    try {
        Auth auth;
        {
            QarnLock lock(_mutex);
            auth = authenticate(request);
        }
        // Methods other than GET and POST get an internal-server-error answer.
        HttpAnswer answer = request.method == "GET" ? handleGetRequest(request, auth)
                            : request.method == "POST"
                                ? handlePostRequest(request, auth)
                                : HttpAnswers::printInternalServerErrorResponse("Some REST crap?");
        answer.authenticated = auth.authenticated;
        return answer;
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
    // Matches any URI that starts with /ui, including something like /uix.
    if (request.uri.compare(0, 3, "/ui") == 0) {
        return serveConsole(request.uri);
    }
    if (request.uri == "/" && !request.query.empty()) {
        std::string mode = getHttpVar(request.query, "mode", kFieldBufferSize);
        // The mode is read first, but any mode from an unauthenticated caller gets the same
        // authorization failure.
        if (!auth.authenticated) {
            return HttpAnswers::printAuthorizationFailedJson();
        }
        typedef HttpAnswer (WebApi::*Handler)();
        // `stores`: the handler reads the account or identity store, under _mutex.
        static const struct {
            const char* mode;
            Handler handler;
            bool stores;
        } table[] = {
            {"getPresets", &WebApi::handleGetPresets, false},
            {"getIdentity", &WebApi::handleGetIdentity, true},
            {"getNetwork", &WebApi::handleGetNetwork, false},
            {"load", &WebApi::handleLoad, false},
            {"launchStatus", &WebApi::handleLaunchStatus, false},
            {"getConfigHash", &WebApi::handleGetConfigHash, false},
            {"getConfigVersion", &WebApi::handleGetConfigHash, false},
            {"getAvalibleTimeZones", &WebApi::handleGetAvailableTimezones, false},
            {"getUsers", &WebApi::handleGetUsers, true},
            {"getVersion", &WebApi::handleGetVersion, false},
            {"getM3u", &WebApi::handleGetM3u, false},
            {"status", &WebApi::handleStatus, false},
        };
        // logout changes state, so it gets the same cross-site check as a POST.
        if (mode == "logout") {
            if (fromAnotherSite(request)) {
                return HttpAnswers::printAuthorizationFailedJson();
            }
            QarnLock lock(_mutex);
            return handleLogout(auth);
        }
        if (mode == "getLog") {
            return handleGetLog(request);
        }
        if (mode == "getAccount") {
            QarnLock lock(_mutex);
            return handleGetAccount(auth);
        }
        // A linear search over the table; getConfigVersion is an alias of getConfigHash.
        for (const auto& entry : table) {
            if (mode == entry.mode) {
                if (entry.stores) {
                    QarnLock lock(_mutex);
                    // The guard lives until the handler returns, so only the store readers run
                    // under _mutex.
                    return (this->*entry.handler)();
                }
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
    // A POST logs in or changes state (or checks a configuration); a login
    // from another site's page would hand that page a session.
    if (fromAnotherSite(request)) {
        return HttpAnswers::printAuthorizationFailedJson();
    }
    std::string mode = getHttpVar(request.body, "mode", kFieldBufferSize);
    // An empty mode skips this check. Like any unknown mode from an authenticated caller, it falls
    // through to handleLogin, which is the one POST open to anonymous callers.
    if (!mode.empty() && !auth.authenticated) {
        return HttpAnswers::printAuthorizationFailedJson();
    }
    // These wait for locks or tasks of their own: not under _mutex.
    if (mode == "reboot") {
        return handleReboot(request, auth);
    }
    if (mode == "save") {
        return handleSave(request, auth);
    }
    if (mode == "restart") {
        return handleRestart(request, auth);
    }
    if (mode == "restartOlder") {
        return handleRestartOlder(request, auth);
    }
    if (mode == "validate") {
        return handleValidate(request);
    }
    // The remaining modes run under _mutex, which is held until the handler returns.
    QarnLock lock(_mutex);
    if (mode == "setUser") {
        return handleSetUser(request, auth);
    }
    if (mode == "removeUser") {
        return handleRemoveUser(request, auth);
    }
    return handleLogin(request);
}

HttpAnswer WebApi::handleNotFound() {
    Response response;
    response.setCode(404);
    response.setSuccess(false);
    response.setResponseString("Not found");
    // A 404 answer in the usual JSON envelope, with success false.
    return HttpAnswers::printJsonResponse(response.toJsonValue(), 404);
}
