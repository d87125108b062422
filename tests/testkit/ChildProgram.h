// Running a program as a child and reading what it wrote; whole-file reads and line splitting.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testkit {

class RunResult {
public:
    int status = -1;  // exit status; -1 when the child did not exit normally or could not start
    std::string out;
    std::string err;
};

// Runs `arguments` (the first one a path) with `environment` added to this process's environment and
// standard input on /dev/null; standard output and error go to stdout.txt and stderr.txt in `dir`.
// Waits for the child to end.
RunResult runProgram(const std::string& dir, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment = {});

// What `fd` (a pipe's reading end) gives until every writer has closed it, or until nothing arrives for
// `timeoutMs` (0: only what is there now).
std::string readPipe(int fd, int timeoutMs);

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path);
std::vector<std::string> split(const std::string& text, char separator);

}  // namespace testkit
