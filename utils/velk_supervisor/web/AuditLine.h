// The words of the log lines that say who changed what: every save, restart,
// reboot, login and account change logs one info line naming the account and
// the client's address (never a password or a token).
#pragma once

#include <string>

namespace AuditLine {

// A name as a log line may show it: control bytes, quotes and backslashes
// escaped as \xNN, so a name cannot forge or break lines.
std::string printable(const std::string& text);

// `by "admin" from 127.0.0.1`; a session without a known account is
// `by an unnamed session from 127.0.0.1`.
std::string by(const std::string& account, const std::string& peer);

}  // namespace AuditLine
