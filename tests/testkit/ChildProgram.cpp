/*
 * Starts a program with its standard output and error sent to files, waits for it, then reads
 * those files back. It also provides a whole-file read, a pipe drain with a timeout, and a split
 * on one separator character. runProgram builds the argument and environment arrays itself and
 * leaves the child's standard input on /dev/null. RunResult carries the exit status and both
 * captured outputs.
 */
#include "ChildProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace testkit {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readPipe(int fd, int timeoutMs) {
    std::string text;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A timeout, a poll error, or a hang-up with no data left all end the read and return what
        // was collected so far.
        if (poll(&p, 1, timeoutMs) <= 0 || (p.revents & POLLIN) == 0) {
            return text;
        }
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        // Zero means every writer has closed the pipe; a read error is treated the same way.
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    // getline drops each separator, and a trailing separator adds no empty last part, so "a\nb\n"
    // gives {"a", "b"}.
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

RunResult runProgram(const std::string& dir, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment) {
    const std::string outPath = dir + "/stdout.txt";
    const std::string errPath = dir + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in the child before the program starts, so descriptors 0, 1 and 2 are
    // replaced there; output files are truncated, so each run starts them empty.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    // posix_spawn needs both argv and envp to end with a null pointer.
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // An inherited entry is dropped when its name is overridden, so "PATH=/bin" is skipped if
        // `environment` has "PATH" and the new value is added below instead of appearing twice.
        if (environment.count(text.substr(0, text.find('='))) == 0) {
            envStrings.push_back(text);
        }
    }
    for (const auto& entry : environment) {
        envStrings.push_back(entry.first + "=" + entry.second);
    }
    std::vector<char*> envp;
    // The pointers point into envStrings, which is not changed after this, so they stay valid
    // through the spawn.
    for (std::string& text : envStrings) {
        envp.push_back(const_cast<char*>(text.c_str()));
    }
    envp.push_back(nullptr);

    RunResult result;
    pid_t pid = -1;
    // posix_spawn takes argv[0] as a path without searching PATH, so the first argument must name
    // the program file.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // A program that cannot be started leaves status at -1 and both outputs empty.
        return result;
    }
    int status = 0;
    // A child killed by a signal keeps status -1, but its output files are still read.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

}  // namespace testkit
