// The root object of the supervisor: owns the task pool, the process manager,
// the GPU router, the statistics and the D-Bus service, and runs the worker
// threads. main creates one, starts it, and at shutdown calls stop() and then
// flushSupervisor(), which must run before destruction.
//
// Each listener thread runs process_procedure(): the main one runs the start-up
// launch first, then both serve the management API (WebApi) until the stop
// flag is set.
#pragma once

#include <json/json.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <qarn/QarnThreadSafety.h>

#include "SupervisorOptions.h"

namespace DBus {
class Connection;
}
class CPUStats;
class DBusSupervisorService;
class SupervisorConfig;
class VelkManager;
class VideoRouter;
class WebApi;

class WebServer {
public:
    static constexpr const char* kSupervisorObjectPath = "/com/qarn/velk/Supervisor";

    // `connection` may be null (no D-Bus service, no instance proxies); when
    // given it must outlive this object.
    WebServer(DBus::Connection* connection, std::shared_ptr<SupervisorConfig> supervisorConfig,
              std::shared_ptr<SupervisorOptions> supervisorOptions);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Starts the task pool, the watchdog and the listener(s) (the process
    // manager runs its own monitor thread).
    // Throws std::runtime_error when the object was already stopped.
    void start(const std::string& listenAddress, bool legacyWebServer);
    // Sets the stop flag and wakes the waiting threads. May be called repeatedly;
    // not for signal context (it takes mutexes).
    void stop();
    bool isStopping() const { return _stop; }
    // Re-reads the configuration file and applies it on the task pool, as a
    // "save" of its content would (SIGHUP). Once the service manager was told
    // READY=1, tells it RELOADING=1 now and READY=1 when done. Call after start().
    void reload();
    // Tells every instance to exit, reaps all children, joins all threads.
    // Returns whether reaping ended normally.
    bool flushSupervisor();

    // Hand-over to a new program image of the supervisor (the same process).
    // pauseForHandover(): the listeners stop (taking no more requests) and the
    // task pool finishes what was posted and then holds both its threads; false
    // when the pool did not come to rest within `deadline` (everything runs again).
    // handoverState(): what the next image needs, the configuration's hash
    // among it; the caller holds the process manager's lock and keeps it until
    // the exec, so that nothing starts meanwhile. resumeAfterHandover(): the
    // exec failed: the pool and the listeners run again.
    bool pauseForHandover(std::chrono::milliseconds deadline);
    Json::Value handoverState() NO_THREAD_SAFETY_ANALYSIS;  // caller holds velkManager().mutex()
    void resumeAfterHandover();
    // In the new image, before start(): takes the state back. The start-up
    // launch is then left out (the instances run); when the configuration file
    // changed meanwhile it is applied as a reload would. False, with `error`,
    // when the state cannot be used (nothing was taken).
    bool adoptHandover(const Json::Value& state, std::string& error);

    std::shared_ptr<VideoRouter> getVideoRouter() { return _videoRouter; }
    VelkManager& velkManager() { return *_velkManager; }
    // The start-up launch result once the main listener has it (null before).
    Json::Value launchStatus();

private:
    void process_procedure(std::string address, bool launchFirst);
    // The listener proper; returns when the stop flag is set or binding fails.
    // `tellReady`: report readiness to the service manager once it listens.
    void serveHttp(const std::string& address, bool tellReady);

    std::shared_ptr<boost::asio::io_context> _ioContext;
    std::shared_ptr<SupervisorConfig> _supervisorConfig;
    std::shared_ptr<SupervisorOptions> _supervisorOptions;
    std::shared_ptr<CPUStats> _cpuStats;
    std::shared_ptr<VideoRouter> _videoRouter;
    std::shared_ptr<DBusSupervisorService> _dbusService;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _workGuard;
    std::unique_ptr<VelkManager> _velkManager;
    std::vector<std::thread> _ioThreads;
    std::thread _httpThread;
    std::thread _legacyHttpThread;
    std::thread _killerThread;
    // Accounts, sessions, identity, version and the launch result; written to
    // their files when destroyed, before the process manager goes.
    std::unique_ptr<WebApi> _webApi;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _listenStop{false};  // the listeners' flag: the stop flag, or a hand-over's pause
    std::string _listenAddress;            // constant after start()
    bool _legacyWebServer = false;         // constant after start()
    bool _adopted = false;                 // taken over from a previous image: no start-up launch
    bool _configChangedMeanwhile = false;  // ... and its configuration file changed since
    struct PoolPark;
    std::shared_ptr<PoolPark> _poolPark;  // the pool's threads held for a hand-over; main thread only
    // Orders the first READY=1 before any reload's RELOADING=1; taken by
    // nothing else.
    std::mutex _notifyMutex;
    bool _readyTold = false;  // guarded by _notifyMutex; the main listener reported READY=1
};
