/*
 * Builds and runs the supervisor's root object. The constructor creates the state directories, the
 * task pool, the router, the statistics, the optional D-Bus service, the process manager and the
 * management API. start() launches two pool threads, the killer thread and the listener threads.
 * The main listener runs the start-up launch on the pool before serving HTTP and reporting
 * readiness; after a hand-over it only reloads, and only when the configuration hash changed.
 * Shutdown relies on order: stop() sets the flags, then flushSupervisor() joins the listeners
 * before reaping instances, and only then stops the pool.
 */
#include "WebServer.h"

#include <qarn/QarnLogger.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <stdexcept>

#include "CPUStats.h"
#include "ServiceNotify.h"
#include "StatePaths.h"
#include "SupervisorConfig.h"
#include "dbus/DBusSupervisorService.h"
#include "process/ConfigReload.h"
#include "process/LaunchTasks.h"
#include "process/VelkManager.h"
#include "video/VideoRouter.h"
#include "web/HttpListener.h"
#include "web/WebApi.h"

namespace {

const char* const kLegacyAddress = "0.0.0.0:80";

// mkdir with its missing parents (which exist on a real root, but not always
// under a state root prefix); failures are ignored.
void makeDirectory(const std::string& path) {
    // The search starts at index 1 so that a leading '/' makes no empty mkdir; for example,
    // "/a/b/c" creates "/a" and "/a/b" here, then "/a/b/c" after the loop.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
    ::mkdir(path.c_str(), 0755);
}

}  // namespace

WebServer::WebServer(DBus::Connection* connection, std::shared_ptr<SupervisorConfig> supervisorConfig,
                     std::shared_ptr<SupervisorOptions> supervisorOptions)
    : _supervisorConfig(std::move(supervisorConfig)), _supervisorOptions(std::move(supervisorOptions)) {
    for (const char* dir : {StatePaths::kVarLibDir, StatePaths::kTmpDir, StatePaths::kWebTmpDir}) {
        makeDirectory(StatePaths::resolve(dir));
    }
    _ioContext = std::make_shared<boost::asio::io_context>();
    _workGuard = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        _ioContext->get_executor());
    _videoRouter = std::make_shared<VideoRouter>();
    _cpuStats = std::make_shared<CPUStats>();
    if (connection) {
        _dbusService = std::make_shared<DBusSupervisorService>(_supervisorConfig, _videoRouter, *connection,
                                                               kSupervisorObjectPath);
    }
    _velkManager =
        std::make_unique<VelkManager>(_ioContext, _cpuStats, _videoRouter, connection, _supervisorOptions);
    if (_dbusService) {
        // The hook forwards each fetched configuration name to the process manager.
        VelkManager* manager = _velkManager.get();
        _dbusService->setConfigFetchedHook(
            [manager](const std::string& name) { manager->noteConfigFetched(name); });
    }
    WebApi::Paths paths;
    paths.usersDirectory = StatePaths::resolve(StatePaths::kVarLibDir);
    paths.sessionsDirectory = StatePaths::resolve(StatePaths::kWebTmpDir);
    paths.versionFile = StatePaths::resolve(StatePaths::kFirmwareVersionFile);
    paths.defaultPassword = Security::defaultPasswordFromEnvironment();
    _webApi = std::make_unique<WebApi>(paths, *_ioContext, *_supervisorConfig, *_velkManager, *_cpuStats,
                                       *_supervisorOptions);
}

WebServer::~WebServer() {
    // flushSupervisor() normally joined everything; never leave a joinable thread behind.
    if (_killerThread.joinable() || _httpThread.joinable()) {
        stop();
        flushSupervisor();
    }
}

