/*
 * Wraps the NVDEC parser and hardware decoder. Decode hands a packet to the parser, and the
 * parser's callbacks run inside that call: at a sequence header they create or reconfigure the
 * decoder, they decode each picture, and at display they copy the picture out of the mapped
 * surface into a pooled buffer in device or host memory, chosen at construction. The pool is four
 * parallel vectors (results, slot sizes, timestamps, geometries) indexed together and guarded by
 * m_mutex. Decode resets the ready count, so a frame from GetFrame can be overwritten by a later
 * Decode; GetLockedFrame takes a frame out of the pool until UnlockFrame gives it back. Driver
 * calls that need the context are bracketed by pushing and popping it.
 */
#include "VelkNvDecoder.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "QarnNvdecFormat.h"
#include "QarnNvidiaFatal.h"
#include "QarnNvidiaUtils.h"

namespace nvcsdk_12_1 {

namespace {

// Bounds the per-picture SEI buffers and the picture indices that GetSEIMessage and
// WriteSEIMessages accept.
const int kMaxDecodeSurfaces = QarnNvdecPictureOrder::kMaxDecodeSurfaces;

// Gives chroma rows per luma row of the output surface: full height for the two 4:4:4 formats and
// half for every other, so 1080 luma rows give 540 chroma rows in NV12 or P016.
float GetChromaHeightFactor(cudaVideoSurfaceFormat eSurfaceFormat) {
    switch (eSurfaceFormat) {
        case cudaVideoSurfaceFormat_YUV444:
        case cudaVideoSurfaceFormat_YUV444_16Bit:
            return 1.0f;
        default:
            return 0.5f;
    }
}

// Counts the chroma planes stored after luma: U and V separately for 4:4:4, and one interleaved UV
// plane for every other format.
unsigned GetChromaPlaneCount(cudaVideoSurfaceFormat eSurfaceFormat) {
    switch (eSurfaceFormat) {
        case cudaVideoSurfaceFormat_YUV444:
        case cudaVideoSurfaceFormat_YUV444_16Bit:
            return 2;
        default:
            return 1;
    }
}

// Rounds up to an even number: 1081 becomes 1082 and 1080 stays. It is used for surface sizes and
// for semi-planar widths.
unsigned EvenUp(unsigned value) {
    return (value + 1) & ~1u;
}

}  // namespace

// Negative maximum sizes become 0, so CreateDecoder takes them from the stream. The parser is
// created with room for one decode surface, and HandleVideoSequence returns the real count.
// bLowLatency sets the display delay to 0 instead of 4. With bForceZeroLatency no display callback
// is registered, and HandlePictureDecode displays each picture itself.
VelkNvDecoder::VelkNvDecoder(const std::string& processorId, const QarnNvidiaDecoderConstruct& construct)
    : QarnNvidiaDecoder(processorId),
      m_cuContext(construct.cuContext),
      m_eCodec(construct.eCodec),
      m_nMaxWidth(construct.maxWidth > 0 ? construct.maxWidth : 0),
      m_nMaxHeight(construct.maxHeight > 0 ? construct.maxHeight : 0),
      m_bUseDeviceFrame(construct.bUseDeviceFrame),
      m_bDeviceFramePitched(construct.bDeviceFramePitched),
      m_bForceZeroLatency(construct.bForceZeroLatency),
      m_bExtractSEIMessage(construct.bExtractUserSEIMessage),
      m_eDeinterlaceMode(construct.deinterlaceMode) {
    if (construct.pCropRect != nullptr) {
        m_cropRect = *construct.pCropRect;
    }
    if (construct.pResizeDim != nullptr) {
        m_resizeDim = *construct.pResizeDim;
    }

    // The context lock is handed to the decoder as vidLock in CreateDecoder. The stream carries
    // the copies out of mapped frames in HandlePictureDisplay.
    QARN_CUDA_DRIVER_CALL(_processorId, cuvidCtxLockCreate(&m_ctxLock, m_cuContext));
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
    QARN_CUDA_DRIVER_CALL(_processorId, cuStreamCreate(&m_cuvidStream, CU_STREAM_DEFAULT));

    if (m_bExtractSEIMessage) {
        // The file is opened in the working directory and truncated. GetSEIMessage fills one
        // buffer per picture index, and WriteSEIMessages appends that buffer here when the picture
        // is displayed.
        m_fpSEI = fopen("sei_message.txt", "wb");
        m_seiMessagesByPicture.resize(kMaxDecodeSurfaces);
    }

    CUVIDPARSERPARAMS videoParserParameters = {};
    videoParserParameters.CodecType = construct.eCodec;
    videoParserParameters.ulMaxNumDecodeSurfaces = 1;
    videoParserParameters.ulClockRate = construct.clockRate;
    videoParserParameters.ulMaxDisplayDelay = construct.bLowLatency ? 0 : 4;
    // The static callbacks cast this pointer back to the decoder, so the object must stay at this
    // address while the parser exists.
    videoParserParameters.pUserData = this;
    videoParserParameters.pfnSequenceCallback = HandleVideoSequenceProc;
    videoParserParameters.pfnDecodePicture = HandlePictureDecodeProc;
    videoParserParameters.pfnDisplayPicture = m_bForceZeroLatency ? nullptr : HandlePictureDisplayProc;
    videoParserParameters.pfnGetOperatingPoint = HandleOperatingPointProc;
    videoParserParameters.pfnGetSEIMsg = m_bExtractSEIMessage ? HandleSEIMessagesProc : nullptr;
    QARN_CUDA_DRIVER_CALL(_processorId, cuvidCreateVideoParser(&m_hParser, &videoParserParameters));
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
}

// Releases everything in reverse order. First the SEI file goes, then, with the context current,
// the parser, the hardware decoder, every pooled frame buffer and the stream. The context lock
// goes last, after the pop. Buffers held through GetLockedFrame are no longer in the pool, so they
// are not freed here.
VelkNvDecoder::~VelkNvDecoder() {
    if (m_fpSEI != nullptr) {
        fclose(m_fpSEI);
        m_fpSEI = nullptr;
    }
    m_seiMessagesByPicture.clear();

    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
    if (m_hParser != nullptr) {
        QARN_CUDA_DRIVER_CALL(_processorId, cuvidDestroyVideoParser(m_hParser));
    }
    if (m_hDecoder != nullptr) {
        QARN_CUDA_DRIVER_CALL(_processorId, cuvidDestroyDecoder(m_hDecoder));
    }
    FreeAllFrameBuffers();
    QARN_CUDA_DRIVER_CALL(_processorId, cuStreamDestroy(m_cuvidStream));
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
    QARN_CUDA_DRIVER_CALL(_processorId, cuvidCtxLockDestroy(m_ctxLock));
}

// Resets the ready count and return index before parsing, so frames not fetched after the previous
// call are dropped and their pool entries are reused. The parser runs its callbacks inside
// cuvidParseVideoData, so the count returned is the number of frames HandlePictureDisplay produced
// for this packet. The timestamp is kept for pictures that HandlePictureDecode displays under
// forced zero latency.
int VelkNvDecoder::Decode(const uint8_t* pData, int nSize, int nFlags, int64_t nTimestamp) {
    m_readyCount = 0;
    m_returnIndex = 0;
    CUVIDSOURCEDATAPACKET packet = {};
    packet.payload = pData;
    // A negative size is sent as an empty packet.
    packet.payload_size = nSize > 0 ? nSize : 0;
    packet.flags = nFlags;
    packet.timestamp = nTimestamp;
    m_lastTimestamp = nTimestamp;
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
    QARN_CUDA_DRIVER_CALL(_processorId, cuvidParseVideoData(m_hParser, &packet));
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
    return m_readyCount;
}

// Returns the next ready frame in display order, with its timestamp, or an empty result when none
// is left. The buffer stays in the pool, so its content lasts only until a later Decode writes
// that entry. m_lastFrameGeometry takes the geometry recorded when the frame was copied, which can
// differ from the current GetWidth after a reconfiguration.
QarnCuvidResult VelkNvDecoder::GetFrame(int64_t* pTimestamp) {
    if (m_readyCount <= 0) {
        return QarnCuvidResult();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readyCount--;
    if (pTimestamp != nullptr) {
        *pTimestamp = m_timestamps[m_returnIndex];
    }
    m_lastFrameGeometry = m_geometries[m_returnIndex];
    return m_results[m_returnIndex++];
}

// Takes the frame out of the pool by erasing its entries from all four parallel vectors. The next
// ready frame slides into m_returnIndex, which is therefore not advanced. The caller owns the
// buffers until UnlockFrame, and later pictures get fresh pool entries.
QarnCuvidResult VelkNvDecoder::GetLockedFrame(int64_t* pTimestamp) {
    if (m_readyCount <= 0) {
        return QarnCuvidResult();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readyCount--;
    if (pTimestamp != nullptr) {
        *pTimestamp = m_timestamps[m_returnIndex];
    }
    const QarnCuvidResult result = m_results[m_returnIndex];
    m_lastFrameGeometry = m_geometries[m_returnIndex];
    m_results.erase(m_results.begin() + m_returnIndex);
    m_geometries.erase(m_geometries.begin() + m_returnIndex);
    m_slotSizes.erase(m_slotSizes.begin() + m_returnIndex);
    m_timestamps.erase(m_timestamps.begin() + m_returnIndex);
    return result;
}

// Appends a buffer taken by GetLockedFrame to the end of the pool, with a zero timestamp and an
// empty geometry. It is reused only once one Decode produces enough frames to reach its index.
void VelkNvDecoder::UnlockFrame(QarnCuvidResult* pResult) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results.push_back(*pResult);
    // The sizes of a returned buffer are not known here: it is replaced at its next use.
    m_slotSizes.push_back(SlotSize());
    m_timestamps.push_back(0);
    m_geometries.push_back(QarnFrameGeometry());
}

// Stores a new crop rectangle or resize size, and flags a post-processing change only when one
// differs byte for byte from the current value. The change reaches the decoder at the next
// sequence callback, through ReconfigureDecoder. All pooled buffers are freed now, with the
// context current, because the sizes may change. Always returns 1.
int VelkNvDecoder::setReconfigParams(const QarnRect* pCropRect, const QarnDim* pResizeDim) {
    m_bReconfigExternal = true;
    m_bReconfigExtPPChange = false;
    if (pCropRect != nullptr && std::memcmp(pCropRect, &m_cropRect, sizeof(m_cropRect)) != 0) {
        m_bReconfigExtPPChange = true;
        m_cropRect = *pCropRect;
    }
    if (pResizeDim != nullptr && std::memcmp(pResizeDim, &m_resizeDim, sizeof(m_resizeDim)) != 0) {
        m_bReconfigExtPPChange = true;
        m_resizeDim = *pResizeDim;
    }
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
    FreeAllFrameBuffers();
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
    return 1;
}

// Returns the output width in pixels. For NV12 and P016 it is rounded up to even, so 1919 gives
// 1920; the 4:4:4 formats keep an odd width. It asserts that a sequence has been seen.
int VelkNvDecoder::GetWidth() const {
    assert(m_nWidth);
    const bool semiPlanar =
        m_eOutputFormat == cudaVideoSurfaceFormat_NV12 || m_eOutputFormat == cudaVideoSurfaceFormat_P016;
    return semiPlanar ? EvenUp(m_nWidth) : m_nWidth;
}

int VelkNvDecoder::GetHeight() const {
    assert(m_nLumaHeight);
    return m_nLumaHeight;
}

int VelkNvDecoder::GetChromaHeight() const {
    assert(m_nChromaHeight);
    return m_nChromaHeight;
}

int VelkNvDecoder::GetNumChromaPlanes() const {
    assert(m_nNumChromaPlanes);
    return m_nNumChromaPlanes;
}

// Gives the luma bit depth; GetBPP stores samples above 8 bits in 2 bytes.
int VelkNvDecoder::GetBitDepth() const {
    assert(m_nWidth);
    return m_nBitDepthMinus8 + 8;
}

int VelkNvDecoder::GetBPP() const {
    assert(m_nWidth);
    return m_nBPP;
}

// Gives the bytes of one packed frame: width times all rows times bytes per sample. For example,
// 1920x1080 NV12 gives 1920 * (1080 + 540) * 1 = 3,110,400; 4:4:4 16-bit has two full-height
// chroma planes and 2 bytes per sample.
int VelkNvDecoder::GetFrameSize() const {
    assert(m_nWidth);
    return GetWidth() * (m_nLumaHeight + m_nChromaHeight * m_nNumChromaPlanes) * m_nBPP;
}

// Gives the geometry of the largest picture the decoder was sized for, using the larger of the
// current output size and the stored maximum. The width is made even when chroma is interleaved,
// and the chroma height is rounded up, so 1081 rows give 541 in 4:2:0.
QarnFrameGeometry VelkNvDecoder::GetMaxFrameGeometry() const {
    assert(m_nWidth);
    const unsigned width = std::max(m_nWidth, m_nMaxWidth);
    const unsigned height = std::max(m_nLumaHeight, m_nMaxHeight);
    QarnFrameGeometry geometry;
    geometry.width = GetChromaPlaneCount(m_eOutputFormat) == 1 ? EvenUp(width) : width;
    geometry.lumaHeight = height;
    geometry.chromaHeight = static_cast<int>(std::ceil(height * GetChromaHeightFactor(m_eOutputFormat)));
    geometry.numChromaPlanes = GetChromaPlaneCount(m_eOutputFormat);
    return geometry;
}

// Returns the format stored at the last decoder creation or coded-size reconfiguration. A change
// of the display window alone does not update it.
const CUVIDEOFORMAT& VelkNvDecoder::GetVideoFormatInfo() const {
    assert(m_nWidth);
    return m_videoFormat;
}

const char* VelkNvDecoder::GetCodecString(cudaVideoCodec eCodec) const {
    return GetVideoCodecString(eCodec);
}

// These static trampolines are registered with the parser. Each casts pUserData, set to this in
// the constructor, back to the decoder, forwards the call and hands the return value to the parser
// unchanged.
int CUDAAPI VelkNvDecoder::HandleVideoSequenceProc(void* pUserData, CUVIDEOFORMAT* pVideoFormat) {
    return static_cast<VelkNvDecoder*>(pUserData)->HandleVideoSequence(pVideoFormat);
}

int CUDAAPI VelkNvDecoder::HandlePictureDecodeProc(void* pUserData, CUVIDPICPARAMS* pPicParams) {
    return static_cast<VelkNvDecoder*>(pUserData)->HandlePictureDecode(pPicParams);
}

int CUDAAPI VelkNvDecoder::HandlePictureDisplayProc(void* pUserData, CUVIDPARSERDISPINFO* pDispInfo) {
    return static_cast<VelkNvDecoder*>(pUserData)->HandlePictureDisplay(pDispInfo);
}

int CUDAAPI VelkNvDecoder::HandleOperatingPointProc(void* pUserData, CUVIDOPERATINGPOINTINFO* pOPInfo) {
    return static_cast<VelkNvDecoder*>(pUserData)->GetOperatingPoint(pOPInfo);
}

int CUDAAPI VelkNvDecoder::HandleSEIMessagesProc(void* pUserData, CUVIDSEIMESSAGEINFO* pSEIMessageInfo) {
    return static_cast<VelkNvDecoder*>(pUserData)->GetSEIMessage(pSEIMessageInfo);
}

// Runs qarnCheckDecoderCaps on every sequence, but picks the output surface format only before the
// first decoder exists. 4:2:0 and monochrome map to NV12, or P016 above 8 bits. 4:4:4 maps to its
// 8-bit or 16-bit planar format, and 4:2:2 maps to NV12.
void VelkNvDecoder::CheckDecoderCaps(const CUVIDEOFORMAT* pVideoFormat) {
    const CUVIDDECODECAPS decodecaps =
        qarnCheckDecoderCaps(_processorId, m_cuContext, pVideoFormat, __FILE__, __LINE__);
    if (m_nWidth && m_nLumaHeight && m_nChromaHeight) {
        return;  // a reconfiguration keeps the output format chosen at creation
    }
    cudaVideoSurfaceFormat format = cudaVideoSurfaceFormat_NV12;
    const bool highBitDepth = pVideoFormat->bit_depth_luma_minus8 > 0;
    switch (pVideoFormat->chroma_format) {
        case cudaVideoChromaFormat_Monochrome:
        case cudaVideoChromaFormat_420:
            format = highBitDepth ? cudaVideoSurfaceFormat_P016 : cudaVideoSurfaceFormat_NV12;
            break;
        case cudaVideoChromaFormat_444:
            format = highBitDepth ? cudaVideoSurfaceFormat_YUV444_16Bit : cudaVideoSurfaceFormat_YUV444;
            break;
        case cudaVideoChromaFormat_422:
            format = cudaVideoSurfaceFormat_NV12;
            break;
    }
    // The capability mask has one bit per surface format value, tested as 1 << format. Without
    // that bit, the first supported format in the order NV12, P016, YUV444, YUV444 16-bit is
    // taken, and if none is supported this is reported through QARN_CUDA_EXIT_MESSAGE.
    if (!(decodecaps.nOutputFormatMask & (1 << format))) {
        const cudaVideoSurfaceFormat fallbacks[] = {cudaVideoSurfaceFormat_NV12, cudaVideoSurfaceFormat_P016,
                                                    cudaVideoSurfaceFormat_YUV444,
                                                    cudaVideoSurfaceFormat_YUV444_16Bit};
        bool found = false;
        for (cudaVideoSurfaceFormat fallback : fallbacks) {
            if (decodecaps.nOutputFormatMask & (1 << fallback)) {
                format = fallback;
                found = true;
                break;
            }
        }
        if (!found) {
            QARN_CUDA_EXIT_MESSAGE(_processorId, "No supported output format found");
        }
    }
    m_eOutputFormat = format;
}

// Sets the output and surface sizes and returns the rectangle the decoder crops from. Without crop
// or resize, the output is the stream's display window. A resize scales that window to the resize
// size. A crop uses the crop rectangle as the source and its size as the output, and overrides a
// resize when both are set. For example, a crop from (0,0) to (1280,720) gives a 1280x720 output
// with 360 chroma rows in NV12.
QarnRect VelkNvDecoder::ComputeSizes(const CUVIDEOFORMAT* pVideoFormat) {
    QarnRect passedDisplayArea;  // all zero: the picture's own display window
    // A crop counts only with non-zero right and bottom, and a resize only with both sizes
    // non-zero.
    const bool crop = m_cropRect.r && m_cropRect.b;
    const bool resize = m_resizeDim.w && m_resizeDim.h;
    if (!crop && !resize) {
        m_nWidth = pVideoFormat->display_area.right - pVideoFormat->display_area.left;
        m_nLumaHeight = pVideoFormat->display_area.bottom - pVideoFormat->display_area.top;
    } else {
        if (resize) {
            passedDisplayArea.l = pVideoFormat->display_area.left;
            passedDisplayArea.t = pVideoFormat->display_area.top;
            passedDisplayArea.r = pVideoFormat->display_area.right;
            passedDisplayArea.b = pVideoFormat->display_area.bottom;
            m_nWidth = m_resizeDim.w;
            m_nLumaHeight = m_resizeDim.h;
        }
        if (crop) {
            passedDisplayArea = m_cropRect;
            m_nWidth = m_cropRect.r - m_cropRect.l;
            m_nLumaHeight = m_cropRect.b - m_cropRect.t;
        }
    }
    // Surfaces are even-sized: a 1081-row output gets a 1082-row surface. HandlePictureDisplay
    // uses this surface height to find chroma in the mapped frame.
    m_nSurfaceWidth = EvenUp(m_nWidth);
    m_nSurfaceHeight = EvenUp(m_nLumaHeight);
    // Depends on m_eOutputFormat, so CheckDecoderCaps must have run first.
    m_nChromaHeight =
        static_cast<unsigned>(std::ceil(m_nLumaHeight * GetChromaHeightFactor(m_eOutputFormat)));
    m_nNumChromaPlanes = GetChromaPlaneCount(m_eOutputFormat);
    m_displayRect.l = pVideoFormat->display_area.left;
    m_displayRect.t = pVideoFormat->display_area.top;
    m_displayRect.r = pVideoFormat->display_area.right;
    m_displayRect.b = pVideoFormat->display_area.bottom;
    return passedDisplayArea;
}

// The parser calls this at each sequence header. The surface count is the stream's minimum plus 3;
// returning it tells the parser how many decode surfaces to use, while returning 1 keeps its
// setting. The first sequence creates the decoder, and once sizes exist later sequences go through
// ReconfigureDecoder.
int VelkNvDecoder::HandleVideoSequence(CUVIDEOFORMAT* pVideoFormat) {
    qarnLogVideoInputInformation(_processorId, pVideoFormat, __FILE__, __LINE__);

    const int nDecodeSurface = pVideoFormat->min_num_decode_surfaces + 3;
    CheckDecoderCaps(pVideoFormat);

    if (m_nWidth && m_nLumaHeight && m_nChromaHeight) {
        return ReconfigureDecoder(pVideoFormat);
    }
    return CreateDecoder(pVideoFormat, nDecodeSurface);
}

// Records the sequence and creates the hardware decoder for it. The maximum size is the limit that
// later reconfigurations can grow to. For AV1 with a sequence header, the format is read as
// CUVIDEOFORMATEX, and its declared maximum is taken when the coded size reaches the stored one.
// In every case the maximum ends up at least the coded size.
int VelkNvDecoder::CreateDecoder(CUVIDEOFORMAT* pVideoFormat, int nDecodeSurface) {
    m_eCodec = pVideoFormat->codec;
    m_eChromaFormat = pVideoFormat->chroma_format;
    m_nBitDepthMinus8 = pVideoFormat->bit_depth_luma_minus8;
    m_nBPP = m_nBitDepthMinus8 > 0 ? 2 : 1;
    m_videoFormat = *pVideoFormat;

    CUVIDDECODECREATEINFO videoDecodeCreateInfo = {};
    videoDecodeCreateInfo.ulWidth = pVideoFormat->coded_width;
    videoDecodeCreateInfo.ulHeight = pVideoFormat->coded_height;
    videoDecodeCreateInfo.ulNumDecodeSurfaces = nDecodeSurface;
    videoDecodeCreateInfo.CodecType = pVideoFormat->codec;
    videoDecodeCreateInfo.ChromaFormat = pVideoFormat->chroma_format;
    videoDecodeCreateInfo.ulCreationFlags = cudaVideoCreate_PreferCUVID;
    videoDecodeCreateInfo.bitDepthMinus8 = pVideoFormat->bit_depth_luma_minus8;
    videoDecodeCreateInfo.ulIntraDecodeOnly = 0;
    if (m_eCodec == cudaVideoCodec_AV1 && pVideoFormat->seqhdr_data_length > 0) {
        const CUVIDEOFORMATEX* vidFormatEx = reinterpret_cast<const CUVIDEOFORMATEX*>(pVideoFormat);
        if (pVideoFormat->coded_width >= m_nMaxWidth) {
            m_nMaxWidth = vidFormatEx->av1.max_width;
        }
        if (pVideoFormat->coded_height >= m_nMaxHeight) {
            m_nMaxHeight = vidFormatEx->av1.max_height;
        }
    }
    if (m_nMaxWidth < pVideoFormat->coded_width) {
        m_nMaxWidth = pVideoFormat->coded_width;
    }
    if (m_nMaxHeight < pVideoFormat->coded_height) {
        m_nMaxHeight = pVideoFormat->coded_height;
    }
    videoDecodeCreateInfo.ulMaxWidth = m_nMaxWidth;
    videoDecodeCreateInfo.ulMaxHeight = m_nMaxHeight;
    videoDecodeCreateInfo.OutputFormat = m_eOutputFormat;
    // Progressive streams, or a requested mode of -1, use weave. The mode actually chosen is
    // stored back so that HandlePictureDisplay can tell whether fields come out one by one.
    if (pVideoFormat->progressive_sequence || m_eDeinterlaceMode == -1) {
        videoDecodeCreateInfo.DeinterlaceMode = cudaVideoDeinterlaceMode_Weave;
    } else {
        videoDecodeCreateInfo.DeinterlaceMode = static_cast<cudaVideoDeinterlaceMode>(m_eDeinterlaceMode);
    }
    m_eDeinterlaceMode = videoDecodeCreateInfo.DeinterlaceMode;
    // One output surface is enough because each picture is mapped, copied and unmapped before the
    // next is mapped.
    videoDecodeCreateInfo.ulNumOutputSurfaces = 1;
    videoDecodeCreateInfo.vidLock = m_ctxLock;

    // Sizes are computed only here, after m_eOutputFormat is fixed. The target is the even surface
    // size, while the output size that GetWidth reads can be odd.
    const QarnRect displayArea = ComputeSizes(pVideoFormat);
    videoDecodeCreateInfo.display_area.left = static_cast<short>(displayArea.l);
    videoDecodeCreateInfo.display_area.top = static_cast<short>(displayArea.t);
    videoDecodeCreateInfo.display_area.right = static_cast<short>(displayArea.r);
    videoDecodeCreateInfo.display_area.bottom = static_cast<short>(displayArea.b);
    videoDecodeCreateInfo.ulTargetWidth = m_nSurfaceWidth;
    videoDecodeCreateInfo.ulTargetHeight = m_nSurfaceHeight;

    qarnLogDecodingParams(_processorId, videoDecodeCreateInfo, __FILE__, __LINE__);
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
    QARN_CUDA_DRIVER_CALL(_processorId, cuvidCreateDecoder(&m_hDecoder, &videoDecodeCreateInfo));
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
    return nDecodeSurface;
}

// qarnCheckReconfigurable compares the old and new formats with the maximum size and chooses to
// ignore the sequence, rebuild the decoder, or reconfigure it. Its last argument is true unless
// setReconfigParams asked for the change. Returning 1 keeps the parser's surface count.
int VelkNvDecoder::ReconfigureDecoder(CUVIDEOFORMAT* pVideoFormat) {
    const QarnSequenceChange change =
        qarnCheckReconfigurable(_processorId, m_videoFormat, pVideoFormat, m_nMaxWidth, m_nMaxHeight,
                                !m_bReconfigExternal, __FILE__, __LINE__);
    if (change == QarnSequenceChange::Ignore) {
        return 1;
    }
    if (change == QarnSequenceChange::Recreate) {
        // Every picture of the previous sequence has been displayed and copied out: the hardware
        // decoder can go. Picture buffers stay and grow at their next use.
        qarnLogDecoderRecreated(_processorId, pVideoFormat, m_nMaxWidth, m_nMaxHeight, __FILE__, __LINE__);
        QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
        QARN_CUDA_DRIVER_CALL(_processorId, cuvidDestroyDecoder(m_hDecoder));
        QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
        m_hDecoder = nullptr;
        m_bReconfigExternal = false;
        m_bReconfigExtPPChange = false;
        // CreateDecoder recomputes every size. The output format from the first creation is kept,
        // because CheckDecoderCaps skips that choice once sizes exist.
        return CreateDecoder(pVideoFormat, pVideoFormat->min_num_decode_surfaces + 3);
    }

    const bool bDecodeResChange = pVideoFormat->coded_width != m_videoFormat.coded_width ||
                                  pVideoFormat->coded_height != m_videoFormat.coded_height;
    const bool bDisplayRectChange = pVideoFormat->display_area.left != m_videoFormat.display_area.left ||
                                    pVideoFormat->display_area.top != m_videoFormat.display_area.top ||
                                    pVideoFormat->display_area.right != m_videoFormat.display_area.right ||
                                    pVideoFormat->display_area.bottom != m_videoFormat.display_area.bottom;

    const int nDecodeSurface = pVideoFormat->min_num_decode_surfaces + 3;

    // A new coded size, or a crop or resize change from setReconfigParams, reconfigures the
    // existing decoder in place and recomputes sizes. Both flags are cleared so the change is
    // applied once.
    if (bDecodeResChange || m_bReconfigExtPPChange) {
        m_bReconfigExternal = false;
        m_bReconfigExtPPChange = false;
        m_videoFormat = *pVideoFormat;

        CUVIDRECONFIGUREDECODERINFO reconfigParams = {};
        reconfigParams.ulWidth = pVideoFormat->coded_width;
        reconfigParams.ulHeight = pVideoFormat->coded_height;
        const QarnRect displayArea = ComputeSizes(pVideoFormat);
        reconfigParams.display_area.left = static_cast<short>(displayArea.l);
        reconfigParams.display_area.top = static_cast<short>(displayArea.t);
        reconfigParams.display_area.right = static_cast<short>(displayArea.r);
        reconfigParams.display_area.bottom = static_cast<short>(displayArea.b);
        reconfigParams.ulTargetWidth = m_nSurfaceWidth;
        reconfigParams.ulTargetHeight = m_nSurfaceHeight;
        reconfigParams.ulNumDecodeSurfaces = nDecodeSurface;

        QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
        QARN_CUDA_DRIVER_CALL(_processorId, cuvidReconfigureDecoder(m_hDecoder, &reconfigParams));
        QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
        return nDecodeSurface;
    }

    // When only the display window moved, the output width and heights follow the new window
    // without touching the decoder or the surface sizes. m_videoFormat keeps its old window, so
    // later sequences are compared against that.
    if (bDisplayRectChange) {
        m_nWidth = pVideoFormat->display_area.right - pVideoFormat->display_area.left;
        m_nLumaHeight = pVideoFormat->display_area.bottom - pVideoFormat->display_area.top;
        m_nChromaHeight =
            static_cast<unsigned>(std::ceil(m_nLumaHeight * GetChromaHeightFactor(m_eOutputFormat)));
    }
    return 1;
}

// Hands each picture to m_pictureOrder.decode together with the hardware decoder. Under forced
// zero latency the parser has no display callback, so a picture is displayed here as soon as it is
// whole: a frame picture, or the second field of a pair. It takes the timestamp of the packet
// being parsed.
int VelkNvDecoder::HandlePictureDecode(CUVIDPICPARAMS* pPicParams) {
    m_pictureOrder.decode(_processorId, m_cuContext, m_hDecoder, pPicParams, __FILE__, __LINE__);
    if (m_bForceZeroLatency && (!pPicParams->field_pic_flag || pPicParams->second_field)) {
        CUVIDPARSERDISPINFO dispInfo = {};
        dispInfo.picture_index = pPicParams->CurrPicIdx;
        dispInfo.progressive_frame = !pPicParams->field_pic_flag;
        dispInfo.top_field_first = !pPicParams->bottom_field_flag;
        dispInfo.timestamp = m_lastTimestamp;
        HandlePictureDisplay(&dispInfo);
    }
    return 1;
}

// Frees one slot with the allocator that made it, chosen by m_bUseDeviceFrame, which is fixed at
// construction; a device free needs the context current. The slot is reset to null with pitch 0,
// so a second call does nothing.
void VelkNvDecoder::FreeFrameBuffer(QarnCuvidResult& qarnCuvidResult, int i) {
    if (qarnCuvidResult.frame[i] == nullptr) {
        return;
    }
    if (m_bUseDeviceFrame) {
        QARN_CUDA_DRIVER_CALL(_processorId, cuMemFree((CUdeviceptr)qarnCuvidResult.frame[i]));
    } else {
        delete[] qarnCuvidResult.frame[i];
    }
    qarnCuvidResult.frame[i] = nullptr;
    qarnCuvidResult.pitch[i] = 0;
}

// Frees both slots of every pooled result and zeroes the recorded sizes, so the next
// EnsureFrameBuffer allocates again. It takes m_mutex itself, so callers must not hold it.
void VelkNvDecoder::FreeAllFrameBuffers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (QarnCuvidResult& qarnCuvidResult : m_results) {
        for (int i = 0; i < 2; i++) {
            FreeFrameBuffer(qarnCuvidResult, i);
        }
    }
    for (SlotSize& size : m_slotSizes) {
        size = SlotSize();
    }
}

// Makes a slot fit a picture of the current output size; the caller holds m_mutex and has the
// context current. A pitched device buffer is kept if it is at least as wide and tall. An
// unpitched buffer, whose pitch is its width, is kept only if the width matches exactly and the
// rows fit. So a 1920-byte unpitched buffer is replaced for a 1280-pixel 8-bit picture, while a
// pitched one stays.
void VelkNvDecoder::EnsureFrameBuffer(size_t resultIndex, int slot) {
    QarnCuvidResult& result = m_results[resultIndex];
    SlotSize& size = m_slotSizes[resultIndex];
    const size_t widthInBytes = static_cast<size_t>(GetWidth()) * m_nBPP;
    const size_t rows = m_nLumaHeight + m_nChromaHeight * m_nNumChromaPlanes;
    const bool pitched = m_bUseDeviceFrame && m_bDeviceFramePitched;
    if (result.frame[slot] != nullptr) {
        // A larger picture after a reconfiguration needs a larger buffer; an unpitched one also
        // needs its rows to stay packed at the new width.
        const bool fits = pitched ? widthInBytes <= size.widthInBytes[slot] && rows <= size.rows[slot]
                                  : widthInBytes == size.widthInBytes[slot] && rows <= size.rows[slot];
        if (fits) {
            return;
        }
        FreeFrameBuffer(result, slot);
    }
    uint8_t** pFrame = &result.frame[slot];
    size_t* pPitch = &result.pitch[slot];
    if (m_bUseDeviceFrame) {
        if (m_bDeviceFramePitched) {
            // The pitched allocation uses cuMemAllocPitch with 16-byte elements. Unpitched buffers
            // take GetFrameSize bytes with the pitch set to the width in bytes.
            QARN_CUDA_DRIVER_CALL(
                _processorId, cuMemAllocPitch((CUdeviceptr*)pFrame, pPitch, GetWidth() * m_nBPP,
                                              m_nLumaHeight + (m_nChromaHeight * m_nNumChromaPlanes), 16));
        } else {
            *pPitch = GetWidth() * m_nBPP;
            QARN_CUDA_DRIVER_CALL(_processorId, cuMemAlloc((CUdeviceptr*)pFrame, GetFrameSize()));
        }
        qarnLoggerPuts(
            qarnLoggerFileDescriptor, false, QarnLogTrace | QARN_NVCSDK_LOG_MODULE, __FILE__, __LINE__,
            "Processor %s: Allocated device memory for decoded frame at %p, pitch = %u bytes, size = "
            "%d bytes",
            _processorId.c_str(), static_cast<void*>(*pFrame), static_cast<unsigned>(*pPitch),
            GetFrameSize());
    } else {
        *pFrame = new uint8_t[GetFrameSize()];
        *pPitch = GetWidth() * m_nBPP;
    }
    // The sizes of each new allocation are recorded for the next fit test.
    size.widthInBytes[slot] = widthInBytes;
    size.rows[slot] = rows;
}

// Copies one displayed picture into a pooled result. It takes one pass, or two passes (one per
// field) for interlaced content under a deinterlace mode other than weave. Each pass maps the
// picture, copies luma and then chroma into a packed buffer, waits for the copies and unmaps. The
// first pass claims entry m_readyCount - 1 and records its timestamp, geometry and field order.
int VelkNvDecoder::HandlePictureDisplay(CUVIDPARSERDISPINFO* pDispInfo) {
    size_t resultIndex = 0;
    int pass = 0;
    for (;;) {
        // The picture's progressive flag comes from the sequence and overrides what the parser
        // reported.
        pDispInfo->progressive_frame = m_videoFormat.progressive_sequence;
        const bool interlaced = !pDispInfo->progressive_frame;

        CUVIDPROCPARAMS videoProcessingParameters = {};
        videoProcessingParameters.progressive_frame = pDispInfo->progressive_frame;
        videoProcessingParameters.second_field = interlaced ? pass % 2 : 0;
        videoProcessingParameters.top_field_first = pDispInfo->top_field_first;
        // A negative repeat_first_field marks a field without a partner, and such a picture gets
        // only one pass.
        videoProcessingParameters.unpaired_field = pDispInfo->repeat_first_field < 0;
        videoProcessingParameters.output_stream = m_cuvidStream;

        unsigned long long dpSrcFrame = 0;
        unsigned int nSrcPitch = 0;
        QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
        QARN_CUDA_DRIVER_CALL(
            _processorId, cuvidMapVideoFrame64(m_hDecoder, pDispInfo->picture_index, &dpSrcFrame, &nSrcPitch,
                                               &videoProcessingParameters));

        // Status is checked once per picture, on the first field's pass.
        if (pass % 2 == 0) {
            m_pictureOrder.checkStatus(_processorId, m_hDecoder, pDispInfo->picture_index, __FILE__,
                                       __LINE__);
        }

        if (pass == 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_readyCount++;
            // Entries are reused across Decode calls; the vectors grow only when one call yields
            // more frames than ever before.
            if (m_results.size() < static_cast<size_t>(m_readyCount)) {
                m_results.push_back(QarnCuvidResult());
                m_slotSizes.push_back(SlotSize());
                m_geometries.push_back(QarnFrameGeometry());
            }
            if (m_timestamps.size() < m_results.size()) {
                m_timestamps.resize(m_results.size());
            }
            resultIndex = m_readyCount - 1;
            m_timestamps[resultIndex] = pDispInfo->timestamp;
            QarnFrameGeometry& geometry = m_geometries[resultIndex];
            geometry.width = GetWidth();
            geometry.lumaHeight = m_nLumaHeight;
            geometry.chromaHeight = m_nChromaHeight;
            geometry.numChromaPlanes = m_nNumChromaPlanes;
            m_results[resultIndex].topFieldFirst = pDispInfo->top_field_first != 0;
        }

        // A progressive or woven picture goes to slot 1. With field output, the first field goes
        // to slot 0 and the second to slot 1. lastIndex records which slot holds the latest copy.
        const int slot = interlaced && pass % 2 == 0 ? 0 : 1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_results[resultIndex].lastIndex = slot;
            EnsureFrameBuffer(resultIndex, slot);
        }
        uint8_t* pFrame = m_results[resultIndex].frame[slot];
        const size_t nPitch = m_results[resultIndex].pitch[slot];

        CUDA_MEMCPY2D m = {};
        m.srcMemoryType = CU_MEMORYTYPE_DEVICE;
        m.srcDevice = dpSrcFrame;
        m.srcPitch = nSrcPitch;
        m.dstMemoryType = m_bUseDeviceFrame ? CU_MEMORYTYPE_DEVICE : CU_MEMORYTYPE_HOST;
        m.dstDevice = (CUdeviceptr)(m.dstHost = pFrame);
        m.dstPitch = nPitch;
        m.WidthInBytes = GetWidth() * m_nBPP;
        m.Height = m_nLumaHeight;
        QARN_CUDA_DRIVER_CALL(_processorId, cuMemcpy2DAsync(&m, m_cuvidStream));

        // In the mapped surface, chroma starts after the even surface height; in the packed buffer
        // it starts right after the output luma rows. So a 1081-row picture reads chroma from
        // surface row 1082 and writes it at buffer row 1081.
        m.srcDevice = (CUdeviceptr)((uint8_t*)dpSrcFrame + m.srcPitch * m_nSurfaceHeight);
        m.dstDevice = (CUdeviceptr)(m.dstHost = pFrame + m.dstPitch * m_nLumaHeight);
        m.Height = m_nChromaHeight;
        QARN_CUDA_DRIVER_CALL(_processorId, cuMemcpy2DAsync(&m, m_cuvidStream));

        // 4:4:4 has a second full-height chroma plane, one more surface height further on in the
        // source and one more luma height in the buffer.
        if (m_nNumChromaPlanes == 2) {
            m.srcDevice = (CUdeviceptr)((uint8_t*)dpSrcFrame + m.srcPitch * m_nSurfaceHeight * 2);
            m.dstDevice = (CUdeviceptr)(m.dstHost = pFrame + m.dstPitch * m_nLumaHeight * 2);
            m.Height = m_nChromaHeight;
            QARN_CUDA_DRIVER_CALL(_processorId, cuMemcpy2DAsync(&m, m_cuvidStream));
        }
        // The copies read the mapped surface and may write host memory, so they must finish before
        // the unmap and before the buffer is handed out.
        QARN_CUDA_DRIVER_CALL(_processorId, cuStreamSynchronize(m_cuvidStream));
        QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
        QARN_CUDA_DRIVER_CALL(_processorId, cuvidUnmapVideoFrame64(m_hDecoder, dpSrcFrame));

        if (pass == 0) {
            WriteSEIMessages(pDispInfo->picture_index);
        }
        // pass++ runs only for interlaced, non-woven pictures. It reads 0 on the first pass, so
        // the loop repeats once for the second field unless the field is unpaired. On the second
        // pass it reads 1, and the picture is done.
        if (interlaced && m_eDeinterlaceMode != cudaVideoDeinterlaceMode_Weave && (pass++ % 2 == 0) &&
            pDispInfo->repeat_first_field >= 0) {
            continue;
        }
        return 1;
    }
}

