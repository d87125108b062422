/*
 * Keeps one private libdbus connection, guarded by a mutex, used only for getJsonStatistics calls
 * to instances. qarnDBusOpenStatistics opens it and swaps it in, closing any earlier one.
 * qarnDBusCallStatistics holds the same mutex for its whole run: it queues every call, reads and
 * dispatches the connection itself until all replies are in or the deadline passes, and then turns
 * each pending call into an answer at the same index as its bus name.
 */
#include "dbus/InstanceStatisticsCalls.h"

#include <dbus/dbus.h>

#include <mutex>
#include <stdexcept>

namespace {

const char* const kCorePath = "/com/qarn/velk/Core";
const char* const kCoreInterface = "com.qarn.velk.Core";
// What libdbus answers for a call whose time-out passed.
const char* const kNoReplyText =
    "Did not receive a reply. Possible causes include: the remote application did not send a reply, the "
    "message bus security policy blocked the reply, the reply timeout expired, or the network connection "
    "was broken.";

// Never destroyed: a listener thread may still be calling while the process exits.
std::mutex& statisticsMutex = *new std::mutex;
DBusConnection* statisticsConnection = nullptr;  // guarded by statisticsMutex

// Always a private connection, so closing it later leaves libdbus's shared bus connections alone;
// an address is registered with the bus here, and if that fails the half-open connection is closed
// and released, so the caller gets either a registered connection or null with `error` set.
DBusConnection* open(const std::string& selector, DBusError* error) {
    if (selector == "session") {
        return dbus_bus_get_private(DBUS_BUS_SESSION, error);
    }
    if (selector == "system") {
        return dbus_bus_get_private(DBUS_BUS_SYSTEM, error);
    }
    DBusConnection* connection = dbus_connection_open_private(selector.c_str(), error);
    if (connection && !dbus_bus_register(connection, error)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return nullptr;
    }
    return connection;
}

// Takes over the reply; an error reply, or one whose first argument is not a string, becomes the
// error text, otherwise the string is copied before the reply is released, because `text` points
// into the message.
void readReply(DBusPendingCall* pending, InstanceStatisticsAnswer& answer) {
    DBusMessage* reply = dbus_pending_call_steal_reply(pending);
    // A completed call without a reply is reported like a time-out.
    if (!reply) {
        answer.error = kNoReplyText;
        return;
    }
    DBusError error;
    dbus_error_init(&error);
    const char* text = nullptr;
    if (dbus_set_error_from_message(&error, reply) ||
        !dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
        answer.error = error.message ? error.message : "";
        dbus_error_free(&error);
    } else {
        answer.ok = true;
        answer.text = text;
    }
    dbus_message_unref(reply);
}

}  // namespace

void qarnDBusOpenStatistics(const std::string& selector) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = open(selector, &error);
    if (!connection) {
        std::string text = error.message ? error.message : "cannot connect";
        dbus_error_free(&error);
        throw std::runtime_error(text);
    }
    // With this off, a lost bus only makes later calls fail instead of ending the process.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    // The new connection is opened before the lock is taken, so a slow connect does not hold up
    // running calls; the old one is closed only under the lock, when no call can be using it.
    std::lock_guard<std::mutex> lock(statisticsMutex);
    if (statisticsConnection) {
        dbus_connection_close(statisticsConnection);
        dbus_connection_unref(statisticsConnection);
    }
    statisticsConnection = connection;
}

std::vector<InstanceStatisticsAnswer> qarnDBusCallStatistics(const std::vector<std::string>& busNames,
                                                             std::chrono::milliseconds timeout) {
    typedef std::chrono::steady_clock Clock;
    // One answer per bus name at the same index, each starting as not ok with empty texts.
    std::vector<InstanceStatisticsAnswer> answers(busNames.size());
    // Held for the whole call, so concurrent callers run one after another and a later caller may
    // wait out an earlier caller's time-out first.
    std::lock_guard<std::mutex> lock(statisticsMutex);
    DBusConnection* connection = statisticsConnection;
    if (!connection) {
        for (auto& answer : answers) {
            answer.error = "Not connected to D-Bus";
        }
        return answers;
    }
    // A null entry marks a call that could not be queued; it already has its error and is skipped
    // when reading replies.
    std::vector<DBusPendingCall*> pending(busNames.size(), nullptr);
    for (size_t i = 0; i < busNames.size(); ++i) {
        DBusMessage* call =
            dbus_message_new_method_call(busNames[i].c_str(), kCorePath, kCoreInterface, "getJsonStatistics");
        if (call) {
            // An instance that is not on the bus is not started by the bus on its behalf.
            dbus_message_set_auto_start(call, FALSE);
        }
        if (!call ||
            !dbus_connection_send_with_reply(connection, call, &pending[i],
                                             static_cast<int>(timeout.count())) ||
            !pending[i]) {
            answers[i].error = "Disconnected from D-Bus";
        }
        if (call) {
            dbus_message_unref(call);
        }
    }
    // Nobody else reads this connection: write the calls, read and dispatch it
    // here until every call has its reply or the time is up. (No flush: it has
    // no time-out, and a stopped bus would hold the caller for ever.)
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Any queued call that is not yet completed keeps the loop going.
        bool waiting = false;
        for (DBusPendingCall* call : pending) {
            waiting = waiting || (call && !dbus_pending_call_get_completed(call));
        }
        // Example: with a 2000 ms time-out and 1500 ms already spent, read_write waits at most 500
        // ms, so the whole call stays close to the time-out.
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!waiting || remaining.count() <= 0) {
            break;
        }
        if (!dbus_connection_read_write(connection, static_cast<int>(remaining.count()))) {
            break;  // disconnected: the calls end as unanswered
        }
        // Dispatching is what completes the pending calls from the messages just read.
        while (dbus_connection_dispatch(connection) == DBUS_DISPATCH_DATA_REMAINS) {
        }
    }

    for (size_t i = 0; i < pending.size(); ++i) {
        if (!pending[i]) {
            continue;
        }
        if (dbus_pending_call_get_completed(pending[i])) {
            readReply(pending[i], answers[i]);
        } else {
            // Cancelling makes libdbus drop a late reply; the reference from send_with_reply is
            // still released just below.
            dbus_pending_call_cancel(pending[i]);
            answers[i].error = kNoReplyText;
        }
        dbus_pending_call_unref(pending[i]);
    }
    return answers;
}
