// libqarnallocproxy.so as the supervisor uses it: preloaded into a program under a virtual-memory
// limit. Standard error and the exit status are compared whole; readelf shows what it links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

// The test's own environment, copied into the probe's with LD_PRELOAD adjusted.
extern char** environ;

namespace {

struct ProbeRun {
    // Raw waitpid status, -1 until the child is reaped.
    int status = -1;
    std::string out, err;
};

// Reads both pipes to their end.
void drain(int outFd, int errFd, std::string* out, std::string* err) {
    // Both pipes are polled together so that a child filling one of them never blocks while the
    // other is read; a slot whose read hits end of file or an error gets fd -1, which poll skips,
    // and the loop ends when both are closed.
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        // Sixty seconds without any event, or a poll error, stops draining with whatever was read
        // so far.
        if (poll(fds, 2, 60000) <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                (i == 0 ? out : err)->append(buf, n);
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

// Runs `program` (the probe unless told) with `mode`, the proxy preloaded (when `preload`) and
// address space limited to 512 MiB.
ProbeRun runProbe(const std::string& mode, bool preload = true, const char* program = QARN_ALLOC_PROBE) {
    std::vector<std::string> env;
    // Any existing LD_PRELOAD is dropped (rfind at 0 is a prefix test), so only the proxy is
    // preloaded, or nothing when preload is false.
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("LD_PRELOAD=", 0) != 0)
            env.push_back(*e);
    if (preload)
        env.push_back(std::string("LD_PRELOAD=") + QARN_ALLOCPROXY_LIBRARY);
    std::vector<char*> envp;
    // envp points into env's strings, which live until this function returns, well past execve.
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string path = program;
    // argv[0] is the program path and argv[1] the mode; the aligned-new probe's main takes no
    // arguments and ignores it.
    std::vector<char*> argv = {&path[0], const_cast<char*>(mode.c_str()), nullptr};

    int out[2], err[2];
    // O_CLOEXEC closes the pipe ends at exec; dup2 gives descriptors 1 and 2 without the flag, so
    // the probe keeps only those.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        struct rlimit limit = {512ul << 20, 512ul << 20};
        // 512ul << 20 is 536870912 bytes; set before execve and kept across it, so the probe's 1
        // GiB requests cannot fit and fail.
        setrlimit(RLIMIT_AS, &limit);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve failed.
        _exit(127);
    }
    // Closing the parent's write ends lets drain see end of file once the probe exits.
    close(out[1]);
    close(err[1]);
    ProbeRun r;
    drain(out[0], err[0], &r.out, &r.err);
    close(out[0]);
    close(err[0]);
    // Reaped only after draining: waiting first could leave the probe blocked on a full pipe.
    EXPECT_EQ(waitpid(pid, &r.status, 0), pid);
    return r;
}

int exitCode(const ProbeRun& r) {
    // A signal death maps to -1000 minus its number, e.g. SIGABRT (6) gives -1006, apart from
    // every exit status 0 to 255.
    return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1000 - WTERMSIG(r.status);
}

// Each mode asks for 1 GiB or more under the 512 MiB limit (calloc: 1048576 * 1024;
// calloc-overflow: a product past SIZE_MAX); the proxy must print exactly one line and exit 241,
// with nothing on standard output since the probe never reaches its final print.
TEST(AllocProxyTest, ExhaustedMemoryEndsWith241AndItsLine) {
    struct Case {
        std::string mode, line;
    };
    const std::vector<Case> cases = {
        {"malloc", "<qarnallocproxy.so> malloc (size = 1073741824): OUT OF MEMORY\n"},
        {"calloc", "<qarnallocproxy.so> calloc (nmemb = 1048576, size = 1024): OUT OF MEMORY\n"},
        {"calloc-overflow",
         "<qarnallocproxy.so> calloc (nmemb = 9223372036854775807, size = 3): OUT OF MEMORY\n"},
        {"realloc-null", "<qarnallocproxy.so> realloc (ptr = (nil), size = 1073741824): OUT OF MEMORY\n"},
        {"memalign", "<qarnallocproxy.so> memalign (blocksize = 64, bytes = 1073741824): OUT OF MEMORY\n"},
        // The C library's other aligned allocators do not pass through memalign: the proxy takes them too.
        {"posix_memalign",
         "<qarnallocproxy.so> posix_memalign (alignment = 64, size = 1073741824): OUT OF MEMORY\n"},
        {"aligned_alloc",
         "<qarnallocproxy.so> aligned_alloc (alignment = 64, size = 1073741824): OUT OF MEMORY\n"},
        {"valloc", "<qarnallocproxy.so> valloc (size = 1073741824): OUT OF MEMORY\n"},
        {"pvalloc", "<qarnallocproxy.so> pvalloc (size = 1073741824): OUT OF MEMORY\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ProbeRun r = runProbe(c.mode);
        EXPECT_EQ(exitCode(r), 241);
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.out, "");
    }
}

// A C++17 new of an over-aligned type reaches aligned_alloc; without the proxy the program aborts on
// the uncaught std::bad_alloc instead of ending with the status that means exhausted memory.
TEST(AllocProxyTest, OverAlignedNewEndsWith241) {
    // Run with the proxy, then without it for comparison.
    ProbeRun r = runProbe("", true, QARN_ALIGNED_NEW_PROBE);
    EXPECT_EQ(exitCode(r), 241);
    EXPECT_EQ(r.err,
              "<qarnallocproxy.so> aligned_alloc (alignment = 64, size = 1073741824): OUT OF MEMORY\n");
    EXPECT_EQ(r.out, "");

    r = runProbe("", false, QARN_ALIGNED_NEW_PROBE);
    EXPECT_EQ(exitCode(r), -1000 - SIGABRT);
    EXPECT_EQ(r.out, "");
}

// Without the proxy these failures are answers the program may ignore; with it they end the process.
TEST(AllocProxyTest, AlignedAllocatorsOtherFailuresEndWith240Silently) {
    struct Case {
        std::string mode, outWithoutProxy;
    };
    const std::vector<Case> cases = {
        {"posix_memalign-einval", "22\nsurvived\n"},
        {"aligned_alloc-einval", "survived\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ProbeRun r = runProbe(c.mode);
        // With the proxy the call never returns: neither the error number nor survived reaches
        // standard output, and the status is 240.
        EXPECT_EQ(exitCode(r), 240);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");

        // Without it the same calls return: posix_memalign's EINVAL (22) is printed and the
        // program reaches its end.
        r = runProbe(c.mode, false);
        EXPECT_EQ(exitCode(r), 0);
        EXPECT_EQ(r.out, c.outWithoutProxy);
    }
    ProbeRun r = runProbe("posix_memalign", false);
    EXPECT_EQ(exitCode(r), 0);
    EXPECT_EQ(r.out, "12\nsurvived\n");  // ENOMEM answered, and the program went on
}

TEST(AllocProxyTest, ReallocLineNamesTheBlock) {
    ProbeRun r = runProbe("realloc");
    EXPECT_EQ(exitCode(r), 241);
    // The probe prints its 16-byte block's address as its only line before the realloc; the
    // proxy's line must show that same text as ptr.
    ASSERT_EQ(r.out.rfind("0x", 0), 0u) << r.out;
    std::string pointer = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(r.out, pointer + "\n");
    EXPECT_EQ(r.err,
              "<qarnallocproxy.so> realloc (ptr = " + pointer + ", size = 1073741824): OUT OF MEMORY\n");
}

TEST(AllocProxyTest, OtherFailuresEndWith240Silently) {
    // memalign with an impossible alignment fails for a reason other than memory: status 240 and
    // nothing printed.
    ProbeRun r = runProbe("memalign-einval");
    EXPECT_EQ(exitCode(r), 240);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

// Without the proxy the same program goes on after the failed allocation: the statuses above are
// the proxy's doing.
TEST(AllocProxyTest, WithoutTheProxyTheProgramContinues) {
    // Without the proxy the same probes print survived and exit 0.
    for (const char* mode : {"malloc", "memalign-einval"}) {
        SCOPED_TRACE(mode);
        ProbeRun r = runProbe(mode, false);
        EXPECT_EQ(exitCode(r), 0);
        EXPECT_EQ(r.out, "survived\n");
    }
}

TEST(AllocProxyTest, NormalUseIsUntouched) {
    struct Case {
        std::string mode, out;
    };
    // Each normal workload must exit 0 with no proxy line; churn and aligned-use also print which
    // library supplies the named functions, showing that the preload took effect.
    const std::vector<Case> cases = {
        {"churn", "malloc from libqarnallocproxy.so\nsurvived\n"},
        {"free-null", "survived\n"},
        {"realloc-zero", "survived\n"},
        {"aligned-use",
         "posix_memalign from libqarnallocproxy.so\naligned_alloc from libqarnallocproxy.so\n"
         "valloc from libqarnallocproxy.so\npvalloc from libqarnallocproxy.so\nsurvived\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ProbeRun r = runProbe(c.mode);
        EXPECT_EQ(exitCode(r), 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

std::string readelf(const std::string& options) {
    // QARN_READELF and the library path come from the build.
    std::string cmd = std::string(QARN_READELF) + " " + options + " " + QARN_ALLOCPROXY_LIBRARY;
    FILE* p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    // A failed popen skips reading and the -1 below fails the check; pclose gives 0 only when
    // readelf exited with 0.
    for (size_t n; p && (n = fread(buf, 1, sizeof(buf), p)) > 0;)
        text.append(buf, n);
    EXPECT_EQ(p ? pclose(p) : -1, 0);
    return text;
}

TEST(AllocProxyTest, LinksOnlyTheCLibraryAndExportsOnlyTheAllocationFunctions) {
    std::istringstream dynamic(readelf("-d -W"));
    std::vector<std::string> needed;
    std::string soname;
    for (std::string line; std::getline(dynamic, line);) {
        // Dynamic entries carry their value in brackets, as in "(NEEDED) Shared library:
        // [libc.so.6]"; lines without brackets are skipped.
        size_t open = line.find('['), close = line.rfind(']');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::string value = line.substr(open + 1, close - open - 1);
        if (line.find("(NEEDED)") != std::string::npos)
            needed.push_back(value);
        if (line.find("(SONAME)") != std::string::npos)
            soname = value;
    }
    // Exactly one NEEDED entry, the C library.
    EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
    EXPECT_EQ(soname, "libqarnallocproxy.so");

    // Defined dynamic symbols: "Num: Value Size Type Bind Vis Ndx Name".
    std::istringstream symbols(readelf("--dyn-syms -W"));
    std::set<std::string> defined;
    for (std::string line; std::getline(symbols, line);) {
        std::istringstream fields(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        // Lines with fewer than eight fields, such as titles and blank lines, are skipped.
        if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name))
            continue;
        // The column header reads Ndx and imports read UND; only global and weak definitions
        // count, so local symbols are left out.
        if (ndx != "UND" && ndx != "Ndx" && (bind == "GLOBAL" || bind == "WEAK"))
            defined.insert(name);
    }
    // Exactly the nine allocation functions are exported.
    EXPECT_EQ(defined, (std::set<std::string>{"aligned_alloc", "calloc", "free", "malloc", "memalign",
                                              "posix_memalign", "pvalloc", "realloc", "valloc"}));
}

}  // namespace
