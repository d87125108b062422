/*
 * Attaches the Core D-Bus object to a connection at a given path.
 */
#include "StandinCoreService.h"

StandinCoreService::StandinCoreService(DBus::Connection& connection, const char* path)
    : DBus::ObjectAdaptor(connection, path) {}
