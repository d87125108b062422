// Login, logout and the account operations of WebApi.
#include <qarn/NSTime.h>
#include <qarn/QarnLogger.h>

#include <chrono>
#include <cstdio>

#include "helpers/NSUtilsFromString.h"
#include "web/HttpAnswers.h"
#include "web/RequestFields.h"
#include "web/Response.h"
#include "web/WebApi.h"

using RequestFields::getHttpVar;
using RequestFields::kFieldBufferSize;

namespace {

// A login name as a log line may show it: control bytes, quotes and
// backslashes escaped, so a name cannot forge or break lines.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A missing or unreadable id means "no account" (-1).
int readId(const HttpRequest& request) {
    int id = -1;
    if (!NSUtils::from_string(id, getHttpVar(request.body, "data%5Bid%5D", kFieldBufferSize), std::dec)) {
        id = -1;
    }
    return id;
}

}  // namespace

HttpAnswer WebApi::handleLogin(const HttpRequest& request) {
    std::string login = getHttpVar(request.body, "data%5Buser%5D", kFieldBufferSize);
    std::string password = getHttpVar(request.body, "data%5Bpassword%5D", kFieldBufferSize);
    // A refused address is not checked at all, so guessing gains nothing; it
    // is told how long it waits, and asking again does not make it longer.
    const LoginThrottle::Clock::duration refusedFor = _loginThrottle.refusedFor(request.peer);
    if (refusedFor > LoginThrottle::Clock::duration::zero()) {
        const long long seconds =
            std::chrono::ceil<std::chrono::seconds>(refusedFor).count();  // never "0 s" while refused
        QARN_WRN("Login as \"%s\" from %s refused: too many failed logins, %lld s left",
                 printable(login).c_str(), request.peer.c_str(), seconds);
        Response response;
        response.setCode(429);
        response.setSuccess(false);
        response.setResponse("Too many failed logins from this address: try again in " +
                             std::to_string(seconds) + " s");
        return HttpAnswers::printJsonResponse(response.toJsonValue(), 200);
    }
    if (!_security.authUser(login, password)) {
        _loginThrottle.recordFailure(request.peer);
        QARN_WRN("Failed login as \"%s\" from %s", printable(login).c_str(), request.peer.c_str());
        Response response;
        response.setCode(401);
        response.setSuccess(false);
        response.setResponse("Log in failed!");
        return HttpAnswers::printJsonResponse(response.toJsonValue(), 200);
    }
    _loginThrottle.recordSuccess(request.peer);
    UserEntity user = _security.getUserEntity(login, password);
    Session session = _sessionManager.newSession(user);
    Response response;
    response.setCode(200);
    response.setSuccess(true);
    response.setSession(session);
    response.setResponse("Logged in");
    return HttpAnswers::printLoginResponse(session.token, response.getResultString());
}

HttpAnswer WebApi::handleLogout(const Auth& auth) {
    _sessionManager.deleteSession(auth.token);
    Response response;
    response.setCode(200);
    response.setSuccess(true);
    return HttpAnswers::printJsonResponse(response.toJsonValue(), 200);
}

HttpAnswer WebApi::handleGetUsers() {
    return HttpAnswers::printSuccess(_security.getUsersJson());
}

HttpAnswer WebApi::handleGetAccount(const Auth& auth) {
    // A session kept from before sessions named their account has none: id -1.
    const int id = _sessionManager.getSession(auth.token).userId;
    const auto& users = _security.users();
    auto user = users.find(id);
    Json::Value account(Json::objectValue);
    account["id"] = user == users.end() ? -1 : id;
    account["login"] = user == users.end() ? std::string() : user->second.login;
    return HttpAnswers::printSuccess(account);
}

HttpAnswer WebApi::handleSetUser(const HttpRequest& request, const Auth& auth) {
    int id = readId(request);
    bool changed = _security.setUser(id, getHttpVar(request.body, "data%5Blogin%5D", kFieldBufferSize),
                                     getHttpVar(request.body, "data%5Bpassword%5D", kFieldBufferSize));
    if (changed && id != -1) {
        // A new password shuts out whoever knew the old one; the caller stays.
        _sessionManager.endSessionsOf(id, auth.token);
    }
    return HttpAnswers::printSuccess(_security.getUsersJson());
}

HttpAnswer WebApi::handleRemoveUser(const HttpRequest& request) {
    int id = readId(request);
    bool removed = _security.removeUser(id);
    if (removed) {
        _sessionManager.endSessionsOf(id, std::string());
    }
    return HttpAnswers::printSuccess(Json::Value(removed));
}
