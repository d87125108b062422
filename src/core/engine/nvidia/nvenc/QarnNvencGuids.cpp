/*
 * Maps the engine's codec enum to NVENC codec GUIDs and compares GUIDs byte for byte.
 */
#include "QarnNvencGuids.h"

#include <cstring>
#include <stdexcept>

namespace QARN_NVCSDK_ENGINE_NAMESPACE {

// Compares all sizeof(GUID) bytes at once, not field by field.
bool qarnIsSameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

GUID qarnVideoCodecToNVGUID(QarnVideoCodec codec) {
    switch (codec) {
        case QarnVideoCodec_H264:
            return NV_ENC_CODEC_H264_GUID;
        case QarnVideoCodec_HEVC:
            return NV_ENC_CODEC_HEVC_GUID;
#if QARN_NVENC_HAVE_AV1
        case QarnVideoCodec_AV1:
            return NV_ENC_CODEC_AV1_GUID;
#endif
        // Any other codec, including AV1 when the interface lacks it, throws instead of returning
        // a GUID.
        default:
            throw std::runtime_error(
                "Cannot get encode Codec GUID supported by the NvEncodeAPI interface from QarnVideoCodec "
                "type");
    }
}

}  // namespace QARN_NVCSDK_ENGINE_NAMESPACE
