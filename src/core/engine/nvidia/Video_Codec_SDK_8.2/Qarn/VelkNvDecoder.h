// The SDK 8.2 build's wrapper of the NVDEC parser and hardware decoder. Each Decode parses one packet on
// the caller's stream and returns the pictures it completed: an array of picture buffers (NV12, or P016
// for deeper streams, one pitch for all) with a parallel array of NVDEC display records (time stamp,
// field order). An interlaced picture is handed out as its two fields, one after the other, unless
// field splitting is off; then as one frame. The arrays and buffers stay valid until the next Decode;
// DecodeLockFrame hands the buffers to the caller until UnlockFrame. Callbacks run inside Decode, on the
// caller's thread; an optional external mutex is held around each parse. Every failing driver or NVDEC
// call ends the process (status 17).
#pragma once

#include <cuda.h>
#include <nvcuvid.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QarnDecoderArea.h"
#include "QarnNvdecFormat.h"
#include "QarnNvidiaDecoder.h"

namespace nvcsdk_8_2 {

// The size a picture of the last Decode was copied out with. A new sequence inside that Decode changes
// the decoder's sizes before the caller reads the pictures of the sequence before it.
class QarnDecodedFrameSize {
public:
    int width = 0;
    int height = 0;
    int pitch = 0;
};

class VelkNvDecoder : public QarnNvidiaDecoder {
public:
    // nWidth and nHeight are not used: the stream's sequence header sets the sizes.
    VelkNvDecoder(const std::string& processorId, CUcontext cuContext, int nWidth, int nHeight,
                  bool bUseDeviceFrame, cudaVideoCodec eCodec, bool bDisableFieldSplit,
                  std::mutex* pMutex = nullptr, bool bLowLatency = false, bool bDeviceFramePitched = false,
                  const QarnRect* pCropRect = nullptr, const QarnDim* pResizeDim = nullptr, int maxWidth = 0,
                  int maxHeight = 0);
    ~VelkNvDecoder() override;

    // Parses one packet (null or empty: end of stream) with the time stamp flag added to nFlags.
    bool Decode(const uint8_t* pData, int nSize, uint8_t*** pppFrame, int* pnFrameReturned,
                uint32_t nFlags = 0, CUVIDPARSERDISPINFO** ppDispInfo = nullptr, int64_t nTimestamp = 0,
                CUstream stream = 0);
    // The same, but the returned buffers belong to the caller until UnlockFrame gives them back.
    bool DecodeLockFrame(const uint8_t* pData, int nSize, uint8_t*** pppFrame, int* pnFrameReturned,
                         uint32_t nFlags = 0, CUVIDPARSERDISPINFO** ppDispInfo = nullptr,
                         int64_t nTimestamp = 0, CUstream stream = 0);
    void UnlockFrame(uint8_t** ppFrame, int nFrame);

    // Valid once the first sequence has been seen. Width and height are even.
    int GetWidth() const { return static_cast<int>(m_nWidth); }
    int GetHeight() const { return static_cast<int>(m_nHeight); }
    int GetFrameSize() const;
    int GetDeviceFramePitch() const { return static_cast<int>(m_nDeviceFramePitch); }
    int GetBitDepth() const { return m_nBitDepthMinus8 + 8; }
    // The size of picture `index` of the last Decode (0 <= index < the count it returned).
    const QarnDecodedFrameSize& GetDecodedFrameSize(int index) const { return m_vFrameSize[index]; }
    const CUVIDEOFORMAT& GetVideoFormatInfo() const { return m_videoFormat; }

    static const char* GetDecodeStatusString(cuvidDecodeStatus eDecodeStatus);

private:
    static int CUDAAPI HandleVideoSequenceProc(void* pUserData, CUVIDEOFORMAT* pVideoFormat);
    static int CUDAAPI HandlePictureDecodeProc(void* pUserData, CUVIDPICPARAMS* pPicParams);
    static int CUDAAPI HandlePictureDisplayProc(void* pUserData, CUVIDPARSERDISPINFO* pDispInfo);

    int HandleVideoSequence(CUVIDEOFORMAT* pVideoFormat);
    int HandlePictureDecode(CUVIDPICPARAMS* pPicParams);
    int HandlePictureDisplay(CUVIDPARSERDISPINFO* pDispInfo);
    int ReconfigureDecoder(CUVIDEOFORMAT* pVideoFormat, int nDecodeSurface);
    // Picture and surface sizes from the display area, crop or resize; returns the display area to pass.
    CUVIDDECODECREATEINFO CreateInfo(const CUVIDEOFORMAT* pVideoFormat, int nDecodeSurface);
    bool DecodeFrames(const uint8_t* pData, int nSize, uint8_t*** pppFrame, int* pnFrameReturned,
                      uint32_t nFlags, CUVIDPARSERDISPINFO** ppDispInfo, int64_t nTimestamp, CUstream stream,
                      bool bLock);
    uint8_t* NextFrameBuffer();
    void FreeFrameBuffer(uint8_t* pFrame);
    void FreeAllFrameBuffers();
    void FreeRetiredFrameBuffers();

    CUcontext m_cuContext = nullptr;
    CUvideoctxlock m_ctxLock = nullptr;
    std::mutex* m_pMutex = nullptr;
    CUvideoparser m_hParser = nullptr;
    CUvideodecoder m_hDecoder = nullptr;
    CUstream m_cuvidStream = 0;  // the stream of the Decode in progress

    const bool m_bUseDeviceFrame;
    const bool m_bDeviceFramePitched;
    const bool m_bDisableFieldSplit;
    cudaVideoCodec m_eCodec;
    CUVIDEOFORMAT m_videoFormat = {};
    int m_nBitDepthMinus8 = 0;
    cudaVideoSurfaceFormat m_eOutputFormat = cudaVideoSurfaceFormat_NV12;
    unsigned m_nWidth = 0;
    unsigned m_nHeight = 0;
    unsigned m_nSurfaceHeight = 0;
    unsigned m_nMaxWidth = 0;
    unsigned m_nMaxHeight = 0;
    QarnRect m_cropRect;
    QarnDim m_resizeDim;
    size_t m_nDeviceFramePitch = 0;

    QarnNvdecPictureOrder m_pictureOrder;

    // Buffers of the current size this decoder owns; from m_nFirstCurrentFrame on, the first of them
    // hold the pictures of the current Decode.
    std::vector<uint8_t*> m_vpFrame;
    // Buffers of an earlier size that still hold pictures of the current Decode (a sequence changed the
    // size inside it), in the order of those pictures; freed at the start of the next Decode.
    std::vector<uint8_t*> m_vpFrameRetired;
    // Buffers DecodeLockFrame handed to the caller, with the size generation they were made for: one of
    // an earlier size is freed, not reused, when it comes back.
    std::map<uint8_t*, unsigned> m_lockedFrames;
    unsigned m_nSizeGeneration = 1;      // counts the size changes; 0 marks a buffer of an earlier size
    std::vector<uint8_t*> m_vpFrameRet;  // handed out by the last Decode
    std::vector<QarnDecodedFrameSize> m_vFrameSize;  // parallel to m_vpFrameRet
    std::vector<CUVIDPARSERDISPINFO> m_vDispInfo;
    int m_nDecodedFrame = 0;
    int m_nFirstCurrentFrame = 0;  // pictures of the current Decode in retired buffers
};

}  // namespace nvcsdk_8_2
