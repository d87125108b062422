// The engine's wrapper of the NVDEC parser and hardware decoder. Packets go in through Decode; the
// parser calls back synchronously (inside Decode, on the caller's thread) to create or reconfigure
// the decoder, to decode and to display pictures. Every displayed picture (or each field of it, with
// bob or adaptive deinterlacing) is copied into a device buffer owned by this wrapper and kept with its
// time stamp until GetFrame hands it out; the next Decode reuses the results from the start, so the
// caller collects them all first. Every failing driver or NVDEC call ends the process (status 17).
#pragma once

#include <cuda.h>
#include <nvcuvid.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "QarnDecoderArea.h"
#include "QarnNvdecFormat.h"
#include "QarnNvidiaDecoder.h"

namespace nvcsdk_12_1 {

// How the engine asks for a decoder.
class QarnNvidiaDecoderConstruct {
public:
    CUcontext cuContext = nullptr;
    bool bUseDeviceFrame = false;
    cudaVideoCodec eCodec = cudaVideoCodec_H264;
    bool bLowLatency = false;
    bool bDeviceFramePitched = false;
    const QarnRect* pCropRect = nullptr;
    const QarnDim* pResizeDim = nullptr;
    bool bExtractUserSEIMessage = false;
    int32_t maxWidth = 0;
    int32_t maxHeight = 0;
    bool bForceZeroLatency = false;
    int32_t deinterlaceMode = -1;  // a cudaVideoDeinterlaceMode, -1: not set
    int32_t clockRate = 0;
};

// One decoded picture. Slot 1 holds a progressive picture; slot 0 an interlaced one decoded as a frame
// (weave); with bob or adaptive slot 0 holds the first field and slot 1 the second. The buffers belong
// to the decoder.
class QarnCuvidResult {
public:
    bool topFieldFirst = false;
    int lastIndex = 0;  // the last slot filled
    uint8_t* frame[2] = {nullptr, nullptr};
    size_t pitch[2] = {0, 0};
};

// The size of a picture as it was copied out: a later sequence may change the decoder's sizes before
// the picture is collected.
class QarnFrameGeometry {
public:
    int width = 0;  // GetWidth() of the picture
    int lumaHeight = 0;
    int chromaHeight = 0;
    int numChromaPlanes = 0;
};

class VelkNvDecoder : public QarnNvidiaDecoder {
public:
    VelkNvDecoder(const std::string& processorId, const QarnNvidiaDecoderConstruct& construct);
    ~VelkNvDecoder() override;

    // Parses one packet; returns the number of pictures ready for GetFrame.
    int Decode(const uint8_t* pData, int nSize, int nFlags = 0, int64_t nTimestamp = 0);
    // The next ready picture and its time stamp; an all-zero result when none is left.
    QarnCuvidResult GetFrame(int64_t* pTimestamp = nullptr);
    // The geometry of the picture GetFrame returned last.
    const QarnFrameGeometry& GetFrameGeometry() const { return m_lastFrameGeometry; }
    // A geometry that holds every picture of the stream (the sizes at the maximum coded size).
    QarnFrameGeometry GetMaxFrameGeometry() const;
    // Takes the oldest result out (its buffers then belong to the caller) / gives one back for reuse.
    QarnCuvidResult GetLockedFrame(int64_t* pTimestamp = nullptr);
    void UnlockFrame(QarnCuvidResult* pResult);
    // Asks for a new crop or resize at the next reconfiguration; frees every picture buffer.
    int setReconfigParams(const QarnRect* pCropRect, const QarnDim* pResizeDim);

    // Valid once the first sequence has been seen.
    int GetWidth() const;
    int GetHeight() const;
    int GetChromaHeight() const;
    int GetNumChromaPlanes() const;
    int GetBitDepth() const;
    int GetBPP() const;
    int GetFrameSize() const;
    const CUVIDEOFORMAT& GetVideoFormatInfo() const;
    cudaVideoSurfaceFormat GetOutputFormat() const { return m_eOutputFormat; }
    const char* GetCodecString(cudaVideoCodec eCodec) const;
    int GetDeinterlaceMode() const { return m_eDeinterlaceMode; }

private:
    static int CUDAAPI HandleVideoSequenceProc(void* pUserData, CUVIDEOFORMAT* pVideoFormat);
    static int CUDAAPI HandlePictureDecodeProc(void* pUserData, CUVIDPICPARAMS* pPicParams);
    static int CUDAAPI HandlePictureDisplayProc(void* pUserData, CUVIDPARSERDISPINFO* pDispInfo);
    static int CUDAAPI HandleOperatingPointProc(void* pUserData, CUVIDOPERATINGPOINTINFO* pOPInfo);
    static int CUDAAPI HandleSEIMessagesProc(void* pUserData, CUVIDSEIMESSAGEINFO* pSEIMessageInfo);