// For an AV1 stream with several operating points, selects m_nOperatingPoint, falling back to 0
// when it is out of range. It returns the point in the low bits with the all-layers flag at bit
// 10, so point 2 with all layers gives 2 | 1024 = 1026. Every other stream gets -1.
int VelkNvDecoder::GetOperatingPoint(CUVIDOPERATINGPOINTINFO* pOPInfo) {
    if (pOPInfo->codec == cudaVideoCodec_AV1 && pOPInfo->av1.operating_points_cnt > 1) {
        if (m_nOperatingPoint >= pOPInfo->av1.operating_points_cnt) {
            m_nOperatingPoint = 0;
        }
        printf("AV1 SVC clip: operating point count %d  ", pOPInfo->av1.operating_points_cnt);
        printf("Selected operating point: %d, IDC 0x%x bOutputAllLayers %d\n", m_nOperatingPoint,
               pOPInfo->av1.operating_points_idc[m_nOperatingPoint], m_bDispAllLayers);
        return static_cast<int>(m_nOperatingPoint | (m_bDispAllLayers << 10));
    }
    return -1;
}

// Keeps one picture's SEI until the picture is displayed, replacing what an earlier picture with
// the same index left. An index at or beyond kMaxDecodeSurfaces is rejected with 0.
int VelkNvDecoder::GetSEIMessage(CUVIDSEIMESSAGEINFO* pSEIMessageInfo) {
    const unsigned picIdx = pSEIMessageInfo->picIdx;
    if (picIdx >= static_cast<unsigned>(kMaxDecodeSurfaces)) {
        printf("Invalid picture index (%d)\n", static_cast<int>(picIdx));
        return 0;
    }
    // Kept as the parser gives them (each message header followed by the payloads) until the
    // picture is displayed.
    std::vector<uint8_t>& buffer = m_seiMessagesByPicture[picIdx];
    buffer.clear();
    size_t payloadSize = 0;
    // The payloads arrive as one block whose length is the sum of the message sizes. For example,
    // sizes 10 and 6 copy 16 payload bytes after the two headers.
    for (unsigned i = 0; i < pSEIMessageInfo->sei_message_count; i++) {
        const CUVIDSEIMESSAGE& message = pSEIMessageInfo->pSEIMessage[i];
        const uint8_t* header = reinterpret_cast<const uint8_t*>(&message);
        buffer.insert(buffer.end(), header, header + sizeof(message));
        payloadSize += message.sei_message_size;
    }
    const uint8_t* payload = static_cast<const uint8_t*>(pSEIMessageInfo->pSEIData);
    if (payload != nullptr) {
        buffer.insert(buffer.end(), payload, payload + payloadSize);
    }
    return 1;
}

// Appends a displayed picture's stored SEI bytes to the file and clears them, so each picture's
// messages are written once. Nothing happens when extraction is off or the index is out of range.
void VelkNvDecoder::WriteSEIMessages(int nPicIdx) {
    if (m_fpSEI == nullptr || nPicIdx < 0 || nPicIdx >= kMaxDecodeSurfaces) {
        return;
    }
    std::vector<uint8_t>& buffer = m_seiMessagesByPicture[nPicIdx];
    if (!buffer.empty()) {
        fwrite(buffer.data(), 1, buffer.size(), m_fpSEI);
        buffer.clear();
    }
}

}  // namespace nvcsdk_12_1
