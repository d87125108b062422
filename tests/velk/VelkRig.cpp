/*
 * Provides the rig's helpers: loopback UDP sockets on kernel-chosen ports, a thread that writes
 * received datagrams to a file, a paced UDP sender, a TCP receiver that never reads, and forked
 * background programs. VelkRig starts the supervisor, finds its web port by scraping the log, logs
 * in for a token and wraps each API call in a fresh connection. `_port` is state shared between
 * `listenerOfImage` and `request`. After a hand-over, `listenerOfImage` must succeed before
 * requests reach the new image. The ffprobe helpers turn its CSV output into stamps or stream
 * lines.
 */
#include "VelkRig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>

#include "WebTestClient.h"

namespace velktest {

namespace {

// Binds to port 0 on loopback so the kernel picks a free port, then reads that port back with
// getsockname. Throws when socket, bind or getsockname fails.
int boundUdpSocket(unsigned short& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no UDP socket");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Runs the program in a throwaway folder and keeps only the non-empty lines of its standard
// output; its exit status is not looked at.
std::vector<std::string> probeLines(const std::vector<std::string>& arguments) {
    testkit::TempDir scratch("velk-probe-");
    const testkit::RunResult result = testkit::runProgram(scratch.path(), arguments);
    std::vector<std::string> lines;
    for (const std::string& line : testkit::split(result.out, '\n')) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace

UdpCapture::UdpCapture(std::string path) : _path(std::move(path)) {
    _fd = boundUdpSocket(_port);
    // 4 << 20 is a 4 MiB receive buffer, so datagrams that arrive while the thread is writing to
    // the file have room to queue.
    int size = 4 << 20;
    setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    _thread = std::thread([this] {
        const int out = open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        char buffer[65536];
        while (!_stop) {
            pollfd ready{_fd, POLLIN, 0};
            // The 50 ms poll timeout means `_stop` is checked at least that often, so the
            // destructor's join returns soon even when no datagrams come.
            if (poll(&ready, 1, 50) <= 0) {
                continue;
            }
            // A 64 KiB buffer holds any UDP datagram whole, so each recv takes exactly one
            // datagram.
            const ssize_t got = recv(_fd, buffer, sizeof(buffer), 0);
            // Only datagrams written in full are counted in `_bytes`.
            if (got > 0 && write(out, buffer, static_cast<size_t>(got)) == got) {
                _bytes += static_cast<size_t>(got);
            }
        }
        close(out);
    });
}

// The thread is joined before the socket is closed, so it never polls a closed descriptor. The
// thread closes the output file itself, so the file is complete once this returns.
UdpCapture::~UdpCapture() {
    _stop = true;
    _thread.join();
    close(_fd);
}

// The socket is closed before returning, so the port is free only until something else binds it.
unsigned short freeUdpPort() {
    unsigned short port = 0;
    close(boundUdpSocket(port));
    return port;
}

// /proc/net/udp prints the local address as hex address, a colon, then four upper-case hex digits
// of port. Port 5000, for example, is searched for as ":1388 ". The space added after `local`
// anchors the match at the end, and the leading colon keeps it from matching digits inside the
// address. The header line's "local_address" never matches.
bool udpPortBound(unsigned short port) {
    char wanted[16];
    std::snprintf(wanted, sizeof(wanted), ":%04X ", port);
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::istringstream lines(svtest::readFile(table));
        std::string line;
        while (std::getline(lines, line)) {
            // "sl local_address rem_address ...": the port ends the local address.
            std::istringstream fields(line);
            std::string slot;
            std::string local;
            fields >> slot >> local;
            if ((local + " ").find(wanted) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// The file is read once here and copied into the thread, which owns the bytes from then on.
UdpLoopSender::UdpLoopSender(const std::string& path, unsigned short port, int loops, double seconds) {
    const std::string bytes = svtest::readFile(path);
    _thread = std::thread([this, bytes, port, loops, seconds] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // 1316 bytes are seven 188-byte transport packets.
        const size_t datagram = 1316;
        // Each pass restarts its clock. For example, a 1,316,000-byte file over 10 s gives about
        // 7.6 µs per byte, so the datagram at offset 131,600 goes out 1 s into the pass. An empty
        // file sends nothing.
        const double perByte = seconds / static_cast<double>(bytes.size());
        for (int loop = 0; loop < loops && !_stop; ++loop) {
            const auto start = std::chrono::steady_clock::now();
            for (size_t at = 0; at < bytes.size() && !_stop; at += datagram) {
                // Paced: the byte's place in the pass gives its moment.
                std::this_thread::sleep_until(start + std::chrono::duration<double>(perByte * at));
                const size_t size = std::min(datagram, bytes.size() - at);
                sendto(fd, bytes.data() + at, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            }
        }
        close(fd);
        // `_done` is also set when `_stop` ends the passes early.
        _done = true;
    });
}

UdpLoopSender::~UdpLoopSender() {
    _stop = true;
    _thread.join();
}

// The small buffer is set on the listener before listen so that the accepted connection starts
// with it. Binding port 0 lets the kernel pick the port.
SilentTcpReceiver::SilentTcpReceiver() {
    _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(_listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(_listener, 4) != 0 ||
        getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no TCP listener");
    }
    _port = ntohs(address.sin_port);
    _thread = std::thread([this] {
        // The loop ends after the first successful accept. Later connections stay queued and are
        // never accepted, and a failed accept4 (-1) just keeps the loop going.
        while (!_stop && _connection < 0) {
            pollfd ready{_listener, POLLIN, 0};
            if (poll(&ready, 1, 50) > 0) {
                _connection = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            }
        }
    });
}

SilentTcpReceiver::~SilentTcpReceiver() {
    _stop = true;
    _thread.join();
    if (_connection >= 0) {
        close(_connection);
    }
    close(_listener);
}

// execv needs writable char pointers, so argv points into a copy of the arguments that lives until
// the fork. execv does not search PATH, so the first argument must be a path.
Background::Background(const std::vector<std::string>& arguments) {
    std::vector<std::string> storage = arguments;
    std::vector<char*> argv;
    for (std::string& argument : storage) {
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    _pid = fork();
    if (_pid == 0) {
        // The child's standard input and outputs all go to /dev/null. If exec fails, the child
        // exits with 127 without running parent cleanup.
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
}

// Kills and reaps the child, then sets `_pid` to -1, so calling it again (as the destructor does)
// does nothing.
void Background::stop() {
    if (_pid > 0) {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
    }
}

VelkRig::VelkRig() {
    // The supervisor starts with an empty instance list.
    svtest::writeFile(file("config.json"), "[]");
    const std::map<std::string, std::string> env = {
        {"VELK_SV_ROOT_PREFIX", dir()},           {"VELK_SV_PATH_TO_BINARY", VELK_BINARY},
        {"VELK_SV_PRELOAD_LIBRARY", "libc.so.6"}, {"VELK_SV_DEFAULT_PASSWORD", "velk-word"},
        {"LD_LIBRARY_PATH", VELK_SOFTNV_DIR},     {"VELK_ENGINE_DIR", VELK_SOFTNV_ENGINE_DIR},
        {"QARN_SOFT_NVML_DEVICES", "1"}};
    _supervisor = std::make_unique<SupervisorProcess>(
        std::vector<std::string>{"--dbus-address=" + _bus.address(), "--nvidia-balancing", "-a",
                                 "127.0.0.1:0", "-c", file("config.json"), "-l" + file("supervisor.log")},
        env, dir());
    std::smatch match;
    if (!svtest::waitUntil([&] {
            const std::string text = log();
            return std::regex_search(text, match,
                                     std::regex("Starting web server on address 127.0.0.1:([0-9]+)"));
        })) {
        throw std::runtime_error("the supervisor did not start: " + log());
    }
    _port = static_cast<unsigned short>(std::stoi(match[1]));
    // The form fields are data[user] and data[password], with the brackets percent-encoded. The
    // answer's 32-hex-digit `token=` value is later sent as a cookie with the calls that need it.
    const std::string answer =
        request(webtest::post("/", "data%5Buser%5D=admin&data%5Bpassword%5D=velk-word"));
    if (!std::regex_search(answer, match, std::regex("token=([0-9a-f]{32});"))) {
        throw std::runtime_error("no login: " + answer);
    }
    _token = match[1];
}

// Counts matches of the web-server line in the shared log, in order. When the n-th exists, it
// switches `_port` to that address, so every later request goes to that image. For example, n = 2
// after one hand-over picks the second line; with only one line it returns false and `_port` stays
// unchanged.
bool VelkRig::listenerOfImage(size_t n) {
    const std::string text = log();
    const std::regex line("Starting web server on address 127.0.0.1:([0-9]+)");
    size_t seen = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        if (++seen == n) {
            _port = static_cast<unsigned short>(std::stoi((*it)[1]));
            return true;
        }
    }
    return false;
}

std::string VelkRig::request(const std::string& bytes) {
    // Each request opens its own connection to the current `_port`.
    webtest::Connection connection(_port);
    connection.send(bytes);
    return connection.readAnswer();
}

std::string VelkRig::clip(const std::string& name, int seconds, const std::string& size,
                          const std::string& codec, int offset) {
    const std::string path = file(name);
    // `-output_ts_offset` shifts all stamps, `-shortest` with `-t` bounds the length, and the x265
    // parameters only matter when `codec` is libx265. ffmpeg's exit status is not checked.
    testkit::runProgram(dir(), {FFMPEG_PATH,
                                "-nostdin",
                                "-v",
                                "error",
                                "-y",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc2=size=" + size + ":rate=25",
                                "-f",
                                "lavfi",
                                "-i",
                                "sine=frequency=440:sample_rate=48000",
                                "-t",
                                std::to_string(seconds),
                                "-c:v",
                                codec,
                                "-preset",
                                "ultrafast",
                                "-x265-params",
                                "log-level=error",
                                "-g",
                                "25",
                                "-bf",
                                "0",
                                "-pix_fmt",
                                "yuv420p",
                                "-c:a",
                                "aac",
                                "-output_ts_offset",
                                std::to_string(offset),
                                "-shortest",
                                path});
    return path;
}

std::string VelkRig::save(const std::string& list) {
    // The list is wrapped as {"config": list}, percent-encoded into a form body and sent with the
    // login token.
    return webtest::bodyOf(request(webtest::post(
        "/", "mode=save&data=" + webtest::percentEncoded("{\"config\": " + list + "}"), "token=" + _token)));
}

std::string VelkRig::uncheckedVelk() {
    const std::string path = file("transcoder");
    // The symlink is made once; later calls find the file and reuse it.
    if (access(path.c_str(), F_OK) != 0 && symlink(VELK_BINARY, path.c_str()) != 0) {
        throw std::runtime_error("cannot link " + path);
    }
    return path;
}

Json::Value VelkRig::stats(const std::string& name) {
    // "/stat.json" is fetched without the token. Entries whose `velk_stats` is not an object are
    // skipped, and a null value comes back when none matches.
    const Json::Value document = webtest::parseJson(webtest::bodyOf(request(webtest::get("/stat.json"))));
    for (const Json::Value& entry : document["instances"]) {
        if (entry["velk_name_id"] == name && entry["velk_stats"].isObject()) {
            return entry["velk_stats"];
        }
    }
    return Json::Value();
}

Json::Value VelkRig::status(const std::string& name) {
    const Json::Value document =
        webtest::parseJson(webtest::bodyOf(request(webtest::get("/?mode=status", "token=" + _token))));
    for (const Json::Value& entry : document["response"]) {
        if (entry["velk_name_id"] == name) {
            return entry;
        }
    }
    return Json::Value();
}

std::string instance(const std::string& name, const std::string& velkConfig, const std::string& extra) {
    // The pieces are joined as they are, without escaping. `extra` gets its comma only when it is
    // not empty.
    return R"({"velk_name_id": ")" + name + R"(", "velk_config": )" + velkConfig +
           (extra.empty() ? "" : ", ") + extra + "}";
}

std::vector<int64_t> videoTimestamps(const std::string& path) {
    std::vector<int64_t> out;
    for (const std::string& line : probeLines({FFPROBE_PATH, "-v", "error", "-select_streams", "v:0",
                                               "-show_entries", "packet=dts,pts", "-of", "csv=p=0", path})) {
        const std::vector<std::string> fields = testkit::split(line, ',');
        // Takes the second CSV field unless it is "N/A" or missing, and falls back to the first.
        // For example, "1800,N/A" gives 1800, and lines where both are unusable are dropped.
        const std::string& value = fields.size() > 1 && fields[1] != "N/A" ? fields[1] : fields[0];
        if (value != "N/A" && !value.empty()) {
            out.push_back(std::stoll(value));
        }
    }
    return out;
}

std::vector<std::string> streamsOf(const std::string& path) {
    // A transport stream lists its streams under its program too: one line per stream index.
    std::map<int, std::string> streams;
    for (const std::string& line :
         probeLines({FFPROBE_PATH, "-v", "error", "-show_entries", "stream=index,codec_name,width,height",
                     "-of", "csv=p=0", path})) {
        const size_t comma = line.find(',');
        streams[std::stoi(line.substr(0, comma))] = line.substr(comma + 1);
    }
    std::vector<std::string> out;
    for (const auto& entry : streams) {
        out.push_back(entry.second);
    }
    return out;
}

}  // namespace velktest
