// The management API as a function from a parsed request to the answer bytes:
// authentication by the "token" cookie, routing by method, URI and "mode", and
// the handlers. The listeners call handle(); so do the tests and the fuzzer,
// without a socket. A request whose Host does not name this host is refused
// before any handler (HostCheck); logins and operations that change state are
// refused to a request whose Origin names another host than its Host (a page
// of another site).
//
// Owns the account, session and identity stores and the launch result. The
// stores have no lock of their own: _mutex guards them, held only while they
// are read or changed, never across a D-Bus call, a task or another lock's
// wait; the authentication state belongs to the request.
// Lock order inside handlers: the configuration store's lock, then the process
// manager's lock.
#pragma once

#include <qarn/QarnThreadSafety.h>
#include <boost/asio/io_context.hpp>
#include <memory>

#include <mutex>
#include <string>
#include <vector>

#include "SupervisorOptions.h"
#include "auth/LoginThrottle.h"
#include "auth/Security.h"
#include "auth/SessionManager.h"
#include "info/Identity.h"
#include "info/Version.h"
#include "process/LaunchResult.h"
#include "process/StallWatch.h"
#include "web/HostCheck.h"
#include "web/HttpAnswer.h"
#include "web/HttpRequest.h"
#include "web/StatisticsRounds.h"

class CPUStats;
class SupervisorConfig;
class VelkManager;

// Limits that guard the accounts, and the names besides this host's own
// addresses and "localhost" under which the API may be reached.
struct WebApiLimits {
    size_t sessionsPerAccount = SessionManager::kMaxSessionsPerAccount;
    size_t loginFailures = LoginThrottle::kMaxFailures;
    LoginThrottle::Clock::duration loginFailureWindow = LoginThrottle::kWindow;
    std::vector<std::string> allowedHosts = HostCheck::namesFromEnvironment();
    // How "/stat.json" asks the instances (tests put another in).
    StatisticsRounds::Call statisticsCall = qarnDBusCallStatistics;
    // How often the instances are asked on the supervisor's own schedule (stall
    // watch, channel metrics); 0: only when "/stat.json" asks.
    std::chrono::milliseconds statisticsInterval{2000};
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

    HttpAnswer handle(const HttpRequest& request) EXCLUDES(_mutex);

    LaunchResult& launchResult() { return _launchResult; }

    // Hand-over to a new program image: the login sessions and the launch
    // result as {"sessions", "launch_result"}, and the new image taking them.
    Json::Value handoverState() EXCLUDES(_mutex);
    void adopt(const Json::Value& state) EXCLUDES(_mutex);
    // For tests and benchmarks, while no request is being handled.
    Security& security() NO_THREAD_SAFETY_ANALYSIS { return _security; }
    SessionManager& sessionManager() NO_THREAD_SAFETY_ANALYSIS { return _sessionManager; }
    Identity& identity() NO_THREAD_SAFETY_ANALYSIS { return _identity; }

    // The session token named by the request's cookie header, or "".
    static std::string getToken(const HttpRequest& request);

private:
    struct Auth {
        bool authenticated = false;
        std::string token;
        std::string account;  // login of the session's account; "" when unknown
    };

    Auth authenticate(const HttpRequest& request) REQUIRES(_mutex);
    // The account of the session, or null (a session kept from before sessions named their account).
    const UserEntity* sessionAccount(const std::string& token) const REQUIRES(_mutex);
    HttpAnswer handleGetRequest(const HttpRequest& request, const Auth& auth);
    HttpAnswer handlePostRequest(const HttpRequest& request, const Auth& auth);

    HttpAnswer printStatistics();
    HttpAnswer handleNotFound();
    HttpAnswer handleLogin(const HttpRequest& request) REQUIRES(_mutex);
    HttpAnswer handleLogout(const Auth& auth) REQUIRES(_mutex);
    HttpAnswer handleGetUsers() REQUIRES(_mutex);
    HttpAnswer handleGetAccount(const Auth& auth) REQUIRES(_mutex);
    HttpAnswer handleSetUser(const HttpRequest& request, const Auth& auth) REQUIRES(_mutex);
    HttpAnswer handleRemoveUser(const HttpRequest& request, const Auth& auth) REQUIRES(_mutex);
    HttpAnswer handleSave(const HttpRequest& request, const Auth& auth) EXCLUDES(_mutex);
    HttpAnswer handleValidate(const HttpRequest& request) EXCLUDES(_mutex);
    HttpAnswer handleRestart(const HttpRequest& request, const Auth& auth) EXCLUDES(_mutex);
    // Restarts, one at a time, the instances that still run a replaced velk program file.
    HttpAnswer handleRestartOlder(const HttpRequest& request, const Auth& auth) EXCLUDES(_mutex);
    HttpAnswer handleReboot(const HttpRequest& request, const Auth& auth);
    HttpAnswer handleLoad();
    HttpAnswer handleGetConfigHash();
    HttpAnswer handleLaunchStatus();
    HttpAnswer handleGetIdentity() REQUIRES(_mutex);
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

    // The scheduled statistics rounds and what watches them (WebApiRounds.cpp).
    StatisticsRounds::Schedule statisticsSchedule(std::chrono::milliseconds interval);
    void watchStalls(const std::vector<StatisticsRounds::Target>& asked,
                     const StatisticsRounds::Answers& answers);

    boost::asio::io_context& _taskPool;
    SupervisorConfig& _supervisorConfig;
    VelkManager& _velkManager;
    CPUStats& _cpuStats;
    const SupervisorOptions& _supervisorOptions;
    const HostCheck _hostCheck;

    // Guards the stores below; no other lock is taken while it is held.
    QarnMutex _mutex;
    Security _security GUARDED_BY(_mutex);
    SessionManager _sessionManager GUARDED_BY(_mutex);
    LoginThrottle _loginThrottle GUARDED_BY(_mutex);
    Identity _identity GUARDED_BY(_mutex);
    const Version _version;      // constant after construction
    LaunchResult _launchResult;  // locks itself
    StallWatch _stallWatch;      // the rounds' thread only
    StatisticsRounds
        _statisticsRounds;  // locks itself; its thread calls the instances (last: it starts at once)
};
