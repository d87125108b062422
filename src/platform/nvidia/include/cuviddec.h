// NVDEC decoder interface: the subset this code base uses (decoder creation, capabilities, picture
// decoding, decode status, reconfiguration, frame mapping and the context lock), written for our builds.
// Names and numeric values are the published ones, so the code compiles unchanged against the vendor's
// header when QARN_VIDEO_CODEC_SDK_DIR points at it.
#ifndef QARN_CUVIDDEC_H
#define QARN_CUVIDDEC_H

#include <cuda.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* CUvideodecoder;
typedef struct _CUcontextlock_st* CUvideoctxlock;

typedef enum cudaVideoCodec_enum {
    cudaVideoCodec_MPEG1 = 0,
    cudaVideoCodec_MPEG2 = 1,
    cudaVideoCodec_MPEG4 = 2,
    cudaVideoCodec_VC1 = 3,
    cudaVideoCodec_H264 = 4,
    cudaVideoCodec_JPEG = 5,
    cudaVideoCodec_H264_SVC = 6,
    cudaVideoCodec_H264_MVC = 7,
    cudaVideoCodec_HEVC = 8,
    cudaVideoCodec_VP8 = 9,
    cudaVideoCodec_VP9 = 10,
    cudaVideoCodec_AV1 = 11,
    cudaVideoCodec_NumCodecs = 12,
    // Uncompressed input, named by four-character codes.
    cudaVideoCodec_YUV420 = (('I' << 24) | ('Y' << 16) | ('U' << 8) | ('V')),
    cudaVideoCodec_YV12 = (('Y' << 24) | ('V' << 16) | ('1' << 8) | ('2')),
    cudaVideoCodec_NV12 = (('N' << 24) | ('V' << 16) | ('1' << 8) | ('2')),
    cudaVideoCodec_YUYV = (('Y' << 24) | ('U' << 16) | ('Y' << 8) | ('V')),
    cudaVideoCodec_UYVY = (('U' << 24) | ('Y' << 16) | ('V' << 8) | ('Y'))
} cudaVideoCodec;

typedef enum cudaVideoSurfaceFormat_enum {
    cudaVideoSurfaceFormat_NV12 = 0,
    cudaVideoSurfaceFormat_P016 = 1,
    cudaVideoSurfaceFormat_YUV444 = 2,
    cudaVideoSurfaceFormat_YUV444_16Bit = 3
} cudaVideoSurfaceFormat;

typedef enum cudaVideoDeinterlaceMode_enum {
    cudaVideoDeinterlaceMode_Weave = 0,
    cudaVideoDeinterlaceMode_Bob = 1,
    cudaVideoDeinterlaceMode_Adaptive = 2
} cudaVideoDeinterlaceMode;

typedef enum cudaVideoChromaFormat_enum {
    cudaVideoChromaFormat_Monochrome = 0,
    cudaVideoChromaFormat_420 = 1,
    cudaVideoChromaFormat_422 = 2,
    cudaVideoChromaFormat_444 = 3
} cudaVideoChromaFormat;

typedef enum cudaVideoCreateFlags_enum {
    cudaVideoCreate_Default = 0x00,
    cudaVideoCreate_PreferCUDA = 0x01,
    cudaVideoCreate_PreferDXVA = 0x02,
    cudaVideoCreate_PreferCUVID = 0x04
} cudaVideoCreateFlags;

typedef enum cuvidDecodeStatus_enum {
    cuvidDecodeStatus_Invalid = 0,
    cuvidDecodeStatus_InProgress = 1,
    cuvidDecodeStatus_Success = 2,
    cuvidDecodeStatus_Error = 8,
    cuvidDecodeStatus_Error_Concealed = 9
} cuvidDecodeStatus;

// Capability query: the caller fills codec, chroma format and bit depth; the driver the rest.
typedef struct _CUVIDDECODECAPS {
    cudaVideoCodec eCodecType;
    cudaVideoChromaFormat eChromaFormat;
    unsigned int nBitDepthMinus8;
    unsigned int reserved1[3];
    unsigned char bIsSupported;
    unsigned char nNumNVDECs;
    unsigned short nOutputFormatMask;  // bit n set: cudaVideoSurfaceFormat n is supported
    unsigned int nMaxWidth;
    unsigned int nMaxHeight;
    unsigned int nMaxMBCount;
    unsigned short nMinWidth;
    unsigned short nMinHeight;
    unsigned char bIsHistogramSupported;
    unsigned char nCounterBitDepth;
    unsigned short nMaxHistogramBins;
    unsigned int reserved3[10];
} CUVIDDECODECAPS;

