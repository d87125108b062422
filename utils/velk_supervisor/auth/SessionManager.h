// The login sessions behind the "token" cookie, kept across restarts in
// "sessions.json" of the given directory. That directory lies under /tmp, so
// the file is read and written only when the directory and the path to it
// cannot be changed by other users; otherwise sessions live in memory only.
// No lock of its own: the web API serialises its callers.
#pragma once

#include <map>
#include <string>

#include "auth/Session.h"
#include "auth/UserEntity.h"

class SessionManager {
public:
    // `directory` ends with a slash. Loads the file, then rewrites it without expired sessions.
    explicit SessionManager(const std::string& directory);
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    bool load();
    bool save();
    void removeExpiredSessions();
    // A new session with a random token.
    Session newSession(const UserEntity& user);
    // Refreshes the session's time; false when the token is unknown.
    bool updateSession(const std::string& token);
    // A copy, or an invalid default session.
    Session getSession(const std::string& token) const;
    void deleteSession(const std::string& token);
    void printSessions() const;

    const std::map<std::string, Session>& sessions() const { return _sessions; }
    const std::string& configPath() const { return _configPath; }

    // 32 lower-case hexadecimal digits from the system's random source.
    static std::string randomToken();
    // What a log line may show of a token.
    static std::string tokenForLog(const std::string& token);

private:
    // The checked directory, or -1 (reason logged once) when it is not safe.
    int openDirectory();

    std::map<std::string, Session> _sessions;
    std::string _directory;
    std::string _configPath;
    bool _unsafeReported = false;
};
