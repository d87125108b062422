// Login, logout and the account operations of WebApi.
#include <qarn/NSTime.h>
#include <qarn/QarnLogger.h>

#include <chrono>
#include <cstdio>

#include "helpers/NSUtilsFromString.h"
#include "helpers/Utf8.h"
#include "web/AuditLine.h"
#include "web/HttpAnswers.h"
#include "web/RequestFields.h"
#include "web/Response.h"
#include "web/WebApi.h"

using RequestFields::getHttpVar;
using RequestFields::kFieldBufferSize;

namespace {

// A missing or unreadable id means "no account" (-1).
int readId(const HttpRequest& request) {
    int id = -1;
    if (!NSUtils::from_string(id, getHttpVar(request.body, "data%5Bid%5D", kFieldBufferSize), std::dec)) {
        id = -1;
    }
    return id;
}

}  // namespace

// The address is checked against the throttle first, then the credentials, and only then is a
// session made. Every refusal here still answers with HTTP 200; the refusal code travels only
// inside the JSON body.
HttpAnswer WebApi::handleLogin(const HttpRequest& request) {
    std::string login = getHttpVar(request.body, "data%5Buser%5D", kFieldBufferSize);
    std::string password = getHttpVar(request.body, "data%5Bpassword%5D", kFieldBufferSize);
    // A refused address is not checked at all, so guessing gains nothing; it
    // is told how long it waits, and asking again does not make it longer.
    const LoginThrottle::Clock::duration refusedFor = _loginThrottle.refusedFor(request.peer);
    // A zero or negative wait means the address is not refused at the moment.
    if (refusedFor > LoginThrottle::Clock::duration::zero()) {
        // Rounding up keeps a short wait visible: 300 ms left is reported as 1 s, and 1.2 s left
        // as 2 s.
        const long long seconds =
            std::chrono::ceil<std::chrono::seconds>(refusedFor).count();  // never "0 s" while refused
        QARN_WRN("Login as \"%s\" from %s refused: too many failed logins, %lld s left",
                 AuditLine::printable(login).c_str(), request.peer.c_str(), seconds);
        Response response;
        response.setCode(429);
        response.setSuccess(false);
        response.setResponse("Too many failed logins from this address: try again in " +
                             std::to_string(seconds) + " s");
        return HttpAnswers::printJsonResponse(response.toJsonValue(), 200);
    }
    if (!_security.authUser(login, password)) {
        // Only a wrong login or password counts towards the throttle; a refused attempt returns
        // earlier and is never recorded.
        _loginThrottle.recordFailure(request.peer);
        QARN_WRN("Failed login as \"%s\" from %s", AuditLine::printable(login).c_str(), request.peer.c_str());
        Response response;
        response.setCode(401);
        response.setSuccess(false);
        response.setResponse("Log in failed!");
        return HttpAnswers::printJsonResponse(response.toJsonValue(), 200);
    }
    // A good login clears the address's record before the session is created.
    _loginThrottle.recordSuccess(request.peer);
    QARN_INF("Login as \"%s\" from %s", AuditLine::printable(login).c_str(), request.peer.c_str());
    UserEntity user = _security.getUserEntity(login, password);
    Session session = _sessionManager.newSession(user);
    Response response;
    response.setCode(200);
    response.setSuccess(true);
    response.setSession(session);
    response.setResponse("Logged in");
    // Unlike the other answers, this one hands the session token to printLoginResponse separately
    // from the result text.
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

// The account is found through the session's userId. The result is nullptr when that id is not in
// the users map, for example after the account has been removed.
const UserEntity* WebApi::sessionAccount(const std::string& token) const {
    const auto& users = _security.users();
    auto user = users.find(_sessionManager.getSession(token).userId);
    return user == users.end() ? nullptr : &user->second;
}

HttpAnswer WebApi::handleGetAccount(const Auth& auth) {
    const UserEntity* user = sessionAccount(auth.token);
    Json::Value account(Json::objectValue);
    // With no account behind the session, the answer still has both keys, as id -1 and an empty
    // login.
    account["id"] = user ? user->id : -1;
    account["login"] = user ? user->login : std::string();
    return HttpAnswers::printSuccess(account);
}

// An id of -1, whether missing or unreadable, asks setUser to add an account. Any other id changes
// an existing one.
HttpAnswer WebApi::handleSetUser(const HttpRequest& request, const Auth& auth) {
    int id = readId(request);
    const std::string login = getHttpVar(request.body, "data%5Blogin%5D", kFieldBufferSize);
    // The users are copied before setUser runs, so afterwards the added account can be told apart
    // by its id.
    const std::map<int, UserEntity> before = _security.users();
    const std::string password = getHttpVar(request.body, "data%5Bpassword%5D", kFieldBufferSize);
    // The users file would keep a rewritten login; a password the browser
    // could not send as typed would never match again.
    for (const auto& field :
         {std::make_pair("data[login]", &login), std::make_pair("data[password]", &password)}) {
        if (!Utf8::isValid(*field.second)) {
            return HttpAnswers::printInternalServerErrorResponse(std::string("Invalid UTF-8 in \"") +
                                                                 field.first + "\"");
        }
    }
    std::string notStored;
    // A storage problem is reported through notStored and answered as an error before anything is
    // logged or any session is ended.
    bool changed = _security.setUser(id, login, password, &notStored);
    if (!notStored.empty()) {
        return HttpAnswers::printInternalServerErrorResponse(notStored);
    }
    if (changed && id != -1) {
        // A new password shuts out whoever knew the old one; the caller stays.
        _sessionManager.endSessionsOf(id, auth.token);
        QARN_INF("Password of account \"%s\" (id %d) changed %s", AuditLine::printable(login).c_str(), id,
                 AuditLine::by(auth.account, request.peer).c_str());
    } else if (changed) {
        // Any id missing from the earlier copy is logged as added under the login that was sent.
        for (const auto& user : _security.users()) {
            if (before.count(user.first) == 0) {
                QARN_INF("Account \"%s\" (id %d) added %s", AuditLine::printable(login).c_str(), user.first,
                         AuditLine::by(auth.account, request.peer).c_str());
            }
        }
    }
    // The caller gets back the whole user list as it stands after the change.
    return HttpAnswers::printSuccess(_security.getUsersJson());
}

HttpAnswer WebApi::handleRemoveUser(const HttpRequest& request, const Auth& auth) {
    int id = readId(request);
    // The login is read before removal, because afterwards the account is gone and only the id
    // could be logged.
    const auto account = _security.users().find(id);
    const std::string login = account == _security.users().end() ? std::string() : account->second.login;
    std::string notStored;
    bool removed = _security.removeUser(id, &notStored);
    if (!notStored.empty()) {
        return HttpAnswers::printInternalServerErrorResponse(notStored);
    }
    if (removed) {
        // The empty token exempts no session, so every session of the removed account ends, even
        // the caller's own.
        _sessionManager.endSessionsOf(id, std::string());
        QARN_INF("Account \"%s\" (id %d) removed %s", AuditLine::printable(login).c_str(), id,
                 AuditLine::by(auth.account, request.peer).c_str());
    }
    // The answer is only the boolean, false when removeUser removed nothing.
    return HttpAnswers::printSuccess(Json::Value(removed));
}
