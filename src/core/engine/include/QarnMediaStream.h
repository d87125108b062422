// Description of one elementary stream: what the transcoder found in an input, or what it wants an
// output of the engine to be. Member order and initial values are part of the host/plug-in interface.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "QarnMediaDescriptorsContainer.h"
#include "QarnRational.h"

class QarnMediaStream {
public:
    class Video {
    public:
        int32_t videoCodec = -1;  // a QarnVideoCodec
        int32_t pixelFormat = -1;
        int32_t width = 0;
        int32_t height = 0;
        int32_t progressive = -1;  // output: 0 asks for field encoding, anything else for frames
        QarnRational frameRate;
        int32_t maxBFrames = -1;
        int32_t gopLength = -1;
        uint8_t suppressParameterSets = 0;  // output: no in-band SPS/PPS
        QarnRational sampleAspectRatio;
        QarnRational displayAspectRatio;
    };

    class Audio {
    public:
        int32_t sampleFormat = -1;
        int32_t sampleRate = 0;
        int32_t channels = 0;
        int32_t channelLayout = -1;
    };

    class Subtitle {
    public:
        int32_t subtitleCodec = -1;
    };

    class RateControl {
    public:
        int64_t bufferSize = -1;
        int64_t initialDelay = 0;
    };

    int32_t mediaType = -1;  // 0 video, 1 audio, 3 subtitle
    int32_t index = 0;
    int32_t bitRate = 0;
    int32_t averageBitRate = -1;
    int32_t maxBitRate = -1;
    int32_t flags = 0;
    QarnRational timeBase;  // unit of every packet time stamp of this stream
    std::string language;
    QarnMediaDescriptorsContainer descriptors;
    Video video;
    Audio audio;
    Subtitle subtitle;
    RateControl rateControl;
    std::map<std::string, std::string> options;  // encoder options of an output
    std::map<std::string, int> intOptions;       // integer encoder options of an output
};
