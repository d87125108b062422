// Running a piece of this test program in a forked child, for paths that end the process.
#pragma once

#include <functional>
#include <string>

namespace testkit {

class ForkResult {
public:
    int status = -1;  // exit status; -1 when the child did not exit normally or could not start
    std::string log;
    std::string error;
};

// Runs `body` in a forked child, passing it the writing ends of two pipes to point its log and error
// output at; a child whose `body` returns ends with status 100. Reads both pipes until the child has
// closed them (waiting up to `timeoutMs` for each read), then waits for the child.
ForkResult runForked(const std::function<void(int log, int error)>& body, int timeoutMs);

}  // namespace testkit
