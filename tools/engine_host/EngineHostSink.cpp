/*
 * Stores each engine output as two files in one folder: the raw packet bytes and a CSV log with
 * one line per packet. openOutput creates the files, keeps their descriptors in `_files` by output
 * name and routes that name to write. write appends the payload and then the CSV line, and on
 * failure logs and marks the sink unhealthy. The destructor closes every descriptor, and
 * packetCount reads the per-name counter.
 */
#include "EngineHostSink.h"

#include <fcntl.h>
#include <qarn/QarnLogger.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "EngineHostOptions.h"

namespace {

// write may write fewer bytes than asked, so the loop moves on by what was written until `size`
// reaches 0. A call cut short by a signal (EINTR) is retried, and any other error returns false
// with errno left set for the caller's message.
bool writeAll(int fd, const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

void formatTimestamp(char* buffer, size_t size, int64_t value) {
    // INT64_MIN is the packets' "no time stamp" value, so it prints as the word "nopts" rather
    // than a huge negative number.
    if (value == INT64_MIN) {
        std::snprintf(buffer, size, "nopts");
    } else {
        std::snprintf(buffer, size, "%" PRId64, value);
    }
}

}  // namespace

EngineHostSink::EngineHostSink(std::string outputDir)
    : EngineOutputSink("engine_host"), _outputDir(std::move(outputDir)) {}

EngineHostSink::~EngineHostSink() {
    for (auto& entry : _files) {
        ::close(entry.second.data);
        ::close(entry.second.csv);
    }
}

bool EngineHostSink::openOutput(const VelkProcessorOutput& output, std::string& error) {
    // A second output with a name already open keeps the first one's files and route.
    if (_files.count(output.outputName) != 0) {
        return true;
    }
    const std::string base = _outputDir + "/" + output.outputName;
    const std::string dataPath = base + "." + engineHostOutputExtension(output.stream.video.videoCodec);
    const std::string csvPath = base + ".csv";
    Files files;
    files.data = ::open(dataPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    files.csv = ::open(csvPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (files.data < 0 || files.csv < 0) {
        error = "cannot create the files of output " + output.outputName + " in " + _outputDir + ": " +
                std::strerror(errno);
        ::close(files.data);
        ::close(files.csv);
        return false;
    }
    // sizeof counts the terminating NUL, hence the - 1.
    static const char kHeader[] = "pts,dts,key,size\n";
    if (!writeAll(files.csv, kHeader, sizeof(kHeader) - 1)) {
        error = "cannot write " + csvPath + ": " + std::strerror(errno);
        ::close(files.data);
        ::close(files.csv);
        return false;
    }
    // std::map references stay valid as other names are inserted, so the lambda can capture `kept`
    // by reference for the sink's lifetime.
    Files& kept = _files[output.outputName];
    kept = files;
    route(output.outputName, [this, &kept](const QarnMediaPacket& packet, const VelkProcessorOutput& routed) {
        write(kept, packet, routed);
    });
    return true;
}

void EngineHostSink::write(Files& files, const QarnMediaPacket& packet, const VelkProcessorOutput& output) {
    // A negative dataSize is treated as an empty payload, so neither writeAll nor the CSV size
    // column sees a negative length.
    const size_t size = packet.dataSize() > 0 ? static_cast<size_t>(packet.dataSize()) : 0;
    char pts[32];
    char dts[32];
    formatTimestamp(pts, sizeof(pts), packet.pts());
    formatTimestamp(dts, sizeof(dts), packet.dts());
    char line[128];
    // A line such as "nopts,1200,1,5321" fits easily in 128 bytes, since each field is at most 20
    // digits.
    const int length =
        std::snprintf(line, sizeof(line), "%s,%s,%d,%zu\n", pts, dts, packet.isKeyFrame() ? 1 : 0, size);
    // The CSV line is written only after the whole payload is written, so every logged line
    // describes bytes that reached the data file.
    const bool written = writeAll(files.data, packet.dataPointer(), size) &&
                         writeAll(files.csv, line, static_cast<size_t>(length));
    if (!written) {
        QARN_ERR("engine_host: cannot write output \"%s\": %s", output.outputName.c_str(),
                 std::strerror(errno));
        setUnhealthy();
    }
    // The counter advances even when writing failed, so it counts packets received rather than
    // packets stored.
    ++files.packets;
}

uint64_t EngineHostSink::packetCount(const std::string& outputName) const {
    const auto found = _files.find(outputName);
    // A name never opened counts 0.
    return found == _files.end() ? 0 : found->second.packets;
}
