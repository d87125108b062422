// Decoder capabilities of the soft device, from settings (see the soft platform README).
#ifndef QARN_SOFT_NVDEC_CAPS_H
#define QARN_SOFT_NVDEC_CAPS_H

#include <cuviddec.h>

class SoftNvdecCaps {
public:
    // Fills everything after the three query fields, as cuvidGetDecoderCaps does.
    static void query(CUVIDDECODECAPS* caps);
    // The libavcodec decoder id for an NVDEC codec, or 0 when there is none.
    static int avCodecId(cudaVideoCodec codec);
    static const char* settingName(cudaVideoCodec codec);
};

#endif
