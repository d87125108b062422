// PID files between real processes: the lock keeps a second process out, contents and messages are
// compared whole.
#include <qarn/QarnPidFile.h>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fixtures/TestDir.h"

namespace {

// The descriptor flags (FD_CLOEXEC) of this process's descriptor on `path`, or -1 when none is open.
int descriptorFlagsOf(const std::string& path) {
    DIR* d = opendir("/proc/self/fd");
    int flags = -1;
    while (struct dirent* e = readdir(d)) {
        char target[PATH_MAX];
        ssize_t n = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof(target));
        if (n > 0 && std::string(target, n) == path)
            flags = fcntl(atoi(e->d_name), F_GETFD);
    }
    closedir(d);
    return flags;
}

struct Child {
    pid_t pid = -1;
    int status = -1;
    std::string out;  // what the child wrote to its standard error
};

// Runs `body` in a child whose standard error is a pipe; its result is the exit status.
Child runChild(const std::function<int()>& body) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(fds[1], 2);
        _exit(body());
    }
    close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
        c.out.append(buf, n);
    close(fds[0]);
    EXPECT_EQ(waitpid(c.pid, &c.status, 0), c.pid);
    return c;
}

// A child that takes a PID file with `take` and holds it until released (then runs `onRelease`); it
// reports what `take` returned first. Locks belong to processes, and closing any descriptor of the file in
// the holding process drops them, so the test process itself only ever reads the file.
class Holder {
public:
    explicit Holder(
        const std::function<std::string()>& take, const std::function<void()>& onRelease = [] {}) {
        int report[2], release[2];
        EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(release, O_CLOEXEC), 0);
        _pid = fork();
        if (_pid == 0) {
            close(report[0]);
            close(release[1]);
            std::string r = take();
            ssize_t ignored = write(report[1], r.data(), r.size());
            close(report[1]);
            char c;
            ignored = read(release[0], &c, 1);  // ends when the test closes its side
            (void)ignored;
            onRelease();
            _exit(0);
        }
        close(report[1]);
        close(release[0]);
        _release = release[1];
        char buf[256];
        for (ssize_t n; (n = read(report[0], buf, sizeof(buf))) > 0;)
            _report.append(buf, n);
        close(report[0]);
    }
    // Releases the child and waits until it has ended, with its locks and objects gone.
    ~Holder() {
        close(_release);
        int status;
        waitpid(_pid, &status, 0);
    }
    pid_t pid() const { return _pid; }
    const std::string& report() const { return _report; }

private:
    pid_t _pid = -1;
    int _release = -1;
    std::string _report;
};

// qarnCreatePidFileA in a holder: reports "<ok> <close-on-exec>".
std::string createPidFile(const std::string& path) {
    bool ok = qarnCreatePidFileA(path.c_str());
    int flags = descriptorFlagsOf(path);
    return std::to_string(ok) + " " + std::to_string(flags >= 0 && (flags & FD_CLOEXEC));
}

class PidFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dirTemplate = testing::TempDir() + "PidFileTest-XXXXXX";
        ASSERT_NE(mkdtemp(&dirTemplate[0]), nullptr);
        _dir = dirTemplate;
        _path = _dir + "/velk_supervisor.pid";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + _dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string _dir, _path;
};

TEST_F(PidFileTest, SecondProcessIsRefusedWhileTheFirstHoldsTheLock) {
    writeFile(_path, "stale content from an earlier run\n");
    {
        Holder first([&] { return createPidFile(_path); });
        EXPECT_EQ(first.report(), "1 1");  // created and close-on-exec
        const std::string content = std::to_string(first.pid()) + "\n";
        EXPECT_EQ(readFile(_path), content);

        Child second = runChild([&] { return qarnCreatePidFileA(_path.c_str()) ? 0 : 1; });
        EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 1);
        EXPECT_EQ(second.out,
                  "PID file \"" + _path + "\" is locked; probably because it is already running\n");
        EXPECT_EQ(readFile(_path), content);
    }
    // Once the holder is gone the file is taken over and rewritten.
    Holder next([&] { return createPidFile(_path); });
    EXPECT_EQ(next.report(), "1 1");
    EXPECT_EQ(readFile(_path), std::to_string(next.pid()) + "\n");
}

TEST_F(PidFileTest, NewFileHasMode0600) {
    Child c = runChild([&] {
        umask(0);
        return qarnCreatePidFileA(_path.c_str()) ? 0 : 1;
    });
    EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0);
    EXPECT_EQ(c.out, "");
    struct stat st;
    ASSERT_EQ(stat(_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(_path), std::to_string(c.pid) + "\n");  // left behind at exit
}

TEST_F(PidFileTest, FailureMessages) {
    const std::string missing = _dir + "/no/such/dir.pid";
    struct Case {
        std::string path, expected;
    };
    const std::vector<Case> cases = {
        {missing, "Could not open PID file \"" + missing + "\" (No such file or directory)\n"},
        // A character device opens and locks but cannot be truncated.
        {"/dev/null", "Could not truncate PID file \"/dev/null\" (Invalid argument)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Child child = runChild([&] { return qarnCreatePidFileA(c.path.c_str()) ? 0 : 1; });
        EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 1);
        EXPECT_EQ(child.out, c.expected);
    }
}

TEST_F(PidFileTest, ObjectWritesIdWithoutNewlineAndRemovesItsFile) {
    {
        // Objects that stay alive until the holder is released; their write() reports "ok <cloexec>"
        // or the exception's text.
        std::unique_ptr<QarnPidFile> keep;
        auto take = [&](bool useCharPointer) {
            try {
                keep = useCharPointer ? std::make_unique<QarnPidFile>(_path.c_str())
                                      : std::make_unique<QarnPidFile>(_path);
                keep->write();
                int flags = descriptorFlagsOf(_path);
                return std::string("ok ") + std::to_string(flags >= 0 && (flags & FD_CLOEXEC));
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
        };
        Holder first([&] { return take(false); }, [&] { keep.reset(); });
        EXPECT_EQ(first.report(), "ok 1");
        EXPECT_EQ(readFile(_path), std::to_string(first.pid()));

        // Another process cannot take it, and its failed object leaves the owner's file alone.
        {
            Holder second([&] { return take(true); }, [&] { keep.reset(); });
            EXPECT_EQ(second.report(),
                      "Cannot lock pidfile '" + _path + "': Resource temporarily unavailable");
        }
        EXPECT_EQ(readFile(_path), std::to_string(first.pid()));
    }
    EXPECT_NE(access(_path.c_str(), F_OK), 0);  // removed by the first object's destructor
}

TEST_F(PidFileTest, ObjectRefusesSymlinksAndMissingDirectories) {
    const std::string target = _dir + "/target", link = _dir + "/link.pid", missing = _dir + "/no/x.pid";
    writeFile(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    struct Case {
        std::string path, expected;
    };
    const std::vector<Case> cases = {
        {link, "Cannot open pidfile '" + link + "': Too many levels of symbolic links"},
        {missing, "Cannot open pidfile '" + missing + "': No such file or directory"},
    };
    for (const Case& c : cases) {
        std::string what;
        {
            QarnPidFile pidFile(c.path);
            try {
                pidFile.write();
            } catch (const std::runtime_error& e) {
                what = e.what();
            }
        }
        EXPECT_EQ(what, c.expected);
    }
    EXPECT_EQ(readFile(target), "keep");
    struct stat st;
    EXPECT_EQ(lstat(link.c_str(), &st), 0);  // not removed by the failed object
}

}  // namespace
