/*
 * Holds the steps both builds' NVDEC decoders share: the info lines about a new sequence and about
 * a decoder about to be created, the capability check that refuses what NVDEC cannot decode, and
 * the choice between reconfiguring, ignoring or recreating on a later sequence. Every refusal ends
 * the process through qarnCudaExitMessageFatal, with the caller's file and line. The context is
 * pushed and popped around the capability query and around each decode, so it is never left
 * current. QarnNvdecPictureOrder::decode stores a counter per picture index, and checkStatus reads
 * it back when it reports an error.
 */
#include "QarnNvdecFormat.h"

#include <sstream>

#include "QarnLogGuard.h"
#include "QarnNvidiaFatal.h"
#include "QarnNvidiaUtils.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

void qarnLogVideoInputInformation(const std::string& processorId, const CUVIDEOFORMAT* pVideoFormat,
                                  const char* file, int line) {
    // This is the flushing constructor: the whole line is written while the guard holds the mutex,
    // and it is flushed at Info level when the function returns.
    QarnLogGuard guard(getQarnLogger(), QarnLogInfo | QARN_NVCSDK_LOG_MODULE, false, file, line);
    std::ostream& stream = guard.getStdStream();
    stream << "Processor " << processorId << ": Video Input Information"
           << "\n"
           << "Codec[" << GetVideoCodecString(pVideoFormat->codec) << "], "
           << "Frame rate[" << pVideoFormat->frame_rate.numerator << "/"
           << pVideoFormat->frame_rate.denominator << " = "
           << 1.0 * pVideoFormat->frame_rate.numerator / pVideoFormat->frame_rate.denominator << " fps], "
           << "Sequence[" << (pVideoFormat->progressive_sequence ? "Progressive" : "Interlaced") << "], "
           << "Coded size[" << pVideoFormat->coded_width << ", " << pVideoFormat->coded_height << "], "
           << "Display area[" << pVideoFormat->display_area.left << ", " << pVideoFormat->display_area.top
           << ", " << pVideoFormat->display_area.right << ", " << pVideoFormat->display_area.bottom << "], "
           << "Chroma[" << GetVideoChromaFormatString(pVideoFormat->chroma_format) << "], "
           << "Bit depth[" << pVideoFormat->bit_depth_luma_minus8 + 8 << "]";
}

CUVIDDECODECAPS qarnCheckDecoderCaps(const std::string& processorId, CUcontext context,
                                     const CUVIDEOFORMAT* pVideoFormat, const char* file, int line) {
    // The struct is zero-initialised, so only the codec, chroma format and bit depth describe the
    // query and every other field is zero.
    CUVIDDECODECAPS decodecaps = {};
    decodecaps.eCodecType = pVideoFormat->codec;
    decodecaps.eChromaFormat = pVideoFormat->chroma_format;
    decodecaps.nBitDepthMinus8 = pVideoFormat->bit_depth_luma_minus8;
    // cuvidGetDecoderCaps needs a current context, so the engine's context is pushed for this one
    // call and popped right after it.
    QARN_CUDA_DRIVER_CALL(processorId, cuCtxPushCurrent(context));
    QARN_CUDA_DRIVER_CALL(processorId, cuvidGetDecoderCaps(&decodecaps));
    QARN_CUDA_DRIVER_CALL(processorId, cuCtxPopCurrent(NULL));

    // The checks run in this order: codec, size, macroblock count. The first refusal ends the
    // process, so a later limit is reported only when the earlier checks pass.
    if (!decodecaps.bIsSupported) {
        qarnCudaExitMessageFatal(processorId, "Codec not supported on this GPU", file, line);
    }
    if (pVideoFormat->coded_width > decodecaps.nMaxWidth ||
        pVideoFormat->coded_height > decodecaps.nMaxHeight) {
        std::ostringstream errorString;
        errorString << "Resolution          : " << pVideoFormat->coded_width << "x"
                    << pVideoFormat->coded_height << "\n"
                    << "Max Supported (wxh) : " << decodecaps.nMaxWidth << "x" << decodecaps.nMaxHeight
                    << "\n"
                    << "Resolution not supported on this GPU";
        qarnCudaExitMessageFatal(processorId, errorString.str(), file, line);
    }
    // Macroblocks are 16x16 and the shift rounds down. For example, 1920x1080 gives 120 * 67 =
    // 8040.
    const unsigned mbCount = (pVideoFormat->coded_width >> 4) * (pVideoFormat->coded_height >> 4);
    if (mbCount > decodecaps.nMaxMBCount) {
        std::ostringstream errorString;
        errorString << "MBCount             : " << mbCount << "\n"
                    << "Max Supported mbcnt : " << decodecaps.nMaxMBCount << "\n"
                    << "MBCount not supported on this GPU";
        qarnCudaExitMessageFatal(processorId, errorString.str(), file, line);
    }
    return decodecaps;
}

namespace {

// Any mode other than Bob or Adaptive prints as Weave, including weave itself.
const char* qarnDeinterlaceModeName(int mode) {
    switch (mode) {
        case cudaVideoDeinterlaceMode_Bob:
            return "Bob";
        case cudaVideoDeinterlaceMode_Adaptive:
            return "Adaptive";
        default:
            return "Weave";
    }
}

}  // namespace

