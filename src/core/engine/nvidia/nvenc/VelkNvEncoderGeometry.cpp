// Buffer geometry of the encoder's input formats (VelkNvEncoder's static helpers).
#include "QarnNvencStatus.h"
#include "VelkNvEncoder.h"

namespace QARN_NVCSDK_ENGINE_NAMESPACE {

namespace {

// Marked noreturn so that each switch can end in its default case without returning a value. It
// reports the format as an invalid parameter.
[[noreturn]] void invalidFormat(const std::string& processorId, const char* file, int line) {
    qarnNvencFatal(processorId, "Invalid Buffer format", NV_ENC_ERR_INVALID_PARAM, file, line);
}

// __FILE__ and __LINE__ expand where the macro is used, so the report names the failing switch
// rather than this helper.
#define QARN_INVALID_BUFFER_FORMAT(processorId) invalidFormat((processorId), __FILE__, __LINE__)

}  // namespace

// Bytes in one luma row: one per sample for the 8-bit planar formats, two for the 10-bit formats,
// and four for the packed formats. For example, width 1920 in ARGB gives 7680.
uint32_t VelkNvEncoder::GetWidthInBytes(const std::string& _processorId, NV_ENC_BUFFER_FORMAT bufferFormat,
                                        uint32_t width) {
    switch (bufferFormat) {
        case NV_ENC_BUFFER_FORMAT_NV12:
        case NV_ENC_BUFFER_FORMAT_YV12:
        case NV_ENC_BUFFER_FORMAT_IYUV:
        case NV_ENC_BUFFER_FORMAT_YUV444:
            return width;
        case NV_ENC_BUFFER_FORMAT_YUV420_10BIT:
        case NV_ENC_BUFFER_FORMAT_YUV444_10BIT:
            return width * 2;
        case NV_ENC_BUFFER_FORMAT_ARGB:
        case NV_ENC_BUFFER_FORMAT_ARGB10:
        case NV_ENC_BUFFER_FORMAT_AYUV:
        case NV_ENC_BUFFER_FORMAT_ABGR:
        case NV_ENC_BUFFER_FORMAT_ABGR10:
            return width * 4;
        default:
            QARN_INVALID_BUFFER_FORMAT(_processorId);
    }
}

// Chroma planes stored after the luma: one for the semi-planar 4:2:0 formats, two for YV12, IYUV
// and 4:4:4, and none for packed formats. AllocateInputBuffers multiplies this by the chroma
// height.
uint32_t VelkNvEncoder::GetNumChromaPlanes(const std::string& _processorId,
                                           NV_ENC_BUFFER_FORMAT bufferFormat) {
    switch (bufferFormat) {
        case NV_ENC_BUFFER_FORMAT_NV12:
        case NV_ENC_BUFFER_FORMAT_YUV420_10BIT:
            return 1;
        case NV_ENC_BUFFER_FORMAT_YV12:
        case NV_ENC_BUFFER_FORMAT_IYUV:
        case NV_ENC_BUFFER_FORMAT_YUV444:
        case NV_ENC_BUFFER_FORMAT_YUV444_10BIT:
            return 2;
        case NV_ENC_BUFFER_FORMAT_ARGB:
        case NV_ENC_BUFFER_FORMAT_ARGB10:
        case NV_ENC_BUFFER_FORMAT_AYUV:
        case NV_ENC_BUFFER_FORMAT_ABGR:
        case NV_ENC_BUFFER_FORMAT_ABGR10:
            return 0;
        default:
            QARN_INVALID_BUFFER_FORMAT(_processorId);
    }
}

// Only YV12 and IYUV halve the pitch, rounding up, so a luma pitch of 1921 gives 961. The other
// planar formats reuse the luma pitch, and packed formats return 0.
uint32_t VelkNvEncoder::GetChromaPitch(const std::string& _processorId, NV_ENC_BUFFER_FORMAT bufferFormat,
                                       uint32_t lumaPitch) {
    switch (bufferFormat) {
        case NV_ENC_BUFFER_FORMAT_NV12:
        case NV_ENC_BUFFER_FORMAT_YUV420_10BIT:
        case NV_ENC_BUFFER_FORMAT_YUV444:
        case NV_ENC_BUFFER_FORMAT_YUV444_10BIT:
            return lumaPitch;
        case NV_ENC_BUFFER_FORMAT_YV12:
        case NV_ENC_BUFFER_FORMAT_IYUV:
            return (lumaPitch + 1) / 2;
        case NV_ENC_BUFFER_FORMAT_ARGB:
        case NV_ENC_BUFFER_FORMAT_ARGB10:
        case NV_ENC_BUFFER_FORMAT_AYUV:
        case NV_ENC_BUFFER_FORMAT_ABGR:
        case NV_ENC_BUFFER_FORMAT_ABGR10:
            return 0;
        default:
            QARN_INVALID_BUFFER_FORMAT(_processorId);
    }
}

// 4:2:0 formats halve the height, rounding up, so 1081 luma rows need 541 chroma rows. 4:4:4 keeps
// the luma height. Packed formats return 0, which ends QarnCopyFrame's chroma loop.
uint32_t VelkNvEncoder::GetChromaHeight(const std::string& _processorId, NV_ENC_BUFFER_FORMAT bufferFormat,
                                        uint32_t lumaHeight) {
    switch (bufferFormat) {
        case NV_ENC_BUFFER_FORMAT_NV12:
        case NV_ENC_BUFFER_FORMAT_YV12:
        case NV_ENC_BUFFER_FORMAT_IYUV:
        case NV_ENC_BUFFER_FORMAT_YUV420_10BIT:
            return (lumaHeight + 1) / 2;
        case NV_ENC_BUFFER_FORMAT_YUV444:
        case NV_ENC_BUFFER_FORMAT_YUV444_10BIT:
            return lumaHeight;
        case NV_ENC_BUFFER_FORMAT_ARGB:
        case NV_ENC_BUFFER_FORMAT_ARGB10:
        case NV_ENC_BUFFER_FORMAT_AYUV:
        case NV_ENC_BUFFER_FORMAT_ABGR:
        case NV_ENC_BUFFER_FORMAT_ABGR10:
            return 0;
        default:
            QARN_INVALID_BUFFER_FORMAT(_processorId);
    }
}

// Semi-planar rows hold interleaved U and V, so NV12 needs the luma width and the 10-bit 4:2:0
// format twice that. YV12 and IYUV need half, rounded up, so 1921 gives 961. The 10-bit 4:4:4
// format at width 1920 gives 3840.
uint32_t VelkNvEncoder::GetChromaWidthInBytes(const std::string& _processorId,
                                              NV_ENC_BUFFER_FORMAT bufferFormat, uint32_t lumaWidth) {
    switch (bufferFormat) {
        case NV_ENC_BUFFER_FORMAT_NV12:
        case NV_ENC_BUFFER_FORMAT_YUV444:
            return lumaWidth;
        case NV_ENC_BUFFER_FORMAT_YV12:
        case NV_ENC_BUFFER_FORMAT_IYUV:
            return (lumaWidth + 1) / 2;
        case NV_ENC_BUFFER_FORMAT_YUV420_10BIT:
        case NV_ENC_BUFFER_FORMAT_YUV444_10BIT:
            return 2 * lumaWidth;
        case NV_ENC_BUFFER_FORMAT_ARGB:
        case NV_ENC_BUFFER_FORMAT_ARGB10:
        case NV_ENC_BUFFER_FORMAT_AYUV:
        case NV_ENC_BUFFER_FORMAT_ABGR:
        case NV_ENC_BUFFER_FORMAT_ABGR10:
            return 0;
        default:
            QARN_INVALID_BUFFER_FORMAT(_processorId);
    }
}

// Offsets are counted from the start of the frame and assume the planes follow each other without
// gaps. The vector is cleared first, so a reused vector holds only this result. Packed formats
// leave it empty.
void VelkNvEncoder::GetChromaSubPlaneOffsets(const std::string& _processorId,
                                             NV_ENC_BUFFER_FORMAT bufferFormat, uint32_t pitch,
                                             uint32_t height, std::vector<uint32_t>& chromaOffsets) {
    chromaOffsets.clear();
    switch (bufferFormat) {
        case NV_ENC_BUFFER_FORMAT_NV12:
        case NV_ENC_BUFFER_FORMAT_YUV420_10BIT:
            chromaOffsets.push_back(pitch * height);
            return;
        case NV_ENC_BUFFER_FORMAT_YV12:
        case NV_ENC_BUFFER_FORMAT_IYUV:
            chromaOffsets.push_back(pitch * height);
            // The second plane follows the first at the halved pitch: pitch 1920 and height 1080
            // give 2073600 + 960 × 540 = 2592000.
            chromaOffsets.push_back(chromaOffsets[0] +
                                    GetChromaPitch(_processorId, bufferFormat, pitch) *
                                        GetChromaHeight(_processorId, bufferFormat, height));
            return;
        case NV_ENC_BUFFER_FORMAT_YUV444:
        case NV_ENC_BUFFER_FORMAT_YUV444_10BIT:
            // Each 4:4:4 chroma plane is the size of a full luma plane, so pitch 1920 and height
            // 1080 give offsets 2073600 and 4147200.
            chromaOffsets.push_back(pitch * height);
            chromaOffsets.push_back(2 * pitch * height);
            return;
        case NV_ENC_BUFFER_FORMAT_ARGB:
        case NV_ENC_BUFFER_FORMAT_ARGB10:
        case NV_ENC_BUFFER_FORMAT_AYUV:
        case NV_ENC_BUFFER_FORMAT_ABGR:
        case NV_ENC_BUFFER_FORMAT_ABGR10:
            return;
        default:
            QARN_INVALID_BUFFER_FORMAT(_processorId);
    }
}

}  // namespace QARN_NVCSDK_ENGINE_NAMESPACE