void WebServer::start(const std::string& listenAddress, bool legacyWebServer) {
    _listenAddress = listenAddress;
    _legacyWebServer = legacyWebServer;
    const char* binary = getenv("VELK_SV_PATH_TO_BINARY");
    if (binary) {
        QARN_INF("Global path to velk binary: %s", binary);
    } else {
        QARN_WRN("VELK_SV_PATH_TO_BINARY environment variable is not set!");
    }
    // _stop is never reset to false, so a stopped object cannot be started again.
    if (_stop) {
        throw std::runtime_error("Supervisor cannot start again. It must reinitialize before!");
    }
    // Two pool threads. pauseForHandover() posts one parking task per entry of _ioThreads, so its
    // count follows this one.
    for (int i = 0; i < 2; ++i) {
        _ioThreads.emplace_back([this] { _ioContext->run(); });
    }
    _killerThread = std::thread([this] { _velkManager->velkKiller(_stop); });
    // Only the main listener gets launchFirst set; the legacy one starts serving at once and never
    // reports readiness.
    _httpThread = std::thread(&WebServer::process_procedure, this, listenAddress, true);
    if (legacyWebServer) {
        _legacyHttpThread = std::thread(&WebServer::process_procedure, this, kLegacyAddress, false);
    }
}

void WebServer::stop() {
    _stop = true;
    _listenStop = true;
    _velkManager->killerNotice();
}

void WebServer::reload() {
    if (_stop) {
        return;
    }
    // Before the first READY=1 (still launching, or the API port was taken) the
    // service manager hears nothing of a reload: its READY=1 would claim a
    // listener that does not exist.
    bool tell;
    {
        // Holding _notifyMutex across the read of _readyTold and the RELOADING=1 keeps this from
        // interleaving with the first READY=1 in serveHttp().
        std::lock_guard<std::mutex> lock(_notifyMutex);
        tell = _readyTold;
        if (tell) {
            ServiceNotify::reloading();
        }
    }
    ApplyContext context{*_supervisorConfig, *_velkManager, *_supervisorOptions, *_ioContext,
                         _webApi->launchResult()};
    boost::asio::post(*_ioContext, [this, context, tell] {
        // Queued behind a shutdown: the instances are being reaped, start none.
        if (_stop) {
            return;
        }
        // READY=1 follows the reload only when RELOADING=1 was sent, so the service manager always
        // gets the pair.
        reloadConfiguration(context, [tell] {
            if (tell) {
                ServiceNotify::ready();
            }
        });
    });
}

void WebServer::process_procedure(std::string address, bool launchFirst) {
    // After an adopted hand-over the instances are already running, so the start-up launch is
    // skipped and only a changed configuration is applied.
    if (launchFirst && _adopted) {
        if (_configChangedMeanwhile) {
            QARN_INF("The configuration file changed during the hand-over; applying it");
            reload();
        }
    } else if (launchFirst) {
        {
            // The configuration is marked applied before launching, under the exclusive lock the
            // store requires.
            QarnWriteLock lock(_supervisorConfig->mutex());
            _supervisorConfig->setApplied(true);
        }
        std::future<Json::Value> future =
            boost::asio::post(*_ioContext, std::packaged_task<Json::Value()>([this] {
                return runStartupLaunch(*_supervisorConfig, *_velkManager, *_supervisorOptions, &_stop);
            }));
        // Blocks this listener thread until the pool finishes the launch; the legacy listener does
        // not wait for it. The result is then published for launchStatus().
        _webApi->launchResult().set(future.get());
    }
    serveHttp(address, launchFirst);
}

void WebServer::serveHttp(const std::string& address, bool tellReady) {
    // Returns at once when the address cannot be bound: the supervisor goes on
    // supervising and serving D-Bus without this listener, but never reports
    // itself ready to the service manager.
    bool listening = false;
    // The callback runs once the address is bound. Only then is READY=1 sent, under _notifyMutex,
    // so reload() reads _readyTold consistently.
    HttpListener listener(address, *_webApi, _listenStop, [&] {
        listening = true;
        if (tellReady) {
            std::lock_guard<std::mutex> lock(_notifyMutex);
            ServiceNotify::ready();
            _readyTold = true;
        }
    });
    listener.run();
    // listening stays false when binding failed, so this status line is written only for a main
    // listener that never came up.
    if (tellReady && !listening) {
        ServiceNotify::status("Could not start web server on address " + address);
    }
}

Json::Value WebServer::launchStatus() {
    return _webApi->launchResult().current();
}

