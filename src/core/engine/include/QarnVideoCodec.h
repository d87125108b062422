// Video codec numbers as the transcoder uses them in QarnMediaStream::Video::videoCodec.
#pragma once

#include <cstdint>

enum QarnVideoCodec : int32_t {
    QarnVideoCodec_MPEG1 = 0,
    QarnVideoCodec_MPEG2 = 1,
    QarnVideoCodec_MPEG4 = 2,
    QarnVideoCodec_H264 = 3,
    QarnVideoCodec_HEVC = 4,
    QarnVideoCodec_Other = 5,  // known to the transcoder, not decodable by the engine
    QarnVideoCodec_VC1 = 6,
    QarnVideoCodec_JPEG = 7,
    QarnVideoCodec_VP8 = 8,
    QarnVideoCodec_VP9 = 9,
    QarnVideoCodec_AV1 = 10,
};
