// Login, logout and the account operations of WebApi.
#include <qarn/NSTime.h>

#include "helpers/NSUtilsFromString.h"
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

HttpAnswer WebApi::handleLogin(const HttpRequest& request) {
    std::string login = getHttpVar(request.body, "data%5Buser%5D", kFieldBufferSize);
    std::string password = getHttpVar(request.body, "data%5Bpassword%5D", kFieldBufferSize);
    if (!_security.authUser(login, password)) {
        Response response;
        response.setCode(401);
        response.setSuccess(false);
        response.setResponse("Log in failed!");
        return HttpAnswers::printJsonResponse(response.toJsonValue(), 200);
    }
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

HttpAnswer WebApi::handleSetUser(const HttpRequest& request) {
    _security.setUser(readId(request), getHttpVar(request.body, "data%5Blogin%5D", kFieldBufferSize),
                      getHttpVar(request.body, "data%5Bpassword%5D", kFieldBufferSize));
    return HttpAnswers::printSuccess(_security.getUsersJson());
}

HttpAnswer WebApi::handleRemoveUser(const HttpRequest& request) {
    return HttpAnswers::printSuccess(Json::Value(_security.removeUser(readId(request))));
}