typedef struct _CUVIDDECODECREATEINFO {
    unsigned long ulWidth;
    unsigned long ulHeight;
    unsigned long ulNumDecodeSurfaces;
    cudaVideoCodec CodecType;
    cudaVideoChromaFormat ChromaFormat;
    unsigned long ulCreationFlags;
    unsigned long bitDepthMinus8;
    unsigned long ulIntraDecodeOnly;
    unsigned long ulMaxWidth;
    unsigned long ulMaxHeight;
    unsigned long Reserved1;
    // Source area of the decoded picture that is scaled to the target; all zero: the whole picture.
    struct {
        short left;
        short top;
        short right;
        short bottom;
    } display_area;
    cudaVideoSurfaceFormat OutputFormat;
    cudaVideoDeinterlaceMode DeinterlaceMode;
    unsigned long ulTargetWidth;
    unsigned long ulTargetHeight;
    unsigned long ulNumOutputSurfaces;
    CUvideoctxlock vidLock;
    struct {
        short left;
        short top;
        short right;
        short bottom;
    } target_rect;
    unsigned long enableHistogram;
    unsigned long Reserved2[4];
} CUVIDDECODECREATEINFO;

typedef struct _CUVIDRECONFIGUREDECODERINFO {
    unsigned int ulWidth;
    unsigned int ulHeight;
    unsigned int ulTargetWidth;
    unsigned int ulTargetHeight;
    unsigned int ulNumDecodeSurfaces;
    unsigned int reserved1[12];
    struct {
        short left;
        short top;
        short right;
        short bottom;
    } display_area;
    struct {
        short left;
        short top;
        short right;
        short bottom;
    } target_rect;
    unsigned int reserved2[11];
} CUVIDRECONFIGUREDECODERINFO;

// One picture (frame or field) to decode. The codec-specific part is opaque to this code base.
typedef struct _CUVIDPICPARAMS {
    int PicWidthInMbs;
    int FrameHeightInMbs;
    int CurrPicIdx;
    int field_pic_flag;
    int bottom_field_flag;
    int second_field;
    unsigned int nBitstreamDataLen;
    const unsigned char* pBitstreamData;
    unsigned int nNumSlices;
    const unsigned int* pSliceDataOffsets;
    int ref_pic_flag;
    int intra_pic_flag;
    unsigned int Reserved[30];
    union {
        unsigned int CodecReserved[1024];
    } CodecSpecific;
} CUVIDPICPARAMS;

// How a decoded picture is post-processed when it is mapped.
typedef struct _CUVIDPROCPARAMS {
    int progressive_frame;
    int second_field;
    int top_field_first;
    int unpaired_field;
    unsigned int reserved_flags;
    unsigned int reserved_zero;
    unsigned long long raw_input_dptr;
    unsigned int raw_input_pitch;
    unsigned int raw_input_format;
    unsigned long long raw_output_dptr;
    unsigned int raw_output_pitch;
    unsigned int Reserved1;
    CUstream output_stream;
    unsigned int Reserved[46];
    unsigned long long* histogram_dptr;
    void* Reserved2[1];
} CUVIDPROCPARAMS;

typedef struct _CUVIDGETDECODESTATUS {
    cuvidDecodeStatus decodeStatus;
    unsigned int reserved[31];
    void* pReserved[8];
} CUVIDGETDECODESTATUS;

CUresult CUDAAPI cuvidGetDecoderCaps(CUVIDDECODECAPS* pdc);
CUresult CUDAAPI cuvidCreateDecoder(CUvideodecoder* phDecoder, CUVIDDECODECREATEINFO* pdci);
CUresult CUDAAPI cuvidDestroyDecoder(CUvideodecoder hDecoder);
CUresult CUDAAPI cuvidDecodePicture(CUvideodecoder hDecoder, CUVIDPICPARAMS* pPicParams);
CUresult CUDAAPI cuvidGetDecodeStatus(CUvideodecoder hDecoder, int nPicIdx,
                                      CUVIDGETDECODESTATUS* pDecodeStatus);
CUresult CUDAAPI cuvidReconfigureDecoder(CUvideodecoder hDecoder,
                                         CUVIDRECONFIGUREDECODERINFO* pDecReconfigParams);

// Maps the post-processed picture into device memory; each mapping holds one of the decoder's output
// surfaces until it is unmapped.
CUresult CUDAAPI cuvidMapVideoFrame64(CUvideodecoder hDecoder, int nPicIdx, unsigned long long* pDevPtr,
                                      unsigned int* pPitch, CUVIDPROCPARAMS* pVPP);
CUresult CUDAAPI cuvidUnmapVideoFrame64(CUvideodecoder hDecoder, unsigned long long DevPtr);
#if defined(__x86_64) || defined(AMD64) || defined(_M_AMD64) || defined(__aarch64__) || defined(__LP64__)
#define cuvidMapVideoFrame cuvidMapVideoFrame64
#define cuvidUnmapVideoFrame cuvidUnmapVideoFrame64
#endif

CUresult CUDAAPI cuvidCtxLockCreate(CUvideoctxlock* pLock, CUcontext ctx);
CUresult CUDAAPI cuvidCtxLockDestroy(CUvideoctxlock lck);
CUresult CUDAAPI cuvidCtxLock(CUvideoctxlock lck, unsigned int reserved_flags);
CUresult CUDAAPI cuvidCtxUnlock(CUvideoctxlock lck, unsigned int reserved_flags);

#ifdef __cplusplus
}
#endif

#endif