    int HandleVideoSequence(CUVIDEOFORMAT* pVideoFormat);
    int HandlePictureDecode(CUVIDPICPARAMS* pPicParams);
    int HandlePictureDisplay(CUVIDPARSERDISPINFO* pDispInfo);
    int GetOperatingPoint(CUVIDOPERATINGPOINTINFO* pOPInfo);
    int GetSEIMessage(CUVIDSEIMESSAGEINFO* pSEIMessageInfo);
    int ReconfigureDecoder(CUVIDEOFORMAT* pVideoFormat);
    // Creates the hardware decoder for the sequence (first sequence, or one larger than the maximum).
    int CreateDecoder(CUVIDEOFORMAT* pVideoFormat, int nDecodeSurface);

    // Capability checks; for a new decoder also the choice of the output format.
    void CheckDecoderCaps(const CUVIDEOFORMAT* pVideoFormat);
    // Picture and surface sizes from the display area, crop or resize; returns the display area to
    // pass to NVDEC (all zero: the picture's own).
    QarnRect ComputeSizes(const CUVIDEOFORMAT* pVideoFormat);
    // Buffer of one result slot, (re)allocated when it is missing or smaller than the current picture.
    void EnsureFrameBuffer(size_t resultIndex, int slot);
    void FreeFrameBuffer(QarnCuvidResult& result, int slot);
    void FreeAllFrameBuffers();
    void WriteSEIMessages(int nPicIdx);

    CUcontext m_cuContext = nullptr;
    CUvideoctxlock m_ctxLock = nullptr;
    CUvideoparser m_hParser = nullptr;
    CUvideodecoder m_hDecoder = nullptr;
    CUstream m_cuvidStream = nullptr;

    cudaVideoCodec m_eCodec = cudaVideoCodec_NumCodecs;
    CUVIDEOFORMAT m_videoFormat = {};
    cudaVideoChromaFormat m_eChromaFormat = cudaVideoChromaFormat_420;
    int m_nBitDepthMinus8 = 0;
    int m_nBPP = 1;
    cudaVideoSurfaceFormat m_eOutputFormat = cudaVideoSurfaceFormat_NV12;

    unsigned m_nWidth = 0;
    unsigned m_nLumaHeight = 0;
    unsigned m_nChromaHeight = 0;
    unsigned m_nNumChromaPlanes = 0;
    unsigned m_nSurfaceWidth = 0;
    unsigned m_nSurfaceHeight = 0;
    QarnRect m_displayRect;
    QarnRect m_cropRect;
    QarnDim m_resizeDim;
    unsigned m_nMaxWidth = 0;
    unsigned m_nMaxHeight = 0;

    bool m_bUseDeviceFrame = false;
    bool m_bDeviceFramePitched = false;
    bool m_bForceZeroLatency = false;
    bool m_bExtractSEIMessage = false;
    bool m_bReconfigExternal = false;
    bool m_bReconfigExtPPChange = false;
    int m_eDeinterlaceMode = -1;

    unsigned m_nOperatingPoint = 0;
    bool m_bDispAllLayers = false;

    int m_readyCount = 0;
    int m_returnIndex = 0;
    QarnNvdecPictureOrder m_pictureOrder;

    // Bytes per row and rows each slot buffer was allocated with, parallel to m_results.
    class SlotSize {
    public:
        size_t widthInBytes[2] = {0, 0};
        size_t rows[2] = {0, 0};
    };
    std::vector<QarnCuvidResult> m_results;       // guarded by m_mutex
    std::vector<SlotSize> m_slotSizes;            // guarded by m_mutex
    std::vector<int64_t> m_timestamps;            // guarded by m_mutex
    std::vector<QarnFrameGeometry> m_geometries;  // guarded by m_mutex
    QarnFrameGeometry m_lastFrameGeometry;
    std::mutex m_mutex;

    int64_t m_lastTimestamp = 0;

    // Only with SEI extraction, which the engine never asks for.
    FILE* m_fpSEI = nullptr;
    std::vector<std::vector<uint8_t>> m_seiMessagesByPicture;
};

}  // namespace nvcsdk_12_1