bool WebServer::flushSupervisor() {
    // The listeners go first: the main one may still wait for the start-up
    // launch, which must not start instances after they have been reaped.
    for (std::thread* thread : {&_legacyHttpThread, &_httpThread}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
    // From here on nothing starts; every instance is asked to exit and waited
    // for, up to its exit deadline.
    const bool result = _velkManager->monitorComplete();
    for (std::thread* thread : {&_legacyHttpThread, &_httpThread, &_killerThread}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
    // io_context::stop() makes run() return even with the work guard still held, so the pool
    // threads can be joined.
    _ioContext->stop();
    for (auto& thread : _ioThreads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    _ioThreads.clear();
    return result;
}

struct WebServer::PoolPark {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;        // guarded by mutex
    bool released = false;  // guarded by mutex
};

// Only _listenStop is set: _stop stays false, so instances keep running and resumeAfterHandover()
// can restart the listeners.
bool WebServer::pauseForHandover(std::chrono::milliseconds deadline) {
    _listenStop = true;
    for (std::thread* thread : {&_legacyHttpThread, &_httpThread}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
    // One task per pool thread, each holding its thread until released: once
    // both arrived, every task posted before them has ended.
    auto park = std::make_shared<PoolPark>();
    _poolPark = park;
    for (size_t i = 0; i < _ioThreads.size(); ++i) {
        boost::asio::post(*_ioContext, [park] {
            std::unique_lock<std::mutex> lock(park->mutex);
            ++park->arrived;
            park->changed.notify_all();
            // Each parked task holds its pool thread until released, so once every thread is
            // parked no other task can run.
            park->changed.wait(lock, [&] { return park->released; });
        });
    }
    std::unique_lock<std::mutex> lock(park->mutex);
    // Waits up to `deadline` for all parking tasks to arrive. On a timeout, resumeAfterHandover()
    // releases any task that did arrive and restarts the listeners.
    const bool rested = park->changed.wait_for(
        lock, deadline, [&] { return park->arrived == static_cast<int>(_ioThreads.size()); });
    lock.unlock();
    if (!rested) {
        resumeAfterHandover();
    }
    return rested;
}

Json::Value WebServer::handoverState() {
    Json::Value state = _webApi->handoverState();
    {
        QarnReadLock lock(_supervisorConfig->mutex());
        // The hash is read under the shared lock; the next image compares it with its own file in
        // adoptHandover().
        state["config_hash"] = _supervisorConfig->getMd5Hash();
    }
    const Json::Value manager = _velkManager->handoverState();
    state["instances"] = manager["instances"];
    state["statuses"] = manager["statuses"];
    return state;
}

void WebServer::resumeAfterHandover() {
    if (_poolPark) {
        {
            std::lock_guard<std::mutex> lock(_poolPark->mutex);
            _poolPark->released = true;
        }
        _poolPark->changed.notify_all();
        _poolPark.reset();
    }
    if (_stop) {
        return;
    }
    _listenStop = false;
    // Restarted listeners pass tellReady false, so they never report readiness again.
    _httpThread = std::thread(&WebServer::serveHttp, this, _listenAddress, false);
    if (_legacyWebServer) {
        _legacyHttpThread = std::thread(&WebServer::serveHttp, this, std::string(kLegacyAddress), false);
    }
}

bool WebServer::adoptHandover(const Json::Value& state, std::string& error) {
    if (!state["config_hash"].isString()) {
        error = "no configuration hash";
        return false;
    }
    // The process manager adopts first; when that fails, neither the web API nor the flags are
    // touched.
    if (!_velkManager->adopt(state, error)) {
        return false;
    }
    _webApi->adopt(state);
    _adopted = true;
    QarnWriteLock lock(_supervisorConfig->mutex());
    // Compares the hash of the file loaded now with the previous image's hash. When they are
    // equal, the running instances match the file and it is marked applied; otherwise
    // process_procedure() calls reload().
    _configChangedMeanwhile = _supervisorConfig->getMd5Hash() != state["config_hash"].asString();
    if (!_configChangedMeanwhile) {
        _supervisorConfig->setApplied(true);
    }
    return true;
}
