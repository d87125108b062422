// What the transcoder tests run against: a private bus, the real supervisor (one soft GPU, balancing
// on) whose instances run `velk` on the soft platform, the web API over loopback, clips made with ffmpeg, UDP
// receivers and background senders. Everything lives in one temporary folder.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PrivateBus.h"
#include "SupervisorProcess.h"
#include "SupervisorTestKit.h"

namespace velktest {

// Receives datagrams on a loopback port and appends them to a file.
class UdpCapture {
public:
    explicit UdpCapture(std::string path);
    ~UdpCapture();
    unsigned short port() const { return _port; }
    const std::string& path() const { return _path; }
    size_t bytes() const { return _bytes; }

private:
    std::string _path;
    int _fd = -1;
    unsigned short _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<size_t> _bytes{0};
    std::thread _thread;
};

// A program running beside the test until it is stopped or the object goes.
class Background {
public:
    explicit Background(const std::vector<std::string>& arguments);
    ~Background() { stop(); }
    void stop();

private:
    pid_t _pid = -1;
};

// A loopback UDP port that was free a moment ago.
unsigned short freeUdpPort();
// Whether some socket of this machine is bound to the UDP port (an input listening on it).
bool udpPortBound(unsigned short port);

// Sends a file's bytes to a UDP port over and over, `loops` times, each pass spread over `seconds`,
// in datagrams of seven transport packets: a looping playout whose stamps start over at every pass.
class UdpLoopSender {
public:
    UdpLoopSender(const std::string& path, unsigned short port, int loops, double seconds);
    ~UdpLoopSender();
    bool done() const { return _done; }

private:
    std::atomic<bool> _stop{false};
    std::atomic<bool> _done{false};
    std::thread _thread;
};

// A TCP receiver on loopback that accepts one connection and never reads from it, with a small
// receive buffer, so that the peer's writes soon block.
class SilentTcpReceiver {
public:
    SilentTcpReceiver();
    ~SilentTcpReceiver();
    unsigned short port() const { return _port; }
    bool connected() const { return _connection.load() >= 0; }

private:
    int _listener = -1;
    std::atomic<int> _connection{-1};
    unsigned short _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

class VelkRig {
public:
    VelkRig();
    const std::string& dir() const { return _root.path(); }
    const std::string& busAddress() const { return _bus.address(); }
    std::string file(const std::string& name) const { return _root.file(name); }
    std::string log() const { return svtest::readFile(file("supervisor.log")); }

    // A clip of `seconds` at 25 fps, H.264 (or `codec`; a key picture every second, no B-frames) with AAC
    // audio, its stamps `offset` seconds later than ffmpeg starts them (so that clips laid end to end play
    // on). The container follows the name.
    std::string clip(const std::string& name, int seconds, const std::string& size,
                     const std::string& codec = "libx264", int offset = 0);

    // Saves the instance list over the API; the answer's body.
    std::string save(const std::string& list);
    // `velk` under another file name: the supervisor does not read the documents of its instances,
    // so they reach the transcoder as they are, however bad.
    std::string uncheckedVelk();
    // The instance's statistics from "/stat.json" (null until it answers).
    Json::Value stats(const std::string& name);
    // The instance's entry of the mode "status".
    Json::Value status(const std::string& name);
    pid_t pid(const std::string& name) { return static_cast<pid_t>(status(name)["pid"].asInt()); }

    pid_t supervisorPid() const { return _supervisor->pid(); }
    // After a hand-over of the supervisor: the API of the `n`-th program image
    // (its address names port 0); false when it does not listen (yet).
    bool listenerOfImage(size_t n);

private:
    std::string request(const std::string& bytes);

    svtest::TempDir _root;
    PrivateBus _bus;
    std::unique_ptr<SupervisorProcess> _supervisor;
    unsigned short _port = 0;
    std::string _token;
};

// One instance object: `velk_config` is the transcoder's document, `extra` more instance keys.
std::string instance(const std::string& name, const std::string& velkConfig, const std::string& extra = "");

// ffprobe's packets of the first video stream: their dts (or pts) in order.
std::vector<int64_t> videoTimestamps(const std::string& path);
// ffprobe's "codec_name,width,height" per stream, e.g. {"h264,256,144", "aac,,"}.
std::vector<std::string> streamsOf(const std::string& path);

}  // namespace velktest
