// qarnDaemonizeAndSetup in real processes: the test forks a child that daemonises; whichever process
// returns from the call writes a report file describing its descriptors, which the test awaits.
#include <qarn/QarnDaemon.h>
#include <qarn/QarnLogger.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/TestDir.h"

// Failures are reported to syslog; the library's calls bind to this definition of the test program,
// which keeps them for the report (priority and text, "%m" expanded by the C library).
namespace {
// Filled in the forked child only; each daemonize call clears it there before calling the library.
std::vector<std::string> gSyslog;
}

namespace {
// Each line is kept as "<priority> <text>"; vsnprintf cuts text beyond 4095 bytes.
void keepSyslog(int priority, const char* fmt, va_list args) {
    char text[4096];
    vsnprintf(text, sizeof(text), fmt, args);
    gSyslog.push_back(std::to_string(priority) + " " + text);
}
}  // namespace

extern "C" void syslog(int priority, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    keepSyslog(priority, fmt, args);
    va_end(args);
}

// What a fortified build of the library calls instead.
extern "C" void __syslog_chk(int priority, int, const char* fmt, ...) {
    // The second argument, the fortify flag, is ignored.
    va_list args;
    va_start(args, fmt);
    keepSyslog(priority, fmt, args);
    va_end(args);
}

namespace {

// Returns "-" when the link cannot be read; readlink does not null-terminate, so the length comes
// from its result.
std::string linkOf(const std::string& path) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    return n < 0 ? "-" : std::string(target, n);
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX inside the string's own buffer, which then names the folder.
        std::string dirTemplate = testing::TempDir() + "DaemonTest-XXXXXX";
        ASSERT_NE(mkdtemp(&dirTemplate[0]), nullptr);
        _dir = dirTemplate;
    }
    void TearDown() override {
        // Resets the token in this process so later tests do not see it.
        qarnLogPrefixToken.clear();
        std::string cmd = "rm -rf '" + _dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Runs qarnDaemonizeAndSetup(logFile, errorFile) below a forked child and returns the report of
    // the process that came back from it, as "key" -> "value".
    std::map<std::string, std::string> daemonize(const std::string& logFile, const std::string& errorFile,
                                                 const std::string& token = "") {
        // The watch is set up before forking so a rename that happens early still wakes the poll
        // below.
        const std::string report = _dir + "/report";
        int notify = inotify_init1(IN_CLOEXEC);
        EXPECT_GE(notify, 0);
        EXPECT_GE(inotify_add_watch(notify, _dir.c_str(), IN_MOVED_TO), 0);
        // The test process's session is recorded so the report can tell whether the daemon moved
        // to a new one.
        const pid_t parentSession = getsid(0);

        pid_t child = fork();
        if (child == 0) {
            // Set only in the child, so the token affects the library's output there without
            // changing this process.
            qarnLogPrefixToken = token;
            gSyslog.clear();
            bool ok = qarnDaemonizeAndSetup(logFile, errorFile);
            writeReport(report, ok, parentSession);
            // _exit keeps the forked copy from running gtest's exit handlers or writing test
            // output a second time.
            _exit(0);
        }
        EXPECT_GT(child, 0);
        int status = -1;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        // Only the direct child is awaited; the report may come from another process, which is why
        // the file is awaited below.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        // The report appears by rename, in one piece.
        struct stat st;
        // Polls for up to 60 seconds, one second at a time; each rename event is drained and the
        // report's existence is checked again.
        for (int waited = 0; stat(report.c_str(), &st) != 0 && waited < 60; ++waited) {
            struct pollfd p = {notify, POLLIN, 0};
            if (poll(&p, 1, 1000) > 0) {
                char events[4096];
                ssize_t ignored = read(notify, events, sizeof(events));
                (void)ignored;
            }
        }
        close(notify);
        std::map<std::string, std::string> fields;
        // Duplicate keys are concatenated, so several syslog lines would join into one "syslog"
        // value.
        std::istringstream in(readFile(report));
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                fields[line.substr(0, eq)] += line.substr(eq + 1);
        }
        // An empty map means the report never appeared or had no key=value lines.
        EXPECT_FALSE(fields.empty()) << "no report from the daemon";
        return fields;
    }

    // Runs in the process that returned: what 0, 1 and 2 are, which descriptors are open, the
    // process state, and the syslog lines; then writes "out\n" to 1 and "err\n" to 2.
    static void writeReport(const std::string& report, bool ok, pid_t parentSession) {
        std::ostringstream r;
        // Booleans are written as 0 or 1, which the tests compare as "0" and "1".
        r << "ok=" << ok << "\n";
        for (int fd = 0; fd < 3; ++fd) {
            // The access mode prints as a number: 0 for read-only, 1 for write-only.
            int flags = fcntl(fd, F_GETFL);
            r << fd << "=" << linkOf("/proc/self/fd/" + std::to_string(fd));
            if (flags >= 0)
                r << " mode=" << (flags & O_ACCMODE) << ((flags & O_APPEND) ? " append" : "");
            r << "\n";
        }
        r << "open=";
        if (DIR* d = opendir("/proc/self/fd")) {
            std::vector<int> fds;
            // Entries starting with '.' and the descriptor opendir itself holds are skipped, so
            // the list shows only what the daemon left open.
            while (struct dirent* e = readdir(d))
                if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d))
                    fds.push_back(atoi(e->d_name));
            closedir(d);
            std::sort(fds.begin(), fds.end());
            for (int fd : fds)
                r << fd << " ";
        }
        r << "\n";
        char cwd[PATH_MAX];
        r << "cwd=" << (getcwd(cwd, sizeof(cwd)) ? cwd : "?") << "\n";
        // umask(0) returns the mask in force and changes it, which no longer matters in this
        // exiting process.
        r << "umask=" << umask(0) << "\n";
        r << "newSession=" << (getsid(0) != parentSession) << "\n";
        // A session leader has a session ID equal to its own process ID.
        r << "sessionLeader=" << (getsid(0) == getpid()) << "\n";
        for (const std::string& s : gSyslog)
            r << "syslog=" << s << "|\n";
        if (ok) {
            // These writes are made only after success, so the tests can check where descriptors 1
            // and 2 really lead.
            ssize_t ignored = write(1, "out\n", 4);
            ignored = write(2, "err\n", 4);
            (void)ignored;
        }
        writeFile(report + ".tmp", r.str());
        // Written under a temporary name and renamed, so the waiting test never reads a
        // half-written report.
        rename((report + ".tmp").c_str(), report.c_str());
    }

    std::string _dir;
};

