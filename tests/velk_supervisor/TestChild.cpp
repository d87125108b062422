// A small transcoder look-alike for the process manager's tests. It records
// what it was given (argument vector, LD_PRELOAD, RLIMIT_AS) and the signals it
// received in files of $VELK_SV_TEST_CHILD_DIR, named after its instance, and
// follows a one-shot action file: "exit N", "signal N", "rss BYTES", "stop",
// "ignore" (SIGUSR1), "helper" (forks a helper that outlives it).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string eventsPath;

void appendLine(const std::string& path, const std::string& line) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::string text = line + "\n";
        ssize_t ignored = write(fd, text.data(), text.size());
        (void)ignored;
        close(fd);
    }
}

void onSignal(int sig) {
    const char* text = sig == SIGHUP ? "HUP\n" : "USR1\n";
    int fd = open(eventsPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, text, strlen(text));
        (void)ignored;
        close(fd);
    }
    if (sig == SIGUSR1) {
        _exit(0);
    }
}

std::string limitText(rlim_t value) {
    return value == RLIM_INFINITY ? "infinite" : std::to_string(value);
}

}  // namespace

int main(int argc, char** argv) {
    const char* dirValue = getenv("VELK_SV_TEST_CHILD_DIR");
    std::string dir = dirValue ? dirValue : ".";
    std::string name;
    for (int i = 1; i < argc; ++i) {
        const char* prefix = "--supervisor-config-name=";
        if (strncmp(argv[i], prefix, strlen(prefix)) == 0) {
            name = argv[i] + strlen(prefix);
        }
    }
    const std::string base = dir + "/" + name;
    eventsPath = base + ".events";

    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = onSignal;
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);

    std::ostringstream info;
    for (int i = 0; i < argc; ++i) {
        info << "arg=" << argv[i] << "\n";
    }
    const char* preload = getenv("LD_PRELOAD");
    info << "LD_PRELOAD=" << (preload ? preload : "(unset)") << "\n";
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    info << "RLIMIT_AS=" << limitText(limit.rlim_cur) << " " << limitText(limit.rlim_max) << "\n";
    // Descriptors inherited beyond the standard three.
    info << "FDS=";
    if (DIR* fds = opendir("/proc/self/fd")) {
        const int own = dirfd(fds);
        while (struct dirent* entry = readdir(fds)) {
            int fd = atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd > 2 && fd != own) {
                info << fd << " ";
            }
        }
        closedir(fds);
    }
    info << "\n";
    { std::ofstream(base + "." + std::to_string(getpid()) + ".info") << info.str(); }
    // The pid line comes last: a test that sees it can read the info file.
    appendLine(base + ".pids", std::to_string(getpid()));

    std::string command;
    long long value = 0;
    {
        std::ifstream actionFile(base + ".action");
        actionFile >> command >> value;
    }
    unlink((base + ".action").c_str());
    if (command == "exit") {
        return static_cast<int>(value);
    }
    if (command == "signal") {
        signal(static_cast<int>(value), SIG_DFL);
        raise(static_cast<int>(value));
    }
    if (command == "stop") {
        raise(SIGSTOP);
    }
    if (command == "ignore") {
        signal(SIGUSR1, SIG_IGN);  // an instance that never acts on its exit request
        appendLine(base + ".events", "IGNORING");
    }
    if (command == "helper") {
        // A helper process of its own, in its process group, that outlives it
        // unless the group is killed.
        pid_t helper = fork();
        if (helper == 0) {
            signal(SIGUSR1, SIG_IGN);
            signal(SIGHUP, SIG_IGN);
            while (true) {
                pause();
            }
        }
        appendLine(base + ".helper", std::to_string(helper));
    }
    if (command == "rss") {
        char* block = static_cast<char*>(malloc(static_cast<size_t>(value)));
        for (long long i = 0; block && i < value; i += 4096) {
            block[i] = 1;
        }
        appendLine(base + ".events", "RSS");
    }
    while (true) {
        pause();
    }
}
