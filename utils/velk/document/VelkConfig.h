// The transcoder's configuration document (the instance's "velk_config"), read into plain records.
// readVelkConfig checks everything the transcoder needs before any work starts: a document it
// cannot use gives one message naming the member and what is wrong.
#pragma once

#include <json/json.h>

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
    bool isFile() const;    // a local path or file: URL, which ends instead of reconnecting
};

class VelkOutputConfig {
public:
    std::string id;
    std::string codec;           // "h264", "hevc", "av1"
    VelkProcessorOutput engine;  // what the engine is handed for this output
};

class VelkProcessorConfig {
public:
    size_t input = 0;
    std::string deinterlace;
    std::vector<VelkOutputConfig> outputs;
    Json::Value document;  // the processor's own member, to tell what a reload changed
};

class VelkMuxerConfig {
public:
    std::string url;
    std::string comment;
    std::string format;  // libavformat muxer name, guessed from the URL when absent
    std::vector<std::string> outputs;
    bool audio = false;
    std::map<std::string, std::string> options;  // muxer options ("hls_time", ...)
};

class VelkConfig {
public:
    std::vector<VelkInputConfig> inputs;
    std::vector<VelkProcessorConfig> processors;
    std::vector<VelkMuxerConfig> muxers;
    Json::Value document;

    // Whether `other` differs only inside the processors' encoder settings, so that the inputs, the
    // muxers and every output's id, codec and size stay: then only the changed engines are made anew.
    bool sameShape(const VelkConfig& other) const;
};

// Reads `text`. False with `error` set to one line ("\"inputs\"[0].\"url\": missing") on failure.
// `av1` tells whether the engine in use encodes AV1.
bool readVelkConfig(const std::string& text, bool av1, VelkConfig& config, std::string& error);

// The muxer named by "format", or the one the URL implies: mpegts for udp and srt, flv for rtmp,
// hls for .m3u8, else what libavformat guesses from the name. Empty when none.
std::string velkMuxerFormat(const VelkMuxerConfig& muxer);
