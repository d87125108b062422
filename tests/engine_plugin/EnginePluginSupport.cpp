/*
 * Helpers for the engine plug-in tests that drive external tools and read back what they produced.
 * ffmpeg makes input clips and measures PSNR, ffprobe reports stream properties and packet time
 * stamps, and the engine host runs with a chosen plug-in in the output directory. The host can run
 * under an optional wrapper command. Text helpers then normalize logs and parse the harness's CSV
 * and counter files. The helpers that take a file path run their tool with that file's directory
 * as the working directory.
 */
#include "EnginePluginSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "LogText.h"

namespace engine_plugin_test {

std::string normalizeLog(const std::string& text) {
    // Keeps the source file name and drops its line number, so "[Engine.cpp:42]" becomes
    // "[Engine.cpp]"; the log times are removed first, before the match.
    static const std::regex kLine("\\[([A-Za-z0-9_.]+\\.cpp):\\d+\\]");
    return std::regex_replace(testkit::withoutLogTimes(text), kLine, "[$1]");
}

std::string linesWith(const std::string& text, const std::string& marker) {
    std::string lines;
    for (const std::string& line : split(text, '\n')) {
        if (line.find(marker) != std::string::npos) {
            // Every kept line gets a line break, including one that was last in `text` without
            // one.
            lines += line + "\n";
        }
    }
    return lines;
}

std::vector<CsvPacket> readCsv(const std::string& path) {
    std::vector<CsvPacket> packets;
    const std::vector<std::string> lines = split(readFile(path), '\n');
    // Starts at 1 to skip the header row.
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> fields = split(lines[i], ',');
        // A line that does not split into exactly four fields is reported as a non-fatal failure
        // and skipped, so the remaining rows are still returned.
        if (fields.size() != 4) {
            ADD_FAILURE() << "bad CSV line: " << lines[i];
            continue;
        }
        CsvPacket packet;
        // "nopts" becomes INT64_MIN; any other non-numeric text makes std::stoll throw.
        packet.pts = fields[0] == "nopts" ? INT64_MIN : std::stoll(fields[0]);
        packet.dts = fields[1] == "nopts" ? INT64_MIN : std::stoll(fields[1]);
        packet.key = fields[2] == "1";
        packet.size = std::stoul(fields[3]);
        packets.push_back(packet);
    }
    return packets;
}

void makeClip(const std::string& path, const std::string& input, const std::string& encoder) {
    const std::string command = std::string(FFMPEG_PATH) + " -nostdin -v error -f lavfi -i " + input + " " +
                                encoder + " -y " + path + " 2>&1";
    // The shell's status must be 0; ASSERT_EQ here ends only this helper, so the caller has to
    // check for a fatal failure itself, and the command is shown on failure.
    ASSERT_EQ(0, std::system(command.c_str())) << command;
}

ProbedStream probe(const std::string& path) {
    const std::string dir = path.substr(0, path.rfind('/'));
    const RunResult result =
        run(dir, {FFPROBE_PATH, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                  "stream=codec_name,width,height,pix_fmt,field_order,nb_read_frames", "-of", "default=nw=1",
                  path});
    // A failed ffprobe is a non-fatal failure; the fields it did not print keep their defaults.
    EXPECT_EQ(0, result.status) << result.err;
    ProbedStream stream;
    for (const std::string& line : split(result.out, '\n')) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "codec_name") {
            stream.codec = value;
        } else if (key == "width") {
            stream.width = std::stoi(value);
        } else if (key == "height") {
            stream.height = std::stoi(value);
        } else if (key == "pix_fmt") {
            stream.pixelFormat = value;
        } else if (key == "field_order") {
            stream.fieldOrder = value;
        } else if (key == "nb_read_frames" && value != "N/A") {
            stream.frames = std::stoi(value);
        }
    }
    return stream;
}

std::vector<int64_t> probePts(const std::string& path) {
    const std::string dir = path.substr(0, path.rfind('/'));
    const RunResult result = run(dir, {FFPROBE_PATH, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "packet=pts", "-of", "csv=p=0", path});
    EXPECT_EQ(0, result.status) << result.err;
    std::vector<int64_t> pts;
    for (const std::string& line : split(result.out, '\n')) {
        // Packets without a time stamp print "N/A" and are left out, so the result can be shorter
        // than the packet count.
        if (!line.empty() && line != "N/A") {
            pts.push_back(std::stoll(line));
        }
    }
    return pts;
}

double psnr(const std::string& a, const std::string& b, const std::string& filterOfB, bool lowest) {
    const std::string dir = a.substr(0, a.rfind('/'));
    // `b` goes through `filterOfB`, or the pass-through "null" filter when it is empty, and is
    // then compared with `a`; stats_file=- sends the per-picture lines to standard output, which
    // is parsed below.
    const std::string graph =
        "[1:v]" + (filterOfB.empty() ? std::string("null") : filterOfB) + "[ref];[0:v][ref]psnr=stats_file=-";
    const RunResult result = run(
        dir, {FFMPEG_PATH, "-nostdin", "-v", "error", "-i", a, "-i", b, "-lavfi", graph, "-f", "null", "-"});
    if (result.status != 0) {
        // A failed run gives 0, the same value as output with no stats lines.
        return 0;
    }
    // One stats line per picture: "n:1 mse_avg:... psnr_avg:... psnr_y:...".
    double sum = 0;
    double minimum = 100.0;
    int count = 0;
    static const std::regex kPsnrY("psnr_y:([0-9.]+|inf)");
    for (const std::string& line : split(result.out, '\n')) {
        std::smatch match;
        if (std::regex_search(line, match, kPsnrY)) {
            // An infinite PSNR (identical pictures) counts as 100; for pictures at 40 and inf the
            // average is 70 and the lowest is 40.
            const double value = match[1] == "inf" ? 100.0 : std::stod(match[1]);
            sum += value;
            minimum = std::min(minimum, value);
            ++count;
        }
    }
    if (count == 0) {
        return 0;
    }
    // `minimum` starts at 100, so it can never report more than the value used for identical
    // pictures.
    return lowest ? minimum : sum / count;
}

RunResult runEngine(const std::string& outDir, const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& environment, const std::string& plugin) {
    // A checker to run the host under, when asked (for example "valgrind -q --error-exitcode=99").
    std::vector<std::string> all;
    // Each non-empty word of the variable goes before the host command, so repeated spaces between
    // words are harmless.
    if (const char* wrapper = std::getenv("QARN_TEST_ENGINE_WRAPPER")) {
        for (const std::string& word : split(wrapper, ' ')) {
            if (!word.empty()) {
                all.push_back(word);
            }
        }
    }
    const std::vector<std::string> host = {ENGINE_HOST_PATH, "--plugin", plugin, "--out-dir", outDir};
    all.insert(all.end(), host.begin(), host.end());
    all.insert(all.end(), arguments.begin(), arguments.end());
    // The host runs with `outDir` as its working directory.
    return run(outDir, all, environment);
}

std::map<std::string, int64_t> readCounters(const std::string& path) {
    std::map<std::string, int64_t> counters;
    for (const std::string& line : split(readFile(path), '\n')) {
        const std::vector<std::string> fields = split(line, ' ');
        // Only "name value" lines are read; a repeated name keeps its last value.
        if (fields.size() == 2) {
            counters[fields[0]] = std::stoll(fields[1]);
        }
    }
    return counters;
}

}  // namespace engine_plugin_test
