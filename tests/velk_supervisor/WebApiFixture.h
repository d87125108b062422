// The web API in this process behind a real listener on a loopback port, with
// a real process manager (TestChild instances), a temporary state root and no
// D-Bus.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <regex>
#include <thread>

#include "CPUStats.h"
#include "SupervisorConfig.h"
#include "SupervisorTestKit.h"
#include "WebTestClient.h"
#include "process/VelkManager.h"
#include "video/VideoRouter.h"
#include "web/HttpListener.h"
#include "web/WebApi.h"

// Each test gets its own temporary root. startServer builds the pool, manager, API and listener in
// that order, and stopServer tears them down in reverse. Tests talk to the server only over HTTP
// on _port.
class WebApiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Resource limits pass to child processes, so no process started from here leaves a core
        // file.
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        svtest::useTestChild(_dir.path());
        // Builds the tree under the temporary root that the paths below point into. Parents come
        // first, so each mkdir finds its parent.
        for (const char* sub :
             {"/var", "/var/lib", "/var/lib/qarn", "/tmp", "/tmp/qarn", "/tmp/qarn/web", "/etc"}) {
            mkdir((_dir.path() + sub).c_str(), 0755);
        }
    }

    void TearDown() override {
        // Safe to call even if the test already stopped the server, because stopServer returns
        // when no manager exists.
        stopServer();
        if (!_smallDisk.empty()) {
            // A lazy detach unmounts even while something still uses the mount.
            umount2(_smallDisk.c_str(), MNT_DETACH);
        }
    }

    // Puts a small file system of its own on `path` (the process gets a mount
    // namespace of its own, so nobody else sees it); false when not permitted.
    // Call before startServer(), while this is the only thread.
    bool mountSmallDisk(const std::string& path) {
        // Makes the mount table this process's own and marks it private, so the tmpfs of 256 KiB
        // mounted next does not reach the host.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
            return false;
        }
        _smallDisk = path;
        return true;
    }
    // Fills the small disk up, or frees it again.
    void fillSmallDisk() {
        // Writes 4 KiB blocks until a write fails. On the 256 KiB mount that is when no space is
        // left.
        int fd = open((_smallDisk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    void freeSmallDisk() { unlink((_smallDisk + "/filler").c_str()); }

    // The directory paths end with a slash, so file names are appended directly.
    std::string usersDir() const { return _dir.path() + "/var/lib/qarn/"; }
    std::string sessionsDir() const { return _dir.path() + "/tmp/qarn/web/"; }
    std::string configFile() const { return _dir.path() + "/var/lib/qarn/velk_supervisor_config.json"; }

    // The order matters. The work guard keeps the pool's run() from returning while idle, and the
    // manager and API need the pool and config that already exist. The listener binds port 0, so
    // the system picks a free port, and startServer waits until the listener reports it.
    void startServer(const SupervisorOptions& options = SupervisorOptions()) {
        _options = std::make_shared<SupervisorOptions>(options);
        _config = std::make_shared<SupervisorConfig>(configFile());
        _pool = std::make_shared<boost::asio::io_context>();
        _guard = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            _pool->get_executor());
        for (int i = 0; i < 2; ++i) {
            _poolThreads.emplace_back([this] { _pool->run(); });
        }
        _cpuStats = std::make_shared<CPUStats>(_statsSources);
        _manager = std::make_unique<VelkManager>(_pool, _cpuStats, std::make_shared<VideoRouter>(), nullptr,
                                                 _options);
        WebApi::Paths paths;
        paths.usersDirectory = usersDir();
        paths.sessionsDirectory = sessionsDir();
        paths.versionFile = _dir.path() + "/etc/qarn_firmware.version";
        _api =
            std::make_unique<WebApi>(paths, *_pool, *_config, *_manager, *_cpuStats, *_options, _apiLimits);
        _listener = std::make_unique<HttpListener>("127.0.0.1:0", *_api, _stop, nullptr, _httpLimits);
        _listenerThread = std::thread([this] { _listener->run(); });
        ASSERT_TRUE(svtest::waitUntil([this] { return _listener->port() != 0; }));
        _port = _listener->port();
    }

    void stopServer() {
        // With no manager there is nothing to stop. This makes a second call harmless.
        if (!_manager) {
            return;
        }
        // The listener watches this flag, so setting it before the join lets its thread end.
        _stop = true;
        _listenerThread.join();
        {
            // Every configured instance gets SIGKILL while the manager's lock is held.
            QarnLock lock(_manager->mutex());
            for (const auto& name : _manager->configNames()) {
                _manager->sendVelkExit(name, true, SIGKILL);
            }
        }
        _manager->monitorComplete();
        // Dropping the guard lets run() return once work is done. stop() ends it at once.
        _guard.reset();
        _pool->stop();
        for (auto& thread : _poolThreads) {
            thread.join();
        }
        // Clearing the threads lets a later startServer start fresh ones.
        _poolThreads.clear();
        // The API goes before the manager, because it was built from a reference to it.
        _api.reset();
        _manager.reset();
    }

    // One request on a new connection.
    std::string request(const std::string& bytes) {
        // Each request uses a new connection.
        webtest::Connection connection(_port);
        connection.send(bytes);
        return connection.readAnswer();
    }

    // Logs in and returns the token.
    std::string login(const std::string& user = "admin", const std::string& password = "plumo") {
        std::string answer =
            request(webtest::post("/", "data%5Buser%5D=" + user + "&data%5Bpassword%5D=" + password));
        std::smatch match;
        // A successful login sets a 32-hex-digit token cookie. Any other answer fails the test and
        // yields "".
        if (!std::regex_search(answer, match, std::regex("Set-Cookie: token=([0-9a-f]{32}); path=/;"))) {
            ADD_FAILURE() << "login failed: " << answer;
            return "";
        }
        return match[1];
    }

    std::string getMode(const std::string& mode, const std::string& token) {
        // The token travels as the session cookie.
        return request(webtest::get("/?mode=" + mode, "token=" + token));
    }
    // "launchStatus" once the apply task has ended.
    std::string launchStatusWhenDone(const std::string& token) {
        std::string answer;
        // Polls until the answer is no longer the pending one.
        EXPECT_TRUE(svtest::waitUntil([&] {
            answer = getMode("launchStatus", token);
            return answer != webtest::pendingAnswer();
        }));
        return answer;
    }
    std::string postMode(const std::string& mode, const std::string& fields, const std::string& token) {
        // The mode comes first, followed by the fields, if any, joined with "&".
        return request(
            webtest::post("/", "mode=" + mode + (fields.empty() ? "" : "&" + fields), "token=" + token));
    }

    svtest::TempDir _dir;
    svtest::LogCapture _log;
    // Shared with the listener: stopServer sets it, and a test that restarts must clear it.
    std::atomic<bool> _stop{false};
    std::shared_ptr<SupervisorOptions> _options;
    std::shared_ptr<SupervisorConfig> _config;
    std::shared_ptr<boost::asio::io_context> _pool;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _guard;
    std::vector<std::thread> _poolThreads;
    CPUStats::Sources _statsSources;
    WebApi::Limits _apiLimits;  // set before startServer()
    HttpLimits _httpLimits;
    std::shared_ptr<CPUStats> _cpuStats;
    std::unique_ptr<VelkManager> _manager;
    std::unique_ptr<WebApi> _api;
    std::unique_ptr<HttpListener> _listener;
    std::thread _listenerThread;
    // Known only after startServer, which reads it from the listener.
    unsigned short _port = 0;
    // Non-empty only after mountSmallDisk succeeds, and TearDown unmounts it then.
    std::string _smallDisk;
};
