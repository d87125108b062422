#include "ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace ServiceNotify {

namespace {

// The variable stays set: an instance that asks systemd directly is refused by
// the unit's NotifyAccess=main, and a failing send changes nothing here.
void send(const std::string& state) {
    sd_notify(0, state.c_str());
}

}  // namespace

void ready() {
    send("READY=1");
}

void reloading() {
    send("RELOADING=1");
}

void stopping() {
    send("STOPPING=1");
}

void status(const std::string& text) {
    send("STATUS=" + text);
}

}  // namespace ServiceNotify
