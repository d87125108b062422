/*
 * Decides a session's validity from its last-use time and non-empty token.
 */
#include "auth/Session.h"

bool Session::isValid() const {
    return isValidAt(NSTime::now());
}

bool Session::isValidAt(const NSTime& now) const {
    return time.toTimeT() + kLifetimeSeconds >= now.toTimeT() && !token.empty();
}