void qarnLogDecodingParams(const std::string& processorId, const CUVIDDECODECREATEINFO& info,
                           const char* file, int line) {
    QarnLogGuard guard(getQarnLogger(), QarnLogInfo | QARN_NVCSDK_LOG_MODULE, false, file, line);
    guard.getStdStream() << "Processor " << processorId << ": Video Decoding Params"
                         << "\n"
                         << "Num Surfaces[" << info.ulNumDecodeSurfaces << "], "
                         << "Crop[" << info.display_area.left << ", " << info.display_area.top << ", "
                         << info.display_area.right << ", " << info.display_area.bottom << "], "
                         << "Resize[" << info.ulTargetWidth << "x" << info.ulTargetHeight << "], "
                         << "Deinterlace[" << qarnDeinterlaceModeName(info.DeinterlaceMode) << "]";
}

QarnSequenceChange qarnCheckReconfigurable(const std::string& processorId, const CUVIDEOFORMAT& current,
                                           const CUVIDEOFORMAT* pVideoFormat, unsigned maxWidth,
                                           unsigned maxHeight, bool ignoreLargerVp9, const char* file,
                                           int line) {
    // Bit depth and chroma format cannot change in place. Either difference ends the process
    // before the size is looked at.
    if (pVideoFormat->bit_depth_luma_minus8 != current.bit_depth_luma_minus8 ||
        pVideoFormat->bit_depth_chroma_minus8 != current.bit_depth_chroma_minus8) {
        qarnCudaExitMessageFatal(processorId, "Reconfigure Not supported for bit depth change", file, line);
    }
    if (pVideoFormat->chroma_format != current.chroma_format) {
        qarnCudaExitMessageFatal(processorId, "Reconfigure Not supported for chroma format change", file,
                                 line);
    }
    // Only a coded size above the creation maximum matters; an equal or smaller size, including a
    // shrink, is reconfigured. With a 1920x1088 maximum, 1280x720 reconfigures and 3840x2160
    // recreates.
    if (pVideoFormat->coded_width > maxWidth || pVideoFormat->coded_height > maxHeight) {
        if (ignoreLargerVp9 && pVideoFormat->codec == cudaVideoCodec_VP9) {
            return QarnSequenceChange::Ignore;  // VP9 may announce larger frames that refer to the current
                                                // size
        }
        // A source that grows mid-stream (a new camera, a backup of another size) goes on with a decoder
        // made for the new size; reconfiguring cannot go past the size the decoder was created with.
        return QarnSequenceChange::Recreate;
    }
    return QarnSequenceChange::Reconfigure;
}

void qarnLogDecoderRecreated(const std::string& processorId, const CUVIDEOFORMAT* pVideoFormat,
                             unsigned maxWidth, unsigned maxHeight, const char* file, int line) {
    // The line goes to the normal log descriptor at Info level, not the error one: a decoder made
    // again is an expected event.
    qarnLoggerPuts(qarnLoggerFileDescriptor, false, QarnLogInfo | QARN_NVCSDK_LOG_MODULE, file, line,
                   "Processor %s: Coded size %ux%u exceeds the decoder's %ux%u, creating the decoder again",
                   processorId.c_str(), pVideoFormat->coded_width, pVideoFormat->coded_height, maxWidth,
                   maxHeight);
}

void QarnNvdecPictureOrder::decode(const std::string& processorId, CUcontext context, CUvideodecoder decoder,
                                   CUVIDPICPARAMS* pPicParams, const char* file, int line) {
    if (decoder == nullptr) {
        qarnCudaExitMessageFatal(processorId, "Decoder not initialized.", file, line);
    }
    // An index outside 0..31 is decoded but not numbered; the counter still advances. Example:
    // pictures into surfaces 5, 2, 5 leave _order[5] at 2 and _order[2] at 1.
    if (pPicParams->CurrPicIdx >= 0 && pPicParams->CurrPicIdx < kMaxDecodeSurfaces) {
        _order[pPicParams->CurrPicIdx] = _count;
    }
    _count++;
    // The push covers only cuvidDecodePicture. A failing driver call here ends the process.
    QARN_CUDA_DRIVER_CALL(processorId, cuCtxPushCurrent(context));
    QARN_CUDA_DRIVER_CALL(processorId, cuvidDecodePicture(decoder, pPicParams));
    QARN_CUDA_DRIVER_CALL(processorId, cuCtxPopCurrent(NULL));
}

void QarnNvdecPictureOrder::checkStatus(const std::string& processorId, CUvideodecoder decoder,
                                        int pictureIndex, const char* file, int line) const {
    CUVIDGETDECODESTATUS DecodeStatus = {};
    QARN_CUDA_DRIVER_CALL(processorId, cuvidGetDecodeStatus(decoder, pictureIndex, &DecodeStatus));
    // Only an error or a concealed error is logged. Any other status returns silently.
    if (DecodeStatus.decodeStatus == cuvidDecodeStatus_Error ||
        DecodeStatus.decodeStatus == cuvidDecodeStatus_Error_Concealed) {
        // An index outside the table has no recorded order, so the index itself is printed.
        const int decodeOrder =
            pictureIndex >= 0 && pictureIndex < kMaxDecodeSurfaces ? _order[pictureIndex] : pictureIndex;
        qarnLoggerPuts(qarnErrorFileDescriptor, false, QarnLogError | QARN_NVCSDK_LOG_MODULE, file, line,
                       "Processor %s: Decode Error occurred for picture %d", processorId.c_str(),
                       decodeOrder);
    }
}

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
