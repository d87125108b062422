/*
 * Looks up a header by a case-insensitive linear scan and returns the first match.
 */
#include "web/HttpRequest.h"

#include <strings.h>

const std::string* HttpRequest::header(const char* name) const {
    for (const auto& field : headers) {
        if (strcasecmp(field.first.c_str(), name) == 0) {
            return &field.second;
        }
    }
    return nullptr;
}
