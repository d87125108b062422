// Test clips made with the ffmpeg program in a private temporary folder, and their reference
// pictures decoded by ffmpeg into raw files.
#ifndef QARN_TEST_CLIPS_H
#define QARN_TEST_CLIPS_H

#include <cstdint>
#include <string>
#include <vector>

#include "TempDir.h"

class TestClips {
public:
    TestClips();

    const std::string& dir() const { return _dir.path(); }
    // Runs ffmpeg with `args` (after the common quiet options); true on exit status 0.
    bool ffmpeg(const std::vector<std::string>& args) const;
    // Makes `name` in the folder from a test pattern: `size` like "176x144", `frames` pictures,
    // encoder arguments, output format. Returns the path, empty on failure.
    std::string make(const std::string& name, const std::string& size, int frames,
                     const std::vector<std::string>& encoder, const std::string& format) const;
    // Decodes `clip` with ffmpeg into raw pictures of `pixFmt`; empty on failure.
    std::vector<uint8_t> reference(const std::string& clip, const std::string& pixFmt) const;

private:
    testkit::TempDir _dir;
};

// One packet of a demuxed clip.
struct ClipPacket {
    std::vector<uint8_t> data;
    int64_t pts;
};

// Demuxes the first video stream of `path` (Annex B for MPEG-TS); time stamps in the stream's time base.
std::vector<ClipPacket> readPackets(const std::string& path);

#endif
