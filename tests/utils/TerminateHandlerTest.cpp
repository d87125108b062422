// qarnTerminateHandler in child processes: the escaped exception is logged as one fatal line on the
// error descriptor, then the process aborts.
#include <qarn/QarnDaemon.h>
#include <qarn/QarnLogger.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace {

struct NotAnException {
    int code;
};

struct Outcome {
    int status = -1;
    std::string errorOutput;
};

// Runs `body` in a child with the terminate handler installed and the logger's error descriptor on a
// pipe; returns how the child ended and what it logged.
Outcome runChild(const std::function<void()>& body) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        close(fds[0]);
        qarnErrorFileDescriptor = fds[1];
        std::set_terminate(qarnTerminateHandler);
        // Out of a noexcept function, so the test framework's own handler cannot catch it.
        [&]() noexcept { body(); }();
        _exit(0);
    }
    close(fds[1]);
    Outcome out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
        out.errorOutput.append(buf, n);
    close(fds[0]);
    EXPECT_EQ(waitpid(pid, &out.status, 0), pid);
    return out;
}

const std::string kHead = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[FTL\] \[QarnDaemon\.cpp:\d+\] )";

TEST(TerminateHandlerTest, LogsTheEscapedExceptionAndAborts) {
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"runtime_error", [] { throw std::runtime_error("x"); }, "Unhandled exception:\tx"},
        {"logic_error", [] { throw std::out_of_range("index 7"); }, "Unhandled exception:\tindex 7"},
        {"int", [] { throw 42; }, "Detected unknown exception of type \"i\""},
        {"struct", [] { throw NotAnException{1}; },
         std::string("Detected unknown exception of type \"") + typeid(NotAnException).name() + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = runChild(c.body);
        EXPECT_TRUE(WIFSIGNALED(out.status) && WTERMSIG(out.status) == SIGABRT) << out.status;
        EXPECT_TRUE(std::regex_match(out.errorOutput, std::regex(kHead + "(.*)\n"))) << out.errorOutput;
        EXPECT_EQ(out.errorOutput.substr(out.errorOutput.find("] ", out.errorOutput.find("[QarnDaemon")) + 2),
                  c.message + "\n");
    }
}

TEST(TerminateHandlerTest, DirectTerminateAbortsWithoutALine) {
    Outcome out = runChild([] { std::terminate(); });
    EXPECT_TRUE(WIFSIGNALED(out.status) && WTERMSIG(out.status) == SIGABRT) << out.status;
    EXPECT_EQ(out.errorOutput, "");
}

}  // namespace
