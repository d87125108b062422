// Builds the sequence description that the parser hands to the sequence callback, from the state of
// the libavcodec decoder after it has seen a picture and from the few header fields libavcodec does not
// expose (whether an H.264 or MPEG-2 sequence may hold interlaced pictures).
#ifndef QARN_SOFT_SEQUENCE_INFO_H
#define QARN_SOFT_SEQUENCE_INFO_H

#include <nvcuvid.h>

#include <cstddef>
#include <cstdint>

struct AVCodecContext;

class SoftSequenceInfo {
public:
    // False when the decoder has not seen a sequence header yet.
    static bool build(cudaVideoCodec codec, const AVCodecContext* avctx, bool progressive,
                      CUVIDEOFORMATEX* out);

    // Scans an access unit for a sequence header and reads its progressive flag; -1 when none.
    static int progressiveFlag(cudaVideoCodec codec, const uint8_t* data, size_t size);
};

#endif
