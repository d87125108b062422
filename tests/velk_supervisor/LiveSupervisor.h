// The real velk_supervisor program on a private bus, with a temporary state
// root, its API on a loopback port the system picked and a logged-in session;
// instances run the stand-in unless the environment says otherwise. Also
// finds the supervisor's children by instance name in /proc.
#pragma once

#include <dirent.h>
#include <json/json.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "PrivateBus.h"
#include "SupervisorProcess.h"
#include "SupervisorTestKit.h"
#include "WebTestClient.h"

// Members are destroyed in reverse order, so _process is torn down while the bus and the temporary
// root it uses still exist.
class LiveSupervisor {
public:
    // `config`: the configuration file's text; `env` adds to (or replaces) the
    // stand-in environment.
    explicit LiveSupervisor(const std::string& config, const std::map<std::string, std::string>& env = {}) {
        // The file must exist before the process starts, because "-c" on the command line names
        // it.
        svtest::writeFile(_root.file("config.json"), config);
        // The defaults send state, reports and child files to the temporary root and fix the
        // password that ready() logs in with. Entries in `env` override a default with the same
        // key.
        std::map<std::string, std::string> all = {
            {"VELK_SV_ROOT_PREFIX", _root.path()},    {"VELK_SV_PATH_TO_BINARY", VELK_SV_STANDIN_BINARY},
            {"VELK_SV_PRELOAD_LIBRARY", "libc.so.6"}, {"VELK_STANDIN_REPORT_DIR", _root.path()},
            {"VELK_SV_TEST_CHILD_DIR", _root.path()}, {"VELK_SV_DEFAULT_PASSWORD", "live-word"}};
        for (const auto& item : env) {
            all[item.first] = item.second;
        }
        // Port 0 lets the system choose a free port, and "-l" sends the log to the file that
        // ready() reads to learn that port.
        _process = std::make_unique<SupervisorProcess>(
            std::vector<std::string>{"--dbus-address=" + _bus.address(), "--no-nvml", "-a", "127.0.0.1:0",
                                     "-c", _root.file("config.json"), "-l" + logPath()},
            all, _root.path());
    }

    // Waits for the listener and logs in; false when either fails.
    bool ready() {
        std::smatch match;
        // The port is known only from the log, so ready() polls the log text until the listener
        // line appears, or fails when waitUntil gives up.
        if (!svtest::waitUntil([&] {
                const std::string log = svtest::readFile(logPath());
                return std::regex_search(log, match,
                                         std::regex("Starting web server on address 127.0.0.1:([0-9]+)"));
            })) {
            return false;
        }
        // match[1] holds the captured digits, so "...127.0.0.1:40123" gives 40123.
        _port = static_cast<unsigned short>(std::stoi(match[1]));
        // Logs in with the percent-encoded form fields data[user] and data[password]. The session
        // token is the 32 hex digits of the "token=" cookie in the answer.
        const std::string answer =
            request(webtest::post("/", "data%5Buser%5D=admin&data%5Bpassword%5D=live-word"));
        if (!std::regex_search(answer, match, std::regex("token=([0-9a-f]{32});"))) {
            return false;
        }
        _token = match[1];
        return true;
    }

    std::string request(const std::string& bytes) {
        // Each request opens a new connection to the learned port, so ready() must have succeeded
        // first.
        webtest::Connection connection(_port);
        connection.send(bytes);
        return connection.readAnswer();
    }
    std::string get(const std::string& target) { return request(webtest::get(target, "token=" + _token)); }
    std::string post(const std::string& body) { return request(webtest::post("/", body, "token=" + _token)); }

    // Returns the "response" member of the status JSON. statusOf gives a null Json::Value when no
    // instance's velk_name_id matches.
    Json::Value status() { return webtest::parseJson(webtest::bodyOf(get("/?mode=status")))["response"]; }
    Json::Value statusOf(const std::string& name) {
        for (const Json::Value& instance : status()) {
            if (instance["velk_name_id"] == name) {
                return instance;
            }
        }
        return Json::Value();
    }
    // Stores `config` (a list or an object) and waits for its apply.
    void save(const std::string& config) {
        // The config is wrapped as {"config": ...} and percent-encoded into the form body. Polling
        // launchStatus until it differs from the pending answer waits for the apply, but the
        // outcome of that wait is not checked.
        post("mode=save&data=" + webtest::percentEncoded("{\"config\": " + config + "}"));
        svtest::waitUntil([&] { return get("/?mode=launchStatus") != webtest::pendingAnswer(); });
    }

    bool waitForLog(const std::string& message) {
        return svtest::waitUntil([&] { return svtest::LogCapture::countIn(logPath(), message) >= 1; });
    }
    std::string log() const { return svtest::readFile(logPath()); }
    std::string logPath() const { return _root.file("supervisor.log"); }

    // The supervisor's children that run instance `name`.
    std::vector<pid_t> instancePids(const std::string& name) const {
        // Only direct children of the supervisor count, and only when one NUL-separated argument
        // equals the whole "--supervisor-config-name=<name>" word. Non-numeric /proc entries parse
        // as 0 and are skipped. If opendir fails, the list is empty.
        std::vector<pid_t> pids;
        const std::string argument = "--supervisor-config-name=" + name;
        DIR* proc = opendir("/proc");
        while (dirent* item = proc ? readdir(proc) : nullptr) {
            const pid_t pid = static_cast<pid_t>(atoi(item->d_name));
            if (pid <= 0 || parentOf(pid) != _process->pid()) {
                continue;
            }
            std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
            std::string word;
            while (std::getline(cmdline, word, '\0')) {
                if (word == argument) {
                    pids.push_back(pid);
                }
            }
        }
        if (proc) {
            closedir(proc);
        }
        return pids;
    }

    SupervisorProcess& process() { return *_process; }
    PrivateBus& bus() { return _bus; }
    const svtest::TempDir& root() const { return _root; }
    svtest::ChildFiles child(const std::string& name) const { return svtest::ChildFiles(_root.path(), name); }

private:
    // Reads the PPid field from /proc/<pid>/status. Returns 0 when the process is gone or the
    // field is absent.
    static pid_t parentOf(pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.compare(0, 5, "PPid:") == 0) {
                return static_cast<pid_t>(std::stol(line.substr(5)));
            }
        }
        return 0;
    }

    svtest::TempDir _root;
    PrivateBus _bus;
    std::unique_ptr<SupervisorProcess> _process;
    unsigned short _port = 0;
    std::string _token;
};
