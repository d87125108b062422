/*
 * The const overload copies the envelope and delegates to the rvalue overload, which moves the
 * JSON tree into the result rather than copying it a second time.
 */
#include "web/Response.h"

#include "helpers/CompactJson.h"

Json::Value Response::toJsonValue() const& {
    return Response(*this).toJsonValue();
}

Json::Value Response::toJsonValue() && {
    Json::Value value(Json::objectValue);
    value["code"] = _code;
    value["response"] = _response.isNull() ? Json::Value(_responseString) : std::move(_response);
    value["success"] = _success;
    return value;
}

std::string Response::getResultString() const {
    return qarnToCompactString(toJsonValue());
}