TEST_F(DaemonTest, NoFilesLeavesAllThreeOnDevNull) {
    // Empty names mean no log or error file, so descriptors 0, 1 and 2 must all point at
    // /dev/null.
    auto r = daemonize("", "");
    EXPECT_EQ(r["ok"], "1");
    EXPECT_EQ(r["0"], "/dev/null mode=0");
    EXPECT_EQ(r["1"], "/dev/null mode=0");
    EXPECT_EQ(r["2"], "/dev/null mode=0");
    // Exactly descriptors 0, 1 and 2 open means every other inherited descriptor was closed.
    EXPECT_EQ(r["open"], "0 1 2 ");
    EXPECT_EQ(r["cwd"], "/");
    EXPECT_EQ(r["umask"], "0");
    EXPECT_EQ(r["newSession"], "1");
    // Expecting "0" here checks that the returning process is not the session leader.
    EXPECT_EQ(r["sessionLeader"], "0");
    EXPECT_EQ(r.count("syslog"), 0u);
}

TEST_F(DaemonTest, LogFileOnlyTakesBothOutputsForAppending) {
    const std::string log = _dir + "/velk.log";
    // The existing content must survive, which shows the file is opened for appending rather than
    // truncated.
    writeFile(log, "old\n");
    auto r = daemonize(log, "");
    EXPECT_EQ(r["ok"], "1");
    EXPECT_EQ(r["0"], "/dev/null mode=0");
    EXPECT_EQ(r["1"], log + " mode=1 append");
    EXPECT_EQ(r["2"], log + " mode=1 append");
    EXPECT_EQ(r["open"], "0 1 2 ");
    // Both "out" and "err" land in the one log file, after the old line, in the order they were
    // written.
    EXPECT_EQ(readFile(log), "old\nout\nerr\n");
}

TEST_F(DaemonTest, LogAndErrorFiles) {
    const std::string log = _dir + "/velk.log", err = _dir + "/velk.err";
    // Only the error file is seeded; the log file must be created, and its mode is checked below.
    writeFile(err, "older\n");
    auto r = daemonize(log, err);
    EXPECT_EQ(r["ok"], "1");
    EXPECT_EQ(r["0"], "/dev/null mode=0");
    EXPECT_EQ(r["1"], log + " mode=1 append");
    EXPECT_EQ(r["2"], err + " mode=1 append");
    EXPECT_EQ(r["open"], "0 1 2 ");
    EXPECT_EQ(readFile(log), "out\n");
    EXPECT_EQ(readFile(err), "older\nerr\n");
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // created after umask(0)
}

// Unopenable files: false in the daemon, and one syslog line at LOG_ERR (3) in either form.
TEST_F(DaemonTest, UnopenableFilesAreReportedToSyslog) {
    // The parent folder does not exist, so opening "bad" fails with ENOENT.
    const std::string bad = _dir + "/missing/x.log", log = _dir + "/velk.log";
    struct Case {
        std::string logFile, errorFile, token, expected;
    };
    // Without a token, the syslog text omits the file name; with a token, it is prefixed
    // "qarn@<token>" and quotes the path.
    const std::vector<Case> cases = {
        {bad, "", "", "3 Unable to open log output file: No such file or directory|"},
        {bad, "", "cam-1",
         "3 qarn@cam-1 Unable to open log output file \"" + bad + "\": No such file or directory|"},
        {log, bad, "", "3 Unable to open error output file: No such file or directory|"},
        {"", bad, "cam-1",
         "3 qarn@cam-1 Unable to open error output file \"" + bad + "\": No such file or directory|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        auto r = daemonize(c.logFile, c.errorFile, c.token);
        EXPECT_EQ(r["ok"], "0");
        EXPECT_EQ(r["syslog"], c.expected);
        EXPECT_EQ(r["newSession"], "1");
        // Removing the report makes the next daemonize wait for a fresh one instead of reading
        // this one at once.
        unlink((_dir + "/report").c_str());
    }
}

TEST(OpenFileTest, AppendsAndCreatesWithMode0644) {
    const TestDir dir;
    const std::string path = dir.file("a.log");
    // A zero umask makes the created file's mode show exactly the bits the library asks for.
    mode_t old = umask(0);
    int fd = qarnOpenFile(path.c_str());
    umask(old);
    ASSERT_GE(fd, 0);
    // Only the access mode and append bits are compared, so other status flags do not matter.
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_APPEND), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(fd, "a\n", 2), 2);
    close(fd);
    fd = qarnOpenFile(path.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "b\n", 2), 2);
    close(fd);
    EXPECT_EQ(readFile(path), "a\nb\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // errno is cleared first, so ENOENT afterwards must come from the failed open.
    errno = 0;
    EXPECT_EQ(qarnOpenFile(dir.file("no/such").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
