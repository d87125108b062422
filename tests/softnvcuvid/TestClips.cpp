/*
 * Builds test clips by running ffmpeg inside one temporary folder, then reads them back, either as
 * packets demuxed with libavformat or as raw reference pictures. make assembles the command from a
 * lavfi test pattern, the caller's encoder arguments and a format, and reports failure as an empty
 * path.
 */
#include "TestClips.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "FfmpegTools.h"

// dir(), make and ffmpeg all work through the folder that _dir makes from this prefix.
TestClips::TestClips() : _dir("qarn-softnvcuvid-") {}

bool TestClips::ffmpeg(const std::vector<std::string>& args) const {
    return testkit::ffmpeg(_dir.path(), args).status == 0;
}

std::string TestClips::make(const std::string& name, const std::string& size, int frames,
                            const std::vector<std::string>& encoder, const std::string& format) const {
    std::string path = _dir.file(name);
    // For example, size "176x144" and 10 frames give "-f lavfi -i testsrc2=size=176x144:rate=25
    // -frames:v 10", then the encoder arguments, then "-f format path".
    std::vector<std::string> args = {
        "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-frames:v", std::to_string(frames)};
    args.insert(args.end(), encoder.begin(), encoder.end());
    args.insert(args.end(), {"-f", format, path});
    return ffmpeg(args) ? path : std::string();
}

std::vector<uint8_t> TestClips::reference(const std::string& clip, const std::string& pixFmt) const {
    return testkit::decodeRaw(clip, pixFmt);
}

std::vector<ClipPacket> readPackets(const std::string& path) {
    std::vector<ClipPacket> packets;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return packets;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        // A negative stream index, meaning there is no video stream, stops the loop before any
        // read, so the result is empty.
        int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVPacket* pkt = av_packet_alloc();
        while (stream >= 0 && av_read_frame(fmt, pkt) >= 0) {
            // Bytes are copied before av_packet_unref releases the packet's buffer.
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
