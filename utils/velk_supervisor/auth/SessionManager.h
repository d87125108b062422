// The login sessions behind the "token" cookie, kept across restarts in
// "sessions.json" of the given directory. That directory lies under /tmp, so
// the file is read and written only when the directory and the path to it
// cannot be changed by other users; otherwise sessions live in memory only.
// Each session names its account: removing the account or changing its
// password ends its sessions, and an account holds at most a fixed number of
// sessions (a new login beyond that ends the least recently used one).
// No lock of its own: the web API serialises its callers.
#pragma once

#include <map>
#include <string>

#include "auth/Session.h"
#include "auth/UserEntity.h"

class SessionManager {
public:
    static constexpr size_t kMaxSessionsPerAccount = 64;

    // `directory` ends with a slash. Loads the file, then rewrites it without expired sessions.
    explicit SessionManager(const std::string& directory,
                            size_t maxSessionsPerAccount = kMaxSessionsPerAccount);
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    bool load();
    bool save();
    void removeExpiredSessions();
    // A new session of the account with a random token.
    Session newSession(const UserEntity& user);
    // Refreshes the session's time; false when the token is unknown.
    bool updateSession(const std::string& token);
    // A copy, or an invalid default session.
    Session getSession(const std::string& token) const;
    void deleteSession(const std::string& token);
    // Ends every session of the account except `keepToken`'s, and every session
    // of an unknown account (it may be this one's); the file is rewritten at once.
    // Returns how many ended.
    size_t endSessionsOf(int userId, const std::string& keepToken);
    // Ends the sessions of accounts that are not in `accounts` (the file is
    // rewritten when any ended); sessions of an unknown account stay.
    void keepSessionsOf(const std::map<int, UserEntity>& accounts);
    void printSessions() const;

    // The sessions as the file holds them (an array in token order), and back:
    // fromJson() adds the sessions of such an array; false at the first bad element.
    Json::Value toJson() const;
    bool fromJson(const Json::Value& root);

    const std::map<std::string, Session>& sessions() const { return _sessions; }
    const std::string& configPath() const { return _configPath; }

    // 32 lower-case hexadecimal digits from the system's random source.
    static std::string randomToken();
    // What a log line may show of a token.
    static std::string tokenForLog(const std::string& token);

private:
    // The checked directory, or -1 (reason logged once) when it is not safe.
    int openDirectory();
    bool writeFile();

    std::map<std::string, Session> _sessions;
    std::string _directory;
    std::string _configPath;
    size_t _maxSessionsPerAccount;
    bool _unsafeReported = false;
};
