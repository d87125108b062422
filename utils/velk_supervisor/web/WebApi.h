// The management API as a function from a parsed request to the answer bytes:
// authentication by the "token" cookie, routing by method, URI and "mode", and
// the handlers. The listeners call handle(); so do the tests and the fuzzer,
// without a socket. Operations that change state are refused to a request whose
// Origin names another host than its Host (a page of another site).
//
// Owns the account, session and identity stores and the launch result. One
// request is handled at a time across all listeners (_mutex), so the stores
// need no lock of their own; the authentication state belongs to the request.
// Lock order inside handlers: the configuration store's lock, then the process
// manager's lock.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "SupervisorOptions.h"
#include "auth/LoginThrottle.h"
#include "auth/Security.h"
#include "auth/SessionManager.h"
#include "info/Identity.h"
#include "info/Version.h"
#include "process/LaunchResult.h"
#include "web/HttpAnswer.h"
#include "web/HttpRequest.h"

class CPUStats;
class SupervisorConfig;
class VelkManager;

// Limits that guard the accounts.
struct WebApiLimits {
    size_t sessionsPerAccount = SessionManager::kMaxSessionsPerAccount;
    size_t loginFailures = LoginThrottle::kMaxFailures;
    LoginThrottle::Clock::duration loginFailureWindow = LoginThrottle::kWindow;
};

class WebApi {
public:
    // Where the stores keep their files; directories end with a slash.
    struct Paths {
        std::string usersDirectory;     // "users.json", "identity"
        std::string sessionsDirectory;  // "sessions.json"
        std::string versionFile;
        std::string defaultPassword = Security::kDefaultPassword;
    };
    using Limits = WebApiLimits;

    // The referenced objects must outlive this one. Apply tasks are posted to `taskPool`.
    WebApi(const Paths& paths, boost::asio::io_context& taskPool, SupervisorConfig& config,
           VelkManager& manager, CPUStats& cpuStats, const SupervisorOptions& options,
           const Limits& limits = Limits());

    HttpAnswer handle(const HttpRequest& request);

    LaunchResult& launchResult() { return _launchResult; }
    Security& security() { return _security; }
    SessionManager& sessionManager() { return _sessionManager; }
    Identity& identity() { return _identity; }

    // The session token named by the request's cookie header, or "".
    static std::string getToken(const HttpRequest& request);

private:
    struct Auth {
        bool authenticated = false;
        std::string token;
        std::string account;  // login of the session's account; "" when unknown
    };

    Auth authenticate(const HttpRequest& request);
    // The account of the session, or null (a session kept from before sessions named their account).
    const UserEntity* sessionAccount(const std::string& token) const;
    HttpAnswer handleGetRequest(const HttpRequest& request, const Auth& auth);
    HttpAnswer handlePostRequest(const HttpRequest& request, const Auth& auth);

    HttpAnswer printStatistics();
    HttpAnswer handleNotFound();
    HttpAnswer handleLogin(const HttpRequest& request);
    HttpAnswer handleLogout(const Auth& auth);
    HttpAnswer handleGetUsers();
    HttpAnswer handleGetAccount(const Auth& auth);
    HttpAnswer handleSetUser(const HttpRequest& request, const Auth& auth);
    HttpAnswer handleRemoveUser(const HttpRequest& request, const Auth& auth);
    HttpAnswer handleSave(const HttpRequest& request, const Auth& auth);
    HttpAnswer handleValidate(const HttpRequest& request);
    HttpAnswer handleRestart(const HttpRequest& request, const Auth& auth);
    HttpAnswer handleReboot(const HttpRequest& request, const Auth& auth);
    HttpAnswer handleLoad();
    HttpAnswer handleGetConfigHash();
    HttpAnswer handleLaunchStatus();
    HttpAnswer handleGetIdentity();
    HttpAnswer handleGetVersion();
    HttpAnswer handleGetM3u();
    HttpAnswer handleGetAvailableTimezones();
    HttpAnswer handleGetNetwork();
    HttpAnswer handleGetPresets();

    // The operator's side (WebApiStatus.cpp, WebApiConsole.cpp).
    HttpAnswer handleStatus();
    HttpAnswer printMetrics();
    HttpAnswer serveConsole(const std::string& uri);
    // An instance's own log and error files (WebApiInstanceLog.cpp).
    HttpAnswer handleGetLog(const HttpRequest& request);

    boost::asio::io_context& _taskPool;
    SupervisorConfig& _supervisorConfig;
    VelkManager& _velkManager;
    CPUStats& _cpuStats;
    const SupervisorOptions& _supervisorOptions;

    std::mutex _mutex;  // one request at a time; guards everything below
    Security _security;
    SessionManager _sessionManager;
    LoginThrottle _loginThrottle;
    Identity _identity;
    Version _version;
    LaunchResult _launchResult;
};
