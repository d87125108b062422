#include "StandinProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {
// Events are short waits in a test; checking every 10 ms is plenty.
constexpr std::chrono::milliseconds kPollInterval(10);
}  // namespace

StandinProcess::StandinProcess(const std::string& name, const std::string& busAddress,
                               std::optional<rlim_t> asLimit, std::optional<std::string> preload) {
    // An empty name still gives a file name, "_.jsonl".
    _reportPath = _dir.path() + "/" + (name.empty() ? "_" : name) + ".jsonl";
    _argv = {"velk", "--supervisor-config-name=" + name, "--supervisor-dbus", "--dbus-address=" + busAddress,
             ""};

    // Everything the child needs is built before fork.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // Inherited LD_PRELOAD and VELK_STANDIN_REPORT_DIR entries are dropped so only the values
        // added below reach the child.
        if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("VELK_STANDIN_REPORT_DIR=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("VELK_STANDIN_REPORT_DIR=" + _dir.path());
    if (preload)
        env.push_back("LD_PRELOAD=" + *preload);
    std::vector<char*> envp, argvp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string& a : _argv)
        argvp.push_back(a.data());
    argvp.push_back(nullptr);
    const char* binary = VELK_SV_STANDIN_BINARY;
    // The limit applies only when asLimit is set; setrlimit runs in the child before execve, so
    // the test process itself is never limited.
    struct rlimit limit = {asLimit.value_or(RLIM_INFINITY), asLimit.value_or(RLIM_INFINITY)};
    const bool setLimit = asLimit.has_value();

    _pid = fork();
    if (_pid < 0)
        throw std::runtime_error("fork failed");
    if (_pid == 0) {
        if (setLimit)
            setrlimit(RLIMIT_AS, &limit);
        execve(binary, argvp.data(), envp.data());
        // 127 becomes the child's exit code when execve fails.
        _exit(127);
    }
}

StandinProcess::~StandinProcess() {
    if (!_reaped && _pid > 0) {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
    }
}

std::vector<Json::Value> StandinProcess::report() const {
    std::vector<Json::Value> lines;
    std::ifstream in(_reportPath);
    std::string line;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    while (std::getline(in, line)) {
        // A final line with no newline is skipped because the child may still be writing it; lines
        // that fail to parse are skipped as well.
        if (in.eof())
            break;  // a line still being written
        Json::Value value;
        std::string errors;
        if (reader->parse(line.data(), line.data() + line.size(), &value, &errors))
            lines.push_back(value);
    }
    return lines;
}

bool StandinProcess::waitForEvent(const std::string& event, size_t count,
                                  std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t seen = 0;
        for (const Json::Value& line : report())
            seen += line["event"].asString() == event;
        // A count of 0 is met at once; the deadline is checked only after counting, so events
        // already in the report are still seen.
        if (seen >= count)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

int StandinProcess::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(_pid, &status, WNOHANG);
        if (r == _pid) {
            _reaped = true;
            return status;
        }
        // Returns -1 without killing on timeout or when waitpid fails, such as after an earlier
        // reap; the destructor deals with a child still running.
        if (r < 0 || std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(kPollInterval);
    }
}
