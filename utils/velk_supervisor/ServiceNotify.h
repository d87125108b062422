// Tells the service manager (systemd) what state the supervisor is in, through
// the datagram socket named by NOTIFY_SOCKET. Without that variable every call
// does nothing. Any thread may call; not for signal context.
#pragma once

#include <string>

namespace ServiceNotify {

// The management API listens: "READY=1". Also ends a reload.
void ready();
// A reload of the configuration begins: "RELOADING=1".
void reloading();
// Shutdown begins: "STOPPING=1".
void stopping();
// A free-form status line for the service manager's status display: "STATUS=<text>".
void status(const std::string& text);

}  // namespace ServiceNotify
