// The transcoder's configuration document (the instance's "velk_config"), read into plain records.
// readVelkConfig checks everything the transcoder needs before any work starts: a document it
// cannot use gives one message naming the member and what is wrong.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "VelkProcessorOutput.h"

class VelkInputConfig {
public:
    std::string url;
    bool loop = false;      // a file starts again at its end
    bool realtime = false;  // read at the stream's own rate
    int timeoutMs = 3000;   // no data for this long: the input has failed
    int program = -1;       // MPEG-TS program number to take; -1: the best video of any program
    bool isFile() const;    // a local path or file: URL, which ends instead of reconnecting
};

class VelkOutputConfig {
public:
    std::string id;
    std::string codec;           // "h264", "hevc", "av1"
    VelkProcessorOutput engine;  // what the engine is handed for this output
};

// What a processor's outputs carry when no source delivers.
class VelkSlateConfig {
public:
    enum Kind { None, Color, Image };
    Kind kind = None;
    uint8_t red = 0, green = 0, blue = 0;  // Color
    std::string image;                     // Image: a PNG or JPEG file, fitted to the output
};

class VelkProcessorConfig {
public:
    size_t input = 0;
    std::vector<size_t> backupInputs;  // in order of preference, after "input"
    int switchAfterMs = 1000;          // no picture from the source on air for this long: the next one
    int returnAfterMs = 10000;         // the preferred source steady for this long takes over again
    VelkSlateConfig slate;
    std::string deinterlace;
    std::vector<VelkOutputConfig> outputs;
    Json::Value document;  // the processor's own member, to tell what a reload changed

    // "input" first, then the backups.
    std::vector<size_t> sources() const;
    // Whether another source or the slate can take over: the audio is then encoded, not copied.
    bool switches() const { return !backupInputs.empty() || slate.kind != VelkSlateConfig::None; }
};

// A muxer's audio when it is encoded rather than copied.
class VelkAudioEncoding {
public:
    std::string codec = "aac";
    int bitrate = 128000;
    int sampleRate = 48000;
    int channels = 2;
    bool operator==(const VelkAudioEncoding& other) const {
        return codec == other.codec && bitrate == other.bitrate && sampleRate == other.sampleRate &&
               channels == other.channels;
    }
};

class VelkMuxerConfig {
public:
    std::string url;
    std::string comment;
    std::string format;  // libavformat muxer name, guessed from the URL when absent
    std::vector<std::string> outputs;
    bool audio = false;
    // "audio" as an object asks for encoding; a muxer fed by a processor that switches encodes too.
    bool encodeAudio = false;
    VelkAudioEncoding audioEncoding;
    std::map<std::string, std::string> options;  // muxer options ("hls_time", ...)
};

class VelkConfig {
public:
    std::vector<VelkInputConfig> inputs;
    std::vector<VelkProcessorConfig> processors;
    std::vector<VelkMuxerConfig> muxers;
    Json::Value document;

    // The processor that has an output of this id; null when none has.
    const VelkProcessorConfig* processorOf(const std::string& outputId) const;
    // Whether `other` differs only inside the processors' encoder settings, so that the inputs, the
    // muxers and every output's id, codec and size stay: then only the changed engines are made anew.
    bool sameShape(const VelkConfig& other) const;
};

// Where a document fails: the member's path ("\"inputs\"[0].\"url\"", empty for the document
// itself) and what is wrong with it ("missing").
struct VelkConfigProblem {
    std::string path;
    std::string what;
};

// Reads `text`. False with `error` set to one line ("\"inputs\"[0].\"url\": missing") on failure,
// and `problem`, when given, to its two parts. `av1` tells whether the engine in use encodes AV1.
bool readVelkConfig(const std::string& text, bool av1, VelkConfig& config, std::string& error,
                    VelkConfigProblem* problem = nullptr);

// The muxer named by "format", or the one the URL implies: mpegts for udp and srt, flv for rtmp,
// hls for .m3u8, else what libavformat guesses from the name. Empty when none.
std::string velkMuxerFormat(const VelkMuxerConfig& muxer);
