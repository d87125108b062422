/*
 * Builds the account and address part of the audit log lines, escaping names byte by byte.
 */
#include "web/AuditLine.h"

#include <cstdio>

namespace AuditLine {

std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            char escaped[5];
            // Five bytes hold the four output characters and the terminator; for example, a
            // newline becomes \x0a.
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string by(const std::string& account, const std::string& peer) {
    return (account.empty() ? std::string("by an unnamed session") : "by \"" + printable(account) + "\"") +
           " from " + peer;
}

}  // namespace AuditLine
