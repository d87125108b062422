// The velk_supervisor program as a child of the test, with its standard output
// and error in files and only the standard descriptors open.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "SupervisorTestKit.h"

class SupervisorProcess {
public:
    // `mergeErrors`: standard error shares the standard output file, as under
    // systemd, where both are the one journal stream. `program`: another copy
    // of the program file.
    SupervisorProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      const std::string& outputDir, bool mergeErrors = false,
                      const std::string& program = VELK_SV_SUPERVISOR_BINARY)
        : _stdout(outputDir + "/stdout"), _stderr(mergeErrors ? _stdout : outputDir + "/stderr") {
        std::vector<std::string> argStorage = args;
        argStorage.insert(argStorage.begin(), program);
        std::vector<char*> argv;
        for (auto& a : argStorage) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        std::vector<std::string> envStorage;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (!env.count(entry.substr(0, entry.find('=')))) {
                envStorage.push_back(entry);
            }
        }
        for (const auto& item : env) {
            envStorage.push_back(item.first + "=" + item.second);
        }
        std::vector<char*> envp;
        for (auto& e : envStorage) {
            envp.push_back(&e[0]);
        }
        envp.push_back(nullptr);
        _pid = fork();
        if (_pid == 0) {
            int out = open(_stdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = mergeErrors ? out : open(_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            // The supervisor starts with the standard descriptors only, so that
            // whatever else an instance holds was leaked by the supervisor.
            for (int fd = 3; fd < 1024; ++fd) {
                close(fd);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ~SupervisorProcess() {
        if (_pid > 0 && !_exited) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
    }

    pid_t pid() const { return _pid; }
    // The exit status, or -1 when the process did not end in time.
    int waitExit() {
        int status = 0;
        bool ended = svtest::waitUntil([&] { return waitpid(_pid, &status, WNOHANG) == _pid; });
        if (!ended) {
            return -1;
        }
        _exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string out() const { return svtest::readFile(_stdout); }
    std::string err() const { return svtest::readFile(_stderr); }

private:
    std::string _stdout;
    std::string _stderr;
    pid_t _pid = -1;
    bool _exited = false;
};
