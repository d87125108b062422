// The JSON envelope of every API answer except the statistics document and the
// playlist: {"code", "response", "success"}. The session is carried for the
// login answer's cookie but never written.
#pragma once

#include <json/json.h>

#include <string>

#include "auth/Session.h"

class Response {
public:
    void setCode(int code) { _code = code; }
    int getCode() const { return _code; }
    void setSuccess(bool success) { _success = success; }
    bool getSuccess() const { return _success; }
    void setSession(const Session& session) { _session = session; }
    const Session& getSession() const { return _session; }
    void setResponse(const Json::Value& response) { _response = response; }
    // Large answers are moved in and out: copying a JSON tree costs more than writing it.
    void setResponse(Json::Value&& response) { _response = std::move(response); }
    const Json::Value& getResponse() const { return _response; }
    void setResponseString(const std::string& text) { _responseString = text; }
    const std::string& getResponseString() const { return _responseString; }

    // "response" is the value when it is not null, else the text.
    Json::Value toJsonValue() const&;
    Json::Value toJsonValue() &&;
    // Compact form, one line and a newline.
    std::string getResultString() const;

private:
    int _code = 0;
    Json::Value _response;
    std::string _responseString;
    bool _success = false;
    Session _session;
};
