/*
 * Wraps the ffmpeg and ffprobe programs for the tests. Each call prepends the fixed quiet and
 * overwrite options, then runs the program through runProgram. Each call uses the folder of the
 * media file as the working folder, so the stdout.txt and stderr.txt captures land next to it.
 */
#include "FfmpegTools.h"

namespace testkit {

namespace {

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // A path without a slash is taken to be in the current folder: "clip.mp4" gives ".",
    // "/t/a/clip.mp4" gives "/t/a".
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

RunResult ffmpeg(const std::string& dir, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {QARN_TESTKIT_FFMPEG, "-nostdin", "-v", "error", "-y"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runProgram(dir, all);
}

std::vector<std::pair<std::string, std::string>> probeEntries(const std::string& path,
                                                              const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {QARN_TESTKIT_FFPROBE, "-v", "error", "-select_streams", "v:0"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // The output format and the input path are appended after the caller's arguments, so a caller
    // cannot place options after the input.
    all.insert(all.end(), {"-of", "default=nw=1", path});
    const RunResult result = runProgram(folderOf(path), all);
    std::vector<std::pair<std::string, std::string>> entries;
    if (result.status != 0) {
        return entries;
    }
    // Only lines containing '=' become entries; the key is cut at the first '=', so values may
    // themselves contain '='.
    for (const std::string& line : split(result.out, '\n')) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            entries.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    return entries;
}

std::vector<uint8_t> decodeRaw(const std::string& path, const std::string& pixelFormat) {
    // The output name derives from the input, e.g. "/t/clip.mp4" with "gray" becomes
    // "/t/clip.mp4.gray.raw"; "-y" lets a repeated decode overwrite it.
    const std::string raw = path + "." + pixelFormat + ".raw";
    if (ffmpeg(folderOf(path), {"-i", path, "-f", "rawvideo", "-pix_fmt", pixelFormat, raw}).status != 0) {
        return {};
    }
    const std::string bytes = readFile(raw);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace testkit
