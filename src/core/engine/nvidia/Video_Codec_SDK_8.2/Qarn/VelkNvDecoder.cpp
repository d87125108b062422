/*
 * Wraps an NVDEC parser and decoder. DecodeFrames feeds one packet to the parser, whose callbacks
 * create or reconfigure the decoder on a sequence header, decode pictures, and copy each displayed
 * picture (each field, when fields are split) into a frame buffer from the m_vpFrame pool.
 * m_nDecodedFrame counts the pictures of the current call, and m_nFirstCurrentFrame marks where
 * pictures of the current size begin. On a size change, buffers that already hold this call's
 * pictures move to m_vpFrameRetired and are freed at the next call. Locked buffers carry their
 * size generation, so UnlockFrame frees those of an older size instead of reusing them.
 */
#include "VelkNvDecoder.h"

#include <algorithm>

#include "QarnNvdecFormat.h"
#include "QarnNvidiaFatal.h"

namespace nvcsdk_8_2 {

namespace {

// Rounds up to the next even number by adding 1 and clearing bit 0: 1919 gives 1920, and 1080
// stays 1080.
unsigned EvenUp(unsigned value) {
    return (value + 1) & ~1u;
}

// Decode surfaces by codec (the stream's own minimum is not used by this build).
int GetNumDecodeSurfaces(cudaVideoCodec eCodec, unsigned nWidth, unsigned nHeight) {
    // The count depends only on the codec and, for HEVC, on the coded size; this value is what
    // HandleVideoSequence returns to the parser.
    switch (eCodec) {
        case cudaVideoCodec_VP9:
            return 12;
        case cudaVideoCodec_H264:
        case cudaVideoCodec_H264_SVC:
        case cudaVideoCodec_H264_MVC:
            return 20;
        // Example: 1920 x 1088 is 2,088,960 samples, no more than 35651584 >> 2 = 8,912,896, so
        // maxDpb is 24, capped to 16, plus 4 gives 20. 7680 x 4320 is 33,177,600 samples, above
        // three quarters of the limit (26,738,688), so it keeps 6 and gets 10.
        case cudaVideoCodec_HEVC: {
            // The HEVC level limit on the decoded picture buffer, by picture size in luma samples.
            const unsigned long long maxLumaPS = 35651584;
            const unsigned long long samples = static_cast<unsigned long long>(nWidth) * nHeight;
            int maxDpb = 6;
            if (samples <= maxLumaPS >> 2) {
                maxDpb = 24;
            } else if (samples <= maxLumaPS >> 1) {
                maxDpb = 12;
            } else if (samples <= (maxLumaPS * 3) >> 2) {
                maxDpb = 8;
            }
            // The cap of 16 plus 4 spare surfaces bounds HEVC to between 10 and 20 surfaces.
            return std::min(maxDpb, 16) + 4;
        }
        default:
            // Every codec not listed, MPEG-2 and AV1 included, gets 8.
            return 8;
    }
}

}  // namespace

// The two unnamed ints are ignored. Negative maximum sizes become 0, and HandleVideoSequence later
// raises them to at least the coded size.
VelkNvDecoder::VelkNvDecoder(const std::string& processorId, CUcontext cuContext, int, int,
                             bool bUseDeviceFrame, cudaVideoCodec eCodec, bool bDisableFieldSplit,
                             std::mutex* pMutex, bool bLowLatency, bool bDeviceFramePitched,
                             const QarnRect* pCropRect, const QarnDim* pResizeDim, int maxWidth,
                             int maxHeight)
    : QarnNvidiaDecoder(processorId),
      m_cuContext(cuContext),
      m_pMutex(pMutex),
      m_bUseDeviceFrame(bUseDeviceFrame),
      m_bDeviceFramePitched(bDeviceFramePitched),
      m_bDisableFieldSplit(bDisableFieldSplit),
      m_eCodec(eCodec),
      m_nMaxWidth(maxWidth > 0 ? maxWidth : 0),
      m_nMaxHeight(maxHeight > 0 ? maxHeight : 0) {
    // Crop and resize are copied only when given; otherwise the members keep their initial values,
    // and CreateInfo applies each one only when both of its fields are nonzero.
    if (pCropRect != nullptr) {
        m_cropRect = *pCropRect;
    }
    if (pResizeDim != nullptr) {
        m_resizeDim = *pResizeDim;
    }
    // The lock is handed to the decoder as vidLock in CreateInfo, so it must outlive the decoder;
    // the destructor destroys it last.
    QARN_CUDA_DRIVER_CALL(_processorId, cuvidCtxLockCreate(&m_ctxLock, m_cuContext));

    CUVIDPARSERPARAMS videoParserParameters = {};
    videoParserParameters.CodecType = eCodec;
    // A placeholder: the surface count returned by the sequence callback replaces it once the
    // first sequence header is parsed.
    videoParserParameters.ulMaxNumDecodeSurfaces = 1;
    // With low latency, a picture goes to the display callback as soon as it is decoded; otherwise
    // the parser may hold back one picture.
    videoParserParameters.ulMaxDisplayDelay = bLowLatency ? 0 : 1;
    // The static Proc callbacks cast this pointer back to reach the member handlers.
    videoParserParameters.pUserData = this;
    videoParserParameters.pfnSequenceCallback = HandleVideoSequenceProc;
    videoParserParameters.pfnDecodePicture = HandlePictureDecodeProc;
    videoParserParameters.pfnDisplayPicture = HandlePictureDisplayProc;
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
    QARN_CUDA_DRIVER_CALL(_processorId, cuvidCreateVideoParser(&m_hParser, &videoParserParameters));
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
}

// The parser is destroyed before the decoder, so no callback can reach a decoder that is already
// gone. Buffers are freed while the context is current, because cuMemFree needs it.
VelkNvDecoder::~VelkNvDecoder() {
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
    if (m_hParser != nullptr) {
        QARN_CUDA_DRIVER_CALL(_processorId, cuvidDestroyVideoParser(m_hParser));
    }
    if (m_hDecoder != nullptr) {
        QARN_CUDA_DRIVER_CALL(_processorId, cuvidDestroyDecoder(m_hDecoder));
    }
    FreeAllFrameBuffers();
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
    // The context lock goes last, after the decoder that was created with it.
    QARN_CUDA_DRIVER_CALL(_processorId, cuvidCtxLockDestroy(m_ctxLock));
}

// Bytes in one picture: 1920 x 1080 at 8 bits is 1920 x 1620 = 3,110,400, and twice that for any
// bit depth above 8. Dimensions are even, so height x 3 / 2 is exact.
int VelkNvDecoder::GetFrameSize() const {
    return static_cast<int>(m_nWidth * (m_nHeight * 3 / 2) * (m_nBitDepthMinus8 ? 2 : 1));
}

// Any value outside the four known statuses maps to "cuvidDecodeStatus_Invalid".
const char* VelkNvDecoder::GetDecodeStatusString(cuvidDecodeStatus eDecodeStatus) {
    switch (eDecodeStatus) {
        case cuvidDecodeStatus_Success:
            return "cuvidDecodeStatus_Success";
        case cuvidDecodeStatus_Error:
            return "cuvidDecodeStatus_Error";
        case cuvidDecodeStatus_Error_Concealed:
            return "cuvidDecodeStatus_Error_Concealed";
        case cuvidDecodeStatus_InProgress:
            return "cuvidDecodeStatus_InProgress";
        default:
            return "cuvidDecodeStatus_Invalid";
    }
}

// The returned buffers stay in the pool, so their pictures must be read before the next Decode
// overwrites them.
bool VelkNvDecoder::Decode(const uint8_t* pData, int nSize, uint8_t*** pppFrame, int* pnFrameReturned,
                           uint32_t nFlags, CUVIDPARSERDISPINFO** ppDispInfo, int64_t nTimestamp,
                           CUstream stream) {
    return DecodeFrames(pData, nSize, pppFrame, pnFrameReturned, nFlags, ppDispInfo, nTimestamp, stream,
                        false);
}

// The returned buffers leave the pool until UnlockFrame, so later calls cannot overwrite them.
bool VelkNvDecoder::DecodeLockFrame(const uint8_t* pData, int nSize, uint8_t*** pppFrame,
                                    int* pnFrameReturned, uint32_t nFlags, CUVIDPARSERDISPINFO** ppDispInfo,
                                    int64_t nTimestamp, CUstream stream) {
    return DecodeFrames(pData, nSize, pppFrame, pnFrameReturned, nFlags, ppDispInfo, nTimestamp, stream,
                        true);
}

// The parser callbacks run inside cuvidParseVideoData, on this thread, so they see the per-call
// state that is reset below.
bool VelkNvDecoder::DecodeFrames(const uint8_t* pData, int nSize, uint8_t*** pppFrame, int* pnFrameReturned,
                                 uint32_t nFlags, CUVIDPARSERDISPINFO** ppDispInfo, int64_t nTimestamp,
                                 CUstream stream, bool bLock) {
    if (m_hParser == nullptr) {
        QARN_CUDA_EXIT_MESSAGE(_processorId, "Parser not initialized.");
    }
    // Counting restarts at 0, so this call's pictures are written into pool buffers from index 0
    // onwards, reusing the buffers of the previous call.
    m_cuvidStream = stream;
    m_nDecodedFrame = 0;
    m_nFirstCurrentFrame = 0;
    m_vFrameSize.clear();
    CUVIDSOURCEDATAPACKET packet = {};
    packet.payload = pData;
    // A negative size is sent as an empty payload, which is then flagged as end of stream.
    packet.payload_size = nSize > 0 ? nSize : 0;
    packet.flags = nFlags | CUVID_PKT_TIMESTAMP;
    packet.timestamp = nTimestamp;
    // A null or empty packet marks the end of the stream, so the parser passes on any pictures it
    // still holds.
    if (pData == nullptr || nSize <= 0) {
        packet.flags |= CUVID_PKT_ENDOFSTREAM;
    }
    {
        // The mutex is optional; when given, it serializes parsing and context use with other
        // holders of the same mutex.
        std::unique_lock<std::mutex> lock;
        if (m_pMutex != nullptr) {
            lock = std::unique_lock<std::mutex>(*m_pMutex);
        }
        QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
        // The caller has collected the pictures of the last Decode.
        FreeRetiredFrameBuffers();
        QARN_CUDA_DRIVER_CALL(_processorId, cuvidParseVideoData(m_hParser, &packet));
        QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
    }
    // Pictures in buffers of an earlier size (shown before a new sequence inside this Decode) come first.
    const int nCurrent = m_nDecodedFrame - m_nFirstCurrentFrame;
    // The returned list has the retired buffers first, then the current ones. Example: 2 pictures
    // shown at the old size and 3 at the new size give m_nDecodedFrame 5, m_nFirstCurrentFrame 2
    // and nCurrent 3, so the list holds 5 buffers, in the same order as m_vDispInfo and
    // m_vFrameSize.
    m_vpFrameRet = m_vpFrameRetired;
    m_vpFrameRet.insert(m_vpFrameRet.end(), m_vpFrame.begin(), m_vpFrame.begin() + nCurrent);
    // Retired buffers are stamped with generation 0. A retired buffer exists only after
    // m_nSizeGeneration has been increased, so 0 never equals the current generation, and
    // UnlockFrame frees these buffers.
    if (bLock) {
        // The caller keeps these buffers until UnlockFrame; later pictures get others.
        for (uint8_t* pFrame : m_vpFrameRetired) {
            m_lockedFrames[pFrame] = 0;
        }
        m_vpFrameRetired.clear();
        for (int i = 0; i < nCurrent; ++i) {
            m_lockedFrames[m_vpFrame[i]] = m_nSizeGeneration;
        }
        m_vpFrame.erase(m_vpFrame.begin(), m_vpFrame.begin() + nCurrent);
    }
    // These pointers refer to member vectors and remain valid only until the next decode call
    // rebuilds the vectors.
    if (pppFrame != nullptr) {
        *pppFrame = m_vpFrameRet.data();
    }
    // The count includes retired pictures, and it counts each field separately when fields are
    // split.
    if (pnFrameReturned != nullptr) {
        *pnFrameReturned = m_nDecodedFrame;
    }
    if (ppDispInfo != nullptr) {
        *ppDispInfo = m_vDispInfo.data();
    }
    // Every path that reaches this line returns true.
    return true;
}

// Buffers stamped with an older generation are freed. Any other pointer, whether stamped with the
// current generation or not found in the map, is appended to the pool for reuse.
void VelkNvDecoder::UnlockFrame(uint8_t** ppFrame, int nFrame) {
    for (int i = 0; i < nFrame; ++i) {
        const auto locked = m_lockedFrames.find(ppFrame[i]);
        if (locked != m_lockedFrames.end() && locked->second != m_nSizeGeneration) {
            // Too small or too large for the pictures of the current size.
            m_lockedFrames.erase(locked);
            // The context is pushed because a device buffer is freed with cuMemFree, which needs a
            // current context.
            QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
            FreeFrameBuffer(ppFrame[i]);
            QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
            continue;
        }
        if (locked != m_lockedFrames.end()) {
            m_lockedFrames.erase(locked);
        }
        m_vpFrame.push_back(ppFrame[i]);
    }
}

// pUserData is the this pointer set in the constructor; the parser's return value is passed back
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

// Besides building the create info, this sets m_nWidth, m_nHeight and m_nSurfaceHeight, which
// later sizes buffers and copies. Call it only where those new sizes should take effect.
CUVIDDECODECREATEINFO VelkNvDecoder::CreateInfo(const CUVIDEOFORMAT* pVideoFormat, int nDecodeSurface) {
    CUVIDDECODECREATEINFO info = {};
    info.ulWidth = pVideoFormat->coded_width;
    info.ulHeight = pVideoFormat->coded_height;
    info.ulNumDecodeSurfaces = nDecodeSurface;
    info.CodecType = pVideoFormat->codec;
    info.ChromaFormat = pVideoFormat->chroma_format;
    info.ulCreationFlags = cudaVideoCreate_PreferCUVID;
    info.bitDepthMinus8 = pVideoFormat->bit_depth_luma_minus8;
    info.ulIntraDecodeOnly = 0;
    info.ulMaxWidth = m_nMaxWidth;
    info.ulMaxHeight = m_nMaxHeight;
    info.OutputFormat = m_eOutputFormat;
    // Fields can only be mapped one by one from a decoder that deinterlaces.
    info.DeinterlaceMode = pVideoFormat->progressive_sequence || m_bDisableFieldSplit
                               ? cudaVideoDeinterlaceMode_Weave
                               : cudaVideoDeinterlaceMode_Bob;
    // Two output surfaces are enough here, because HandlePictureDisplay unmaps each picture before
    // it maps the next.
    info.ulNumOutputSurfaces = 2;
    info.vidLock = m_ctxLock;

    // By default the output size is the display area. Crop, if set, replaces it, and a resize
    // setting replaces either one.
    unsigned width = pVideoFormat->display_area.right - pVideoFormat->display_area.left;
    unsigned height = pVideoFormat->display_area.bottom - pVideoFormat->display_area.top;
    // The crop applies only when right and bottom are both nonzero. Example: a 1920 x 1080 display
    // area with a crop of (0, 0, 1280, 720) outputs 1280 x 720.
    if (m_cropRect.r && m_cropRect.b) {
        info.display_area.left = static_cast<short>(m_cropRect.l);
        info.display_area.top = static_cast<short>(m_cropRect.t);
        info.display_area.right = static_cast<short>(m_cropRect.r);
        info.display_area.bottom = static_cast<short>(m_cropRect.b);
        width = m_cropRect.r - m_cropRect.l;
        height = m_cropRect.b - m_cropRect.t;
    }
    // A resize of 853 x 480 becomes 854 x 480 after EvenUp.
    if (m_resizeDim.w && m_resizeDim.h) {
        width = m_resizeDim.w;
        height = m_resizeDim.h;
    }
    // Even sizes: every buffer holds height x 3 / 2 rows of NV12, which an odd height would not fit.
    m_nWidth = EvenUp(width);
    m_nHeight = EvenUp(height);
    // The decoder writes surfaces at the target height, so chroma starts this many rows into a
    // mapped surface; HandlePictureDisplay uses this offset.
    m_nSurfaceHeight = m_nHeight;
    info.ulTargetWidth = m_nWidth;
    info.ulTargetHeight = m_nHeight;
    return info;
}

int VelkNvDecoder::HandleVideoSequence(CUVIDEOFORMAT* pVideoFormat) {
    // The format check: the sequence's description, then what the GPU can decode.
    qarnLogVideoInputInformation(_processorId, pVideoFormat, __FILE__, __LINE__);
    const CUVIDDECODECAPS decodecaps =
        qarnCheckDecoderCaps(_processorId, m_cuContext, pVideoFormat, __FILE__, __LINE__);
    // The coded size, not the display size, decides the HEVC surface count.
    const int nDecodeSurface =
        GetNumDecodeSurfaces(pVideoFormat->codec, pVideoFormat->coded_width, pVideoFormat->coded_height);
    // Any sequence header after the first goes through reconfiguration; its return value becomes
    // the parser's new surface count.
    if (m_hDecoder != nullptr) {
        return ReconfigureDecoder(pVideoFormat, nDecodeSurface);
    }

    m_eCodec = pVideoFormat->codec;
    m_nBitDepthMinus8 = pVideoFormat->bit_depth_luma_minus8;
    // Any luma bit depth above 8 uses P016, which doubles the bytes per sample in every buffer.
    m_eOutputFormat = m_nBitDepthMinus8 ? cudaVideoSurfaceFormat_P016 : cudaVideoSurfaceFormat_NV12;
    // The caps mask holds one bit per surface format, indexed by its enum value.
    if (!(decodecaps.nOutputFormatMask & (1 << m_eOutputFormat))) {
        QARN_CUDA_EXIT_MESSAGE(_processorId, "No supported output format found");
    }
    m_videoFormat = *pVideoFormat;
    // The maxima are raised to at least the first coded size and become ulMaxWidth/ulMaxHeight,
    // the bounds that later in-place reconfiguration must stay within.
    m_nMaxWidth = std::max(m_nMaxWidth, pVideoFormat->coded_width);
    m_nMaxHeight = std::max(m_nMaxHeight, pVideoFormat->coded_height);

    CUVIDDECODECREATEINFO videoDecodeCreateInfo = CreateInfo(pVideoFormat, nDecodeSurface);
    qarnLogDecodingParams(_processorId, videoDecodeCreateInfo, __FILE__, __LINE__);
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
    QARN_CUDA_DRIVER_CALL(_processorId, cuvidCreateDecoder(&m_hDecoder, &videoDecodeCreateInfo));
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
    // Returning a count above 1 replaces the placeholder set in the constructor.
    return nDecodeSurface;
}

int VelkNvDecoder::ReconfigureDecoder(CUVIDEOFORMAT* pVideoFormat, int nDecodeSurface) {
    const QarnSequenceChange change = qarnCheckReconfigurable(
        _processorId, m_videoFormat, pVideoFormat, m_nMaxWidth, m_nMaxHeight, true, __FILE__, __LINE__);
    // Returning 1 leaves the parser's surface count unchanged and keeps the stored format.
    if (change == QarnSequenceChange::Ignore) {
        return 1;
    }
    const bool recreate = change == QarnSequenceChange::Recreate;
    if (recreate) {
        qarnLogDecoderRecreated(_processorId, pVideoFormat, m_nMaxWidth, m_nMaxHeight, __FILE__, __LINE__);
        m_nMaxWidth = std::max(m_nMaxWidth, pVideoFormat->coded_width);
        m_nMaxHeight = std::max(m_nMaxHeight, pVideoFormat->coded_height);
    }
    // Only coded size and display area are compared, because crop and resize settings are fixed
    // for this object.
    const bool sizeChange = pVideoFormat->coded_width != m_videoFormat.coded_width ||
                            pVideoFormat->coded_height != m_videoFormat.coded_height ||
                            pVideoFormat->display_area.right != m_videoFormat.display_area.right ||
                            pVideoFormat->display_area.left != m_videoFormat.display_area.left ||
                            pVideoFormat->display_area.bottom != m_videoFormat.display_area.bottom ||
                            pVideoFormat->display_area.top != m_videoFormat.display_area.top;
    m_videoFormat = *pVideoFormat;
    // The new format is stored even when the size is unchanged, so later display calls see its
    // progressive flag.
    if (!sizeChange) {
        return 1;
    }
    // The pictures of earlier Decode calls were collected; those of the previous sequence shown in this
    // Decode keep their buffers until the caller has read them. The next pictures get buffers of the new
    // size.
    CUVIDDECODECREATEINFO info = CreateInfo(pVideoFormat, nDecodeSurface);
    CUVIDRECONFIGUREDECODERINFO reconfigParams = {};
    reconfigParams.ulWidth = pVideoFormat->coded_width;
    reconfigParams.ulHeight = pVideoFormat->coded_height;
    reconfigParams.display_area.left = info.display_area.left;
    reconfigParams.display_area.top = info.display_area.top;
    reconfigParams.display_area.right = info.display_area.right;
    reconfigParams.display_area.bottom = info.display_area.bottom;
    reconfigParams.ulTargetWidth = info.ulTargetWidth;
    reconfigParams.ulTargetHeight = info.ulTargetHeight;
    reconfigParams.ulNumDecodeSurfaces = nDecodeSurface;
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
    // Example: a pool of 6 buffers with 2 pictures already shown in this call moves those 2 to the
    // retired list and frees the other 4, which were sized for the old format.
    const int nHeld = m_nDecodedFrame - m_nFirstCurrentFrame;
    m_vpFrameRetired.insert(m_vpFrameRetired.end(), m_vpFrame.begin(), m_vpFrame.begin() + nHeld);
    for (size_t i = nHeld; i < m_vpFrame.size(); ++i) {
        FreeFrameBuffer(m_vpFrame[i]);
    }
    m_vpFrame.clear();
    // The next picture starts at index 0 of the now empty pool, which causes a buffer of the new
    // size to be allocated.
    m_nFirstCurrentFrame = m_nDecodedFrame;
    // Buffers locked before this point now carry an older generation, so UnlockFrame frees them.
    ++m_nSizeGeneration;
    if (recreate) {
        // Reconfiguring cannot go past the size the decoder was created with: a new one for the new size.
        QARN_CUDA_DRIVER_CALL(_processorId, cuvidDestroyDecoder(m_hDecoder));
        m_hDecoder = nullptr;
        QARN_CUDA_DRIVER_CALL(_processorId, cuvidCreateDecoder(&m_hDecoder, &info));
    } else {
        // CreateInfo has already set the new target size; reconfiguring keeps the same decoder
        // handle.
        QARN_CUDA_DRIVER_CALL(_processorId, cuvidReconfigureDecoder(m_hDecoder, &reconfigParams));
    }
    QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
    return nDecodeSurface;
}

// Returning 1 tells the parser to continue.
int VelkNvDecoder::HandlePictureDecode(CUVIDPICPARAMS* pPicParams) {
    m_pictureOrder.decode(_processorId, m_cuContext, m_hDecoder, pPicParams, __FILE__, __LINE__);
    return 1;
}

// The index is relative to the first picture of the current size, so buffers from before a size
// change are never handed out again.
uint8_t* VelkNvDecoder::NextFrameBuffer() {
    const size_t index = static_cast<size_t>(m_nDecodedFrame - m_nFirstCurrentFrame);
    if (index < m_vpFrame.size()) {
        return m_vpFrame[index];
    }
    uint8_t* pFrame = nullptr;
    if (m_bUseDeviceFrame) {
        // With a pitched layout the driver chooses the pitch for rows of width x bytes per sample,
        // over height x 3 / 2 rows. Otherwise the pitch is the row width in bytes, with no
        // padding.
        if (m_bDeviceFramePitched) {
            // clang-format off
            QARN_CUDA_DRIVER_CALL(_processorId, cuMemAllocPitch((CUdeviceptr*)&pFrame, &m_nDeviceFramePitch, m_nWidth * (m_nBitDepthMinus8 ? 2 : 1), m_nHeight * 3 / 2, 16));
            // clang-format on
        } else {
            m_nDeviceFramePitch = m_nWidth * (m_nBitDepthMinus8 ? 2 : 1);
            QARN_CUDA_DRIVER_CALL(_processorId, cuMemAlloc((CUdeviceptr*)&pFrame, GetFrameSize()));
        }
    } else {
        m_nDeviceFramePitch = m_nWidth * (m_nBitDepthMinus8 ? 2 : 1);
        pFrame = new uint8_t[GetFrameSize()];
    }
    // The new buffer is appended at index, because the pool is filled in order.
    m_vpFrame.push_back(pFrame);
    return pFrame;
}

// The buffer must have been allocated under the same m_bUseDeviceFrame setting: cuMemFree for
// device memory, delete[] for host memory.
void VelkNvDecoder::FreeFrameBuffer(uint8_t* pFrame) {
    if (m_bUseDeviceFrame) {
        QARN_CUDA_DRIVER_CALL(_processorId, cuMemFree((CUdeviceptr)pFrame));
    } else {
        delete[] pFrame;
    }
}

// Pool and retired buffers are freed; buffers still held in m_lockedFrames are not in either list.
void VelkNvDecoder::FreeAllFrameBuffers() {
    for (uint8_t* pFrame : m_vpFrame) {
        FreeFrameBuffer(pFrame);
    }
    m_vpFrame.clear();
    FreeRetiredFrameBuffers();
}

void VelkNvDecoder::FreeRetiredFrameBuffers() {
    for (uint8_t* pFrame : m_vpFrameRetired) {
        FreeFrameBuffer(pFrame);
    }
    m_vpFrameRetired.clear();
}

// An interlaced sequence produces two output pictures per display call unless field splitting is
// off. Example: one interlaced picture increases m_nDecodedFrame by 2, and both entries share the
// same display info.
int VelkNvDecoder::HandlePictureDisplay(CUVIDPARSERDISPINFO* pDispInfo) {
    const bool interlaced = !m_videoFormat.progressive_sequence;
    const int fields = interlaced && !m_bDisableFieldSplit ? 2 : 1;
    for (int field = 0; field < fields; ++field) {
        CUVIDPROCPARAMS videoProcessingParameters = {};
        videoProcessingParameters.progressive_frame = !interlaced;
        videoProcessingParameters.second_field = field;
        videoProcessingParameters.top_field_first = pDispInfo->top_field_first;
        // A negative repeat_first_field is taken to mean the field has no partner.
        videoProcessingParameters.unpaired_field = pDispInfo->repeat_first_field < 0;
        videoProcessingParameters.output_stream = m_cuvidStream;

        unsigned long long dpSrcFrame = 0;
        unsigned int nSrcPitch = 0;
        QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPushCurrent(m_cuContext));
        QARN_CUDA_DRIVER_CALL(
            _processorId, cuvidMapVideoFrame64(m_hDecoder, pDispInfo->picture_index, &dpSrcFrame, &nSrcPitch,
                                               &videoProcessingParameters));
        // Decode status is checked once per picture, not once per field.
        if (field == 0) {
            m_pictureOrder.checkStatus(_processorId, m_hDecoder, pDispInfo->picture_index, __FILE__,
                                       __LINE__);
        }

        uint8_t* pFrame = NextFrameBuffer();
        const size_t widthInBytes = m_nWidth * (m_nBitDepthMinus8 ? 2 : 1);
        CUDA_MEMCPY2D m = {};
        m.srcMemoryType = CU_MEMORYTYPE_DEVICE;
        m.srcDevice = dpSrcFrame;
        m.srcPitch = nSrcPitch;
        m.dstMemoryType = m_bUseDeviceFrame ? CU_MEMORYTYPE_DEVICE : CU_MEMORYTYPE_HOST;
        m.dstDevice = (CUdeviceptr)(m.dstHost = pFrame);
        m.dstPitch = m_nDeviceFramePitch;
        m.WidthInBytes = widthInBytes;
        m.Height = m_nHeight;
        // Luma is copied first, then height / 2 rows of interleaved chroma, taken from row
        // m_nSurfaceHeight of the surface and written after m_nHeight rows of the buffer.
        QARN_CUDA_DRIVER_CALL(_processorId, cuMemcpy2DAsync(&m, m_cuvidStream));
        m.srcDevice = (CUdeviceptr)((uint8_t*)dpSrcFrame + m.srcPitch * m_nSurfaceHeight);
        m.dstDevice = (CUdeviceptr)(m.dstHost = pFrame + m.dstPitch * m_nHeight);
        m.Height = m_nHeight / 2;
        QARN_CUDA_DRIVER_CALL(_processorId, cuMemcpy2DAsync(&m, m_cuvidStream));
        // The copies are asynchronous and read the mapped surface, so the stream is synchronized
        // before unmapping; a host buffer is therefore also complete when the callback returns.
        QARN_CUDA_DRIVER_CALL(_processorId, cuStreamSynchronize(m_cuvidStream));
        QARN_CUDA_DRIVER_CALL(_processorId, cuCtxPopCurrent(NULL));
        QARN_CUDA_DRIVER_CALL(_processorId, cuvidUnmapVideoFrame64(m_hDecoder, dpSrcFrame));

        // Display info is kept per output picture, so it is indexed by m_nDecodedFrame and grows
        // as needed.
        if (m_vDispInfo.size() <= static_cast<size_t>(m_nDecodedFrame)) {
            m_vDispInfo.resize(m_nDecodedFrame + 1);
        }
        m_vDispInfo[m_nDecodedFrame] = *pDispInfo;
        QarnDecodedFrameSize size;
        size.width = static_cast<int>(m_nWidth);
        size.height = static_cast<int>(m_nHeight);
        size.pitch = static_cast<int>(m_nDeviceFramePitch);
        // Each picture's size is recorded, because pictures in one call can differ in size around
        // a reconfiguration.
        m_vFrameSize.push_back(size);
        m_nDecodedFrame++;
    }
    return 1;
}

}  // namespace nvcsdk_8_2
