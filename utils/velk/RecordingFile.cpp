/*
 * Helpers a file output uses when it opens onto an existing recording. They map the URL to a path
 * and check for a non-empty file. For MPEG-TS they trim the file to whole packets and read the
 * last video stamp from its tail, so new stamps can follow it. For other formats they pick a
 * sibling name stamped with the start time, and for HLS they delete segments below the playlist's
 * media sequence.
 */
#include "RecordingFile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace {
// The fixed size of an MPEG-TS packet; the trim and the tail's start are kept to multiples of it.
constexpr off_t kTransportPacket = 188;
// How much of a file's end is read for its last stamp: many PMTs' and pictures' worth at any usual rate.
constexpr off_t kTail = 4 << 20;
}  // namespace

std::string recordingPath(const std::string& url) {
    if (url.rfind("file:", 0) == 0) {
        return url.substr(5);
    }
    // A bare path counts as a file; any other scheme gives the empty path, which recordingExists
    // rejects.
    return url.find("://") == std::string::npos ? url : "";
}

bool recordingExists(const std::string& path) {
    struct stat status;
    return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

bool trimToWholePackets(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    // Drops the partial remainder: a 1000-byte file keeps 5 packets, 940 bytes, and is truncated.
    const off_t whole = status.st_size - status.st_size % kTransportPacket;
    return whole == status.st_size || truncate(path.c_str(), whole) == 0;
}

int64_t lastVideoStamp(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || status.st_size <= 0) {
        return INT64_MIN;
    }
    // Starts reading kTail from the end, rounded down to a packet boundary so that the demuxer
    // begins aligned; smaller files are read whole.
    const off_t skip =
        status.st_size > kTail ? (status.st_size - kTail) / kTransportPacket * kTransportPacket : 0;
    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "skip_initial_bytes", skip, 0);
    AVFormatContext* context = nullptr;
    const AVInputFormat* format = av_find_input_format("mpegts");
    const int opened = avformat_open_input(&context, path.c_str(), format, &options);
    av_dict_free(&options);
    if (opened < 0) {
        return INT64_MIN;
    }
    int64_t last = INT64_MIN;
    if (avformat_find_stream_info(context, nullptr) >= 0) {
        const int video = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVPacket* packet = av_packet_alloc();
        while (video >= 0 && packet != nullptr && av_read_frame(context, packet) >= 0) {
            const int64_t stamp = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
            if (packet->stream_index == video && stamp != AV_NOPTS_VALUE) {
                const AVRational timeBase = context->streams[video]->time_base;
                // Overwritten on each video packet, so the value left is the last one read,
                // rescaled to 1/90000.
                last = av_rescale_q(stamp, timeBase, AVRational{1, 90000});
            }
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&context);
    return last;
}

std::string recordingNameFor(const std::string& path, std::time_t start) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot marks an extension only after the last slash and not as the name's first character, so
    // "dir/.hidden" and "a.b/c" get none.
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = hasExtension ? path.substr(0, dot) : path;
    const std::string extension = hasExtension ? path.substr(dot) : "";
    std::tm local{};
    localtime_r(&start, &local);
    char when[32];
    std::strftime(when, sizeof(when), "-%Y%m%d-%H%M%S", &local);
    std::string name = stem + when + extension;
    // Counts up from 2 while any entry, even an empty file or a folder, holds the name.
    for (int n = 2; recordingExists(name) || access(name.c_str(), F_OK) == 0; ++n) {
        name = stem + when + "-" + std::to_string(n) + extension;
    }
    return name;
}

int removeStaleSegments(const std::string& playlist) {
    std::ifstream in(playlist);
    std::stringstream text;
    text << in.rdbuf();
    const std::string tag = "#EXT-X-MEDIA-SEQUENCE:";
    const size_t at = text.str().find(tag);
    if (!in || at == std::string::npos) {
        return 0;
    }
    // The number after the tag; segments numbered below it are no longer listed.
    const long long sequence = std::atoll(text.str().c_str() + at + tag.size());
    const size_t slash = playlist.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : playlist.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? playlist : playlist.substr(slash + 1);
    // A playlist name without a dot keeps the whole name as the prefix.
    const std::string prefix = name.substr(0, name.rfind('.')) + "-";
    DIR* folder = opendir(dir.c_str());
    if (folder == nullptr) {
        return 0;
    }
    int removed = 0;
    for (dirent* entry = readdir(folder); entry != nullptr; entry = readdir(folder)) {
        const std::string file = entry->d_name;
        if (file.size() <= prefix.size() + 3 || file.compare(0, prefix.size(), prefix) != 0 ||
            file.compare(file.size() - 3, 3, ".ts") != 0) {
            continue;
        }
        const std::string number = file.substr(prefix.size(), file.size() - prefix.size() - 3);
        // Only plain digit strings shorter than 18 characters are taken, so atoll cannot overflow
        // and names such as "tv1-a.ts" are skipped.
        bool digits = !number.empty() && number.size() < 18;
        for (char c : number) {
            digits = digits && std::isdigit(static_cast<unsigned char>(c));
        }
        if (digits && std::atoll(number.c_str()) < sequence && unlink((dir + "/" + file).c_str()) == 0) {
            ++removed;
        }
    }
    closedir(folder);
    return removed;
}
