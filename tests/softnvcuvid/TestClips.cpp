#include "TestClips.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

TestClips::TestClips() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qarn-softnvcuvid-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
        _dir = buf.data();
}

TestClips::~TestClips() {
    if (!_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
    }
}

bool TestClips::ffmpeg(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {QARN_FFMPEG_PROGRAM, "-nostdin", "-hide_banner",
                                    "-loglevel",         "error",    "-y"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string TestClips::make(const std::string& name, const std::string& size, int frames,
                            const std::vector<std::string>& encoder, const std::string& format) const {
    std::string path = _dir + "/" + name;
    std::vector<std::string> args = {
        "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-frames:v", std::to_string(frames)};
    args.insert(args.end(), encoder.begin(), encoder.end());
    args.insert(args.end(), {"-f", format, path});
    return ffmpeg(args) ? path : std::string();
}

std::vector<uint8_t> TestClips::reference(const std::string& clip, const std::string& pixFmt) const {
    std::string out = clip + "." + pixFmt + ".raw";
    if (!ffmpeg({"-i", clip, "-f", "rawvideo", "-pix_fmt", pixFmt, out}))
        return {};
    std::ifstream in(out, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<ClipPacket> readPackets(const std::string& path) {
    std::vector<ClipPacket> packets;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return packets;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVPacket* pkt = av_packet_alloc();
        while (stream >= 0 && av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == stream)
                packets.push_back(
                    ClipPacket{std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), pkt->pts});
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    return packets;
}
