/*
 * Writes a bus configuration into the object's temporary directory, forks and execs dbus-daemon on
 * it, and finishes construction once the daemon prints its address on a pipe. The destructor sends
 * SIGTERM and reaps the daemon; the directory member is destroyed only after that body has run.
 */
#include "PrivateBus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

PrivateBus::PrivateBus() {
    const std::string config = _dir.path() + "/bus.conf";
    {
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path="
            << _dir.path()
            << "/bus</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "  <limit name=\"max_connections_per_user\">10000</limit>\n"
               "  <limit name=\"max_replies_per_connection\">10000</limit>\n"
               "</busconfig>\n";
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Everything the child needs is prepared before fork.
    const std::string configArg = "--config-file=" + config;
    // --print-address=3 makes the daemon write its address and a newline to descriptor 3, which
    // the child maps onto the pipe's write end.
    const char* argv[] = {"dbus-daemon", configArg.c_str(), "--print-address=3", "--nofork", nullptr};
    _pid = fork();
    if (_pid < 0)
        throw std::runtime_error("fork failed");
    if (_pid == 0) {
        dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
        execvp("dbus-daemon", const_cast<char* const*>(argv));
        _exit(127);
    }
    // With the parent's write end closed, read returns 0 once no process holds it, for instance
    // when execve fails and the child exits with 127.
    close(fds[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while (text.find('\n') == std::string::npos && (n = read(fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    size_t end = text.find('\n');
    // No newline before end of file means the daemon never came up, so it is killed and reaped
    // rather than left running.
    if (end == std::string::npos) {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
        throw std::runtime_error("dbus-daemon did not start");
    }
    _address = text.substr(0, end);
}

PrivateBus::~PrivateBus() {
    if (_pid > 0) {
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
    }
}
