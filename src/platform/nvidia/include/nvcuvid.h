// NVDEC video parser interface: the subset this code base uses (parser creation, packet parsing and the
// sequence, decode, display, operating point and SEI callbacks), written for our builds with the
// published names and values.
#ifndef QARN_NVCUVID_H
#define QARN_NVCUVID_H

#include "cuviddec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* CUvideoparser;
typedef long long CUvideotimestamp;

// Description of a coded sequence, handed to the sequence callback on the first sequence and on
// every change.
typedef struct {
    cudaVideoCodec codec;
    struct {
        unsigned int numerator;
        unsigned int denominator;
    } frame_rate;
    unsigned char progressive_sequence;
    unsigned char bit_depth_luma_minus8;
    unsigned char bit_depth_chroma_minus8;
    unsigned char min_num_decode_surfaces;
    unsigned int coded_width;
    unsigned int coded_height;
    struct {
        int left;
        int top;
        int right;
        int bottom;
    } display_area;
    cudaVideoChromaFormat chroma_format;
    unsigned int bitrate;
    struct {
        int x;
        int y;
    } display_aspect_ratio;
    struct {
        unsigned char video_format : 3;
        unsigned char video_full_range_flag : 1;
        unsigned char reserved_zero_bits : 4;
        unsigned char color_primaries;
        unsigned char transfer_characteristics;
        unsigned char matrix_coefficients;
    } video_signal_description;
    unsigned int seqhdr_data_length;
} CUVIDEOFORMAT;

typedef struct {
    unsigned int max_width;
    unsigned int max_height;
    unsigned char reserved[1016];
} CUVIDAV1SEQHDR;

// The sequence callback's format is the first member of this record; seqhdr_data_length tells how
// much of the union is valid.
typedef struct {
    CUVIDEOFORMAT format;
    union {
        CUVIDAV1SEQHDR av1;
        unsigned char raw_seqhdr_data[1024];
    };
} CUVIDEOFORMATEX;

typedef struct {
    cudaVideoCodec codec;
    union {
        struct {
            unsigned char operating_points_cnt;
            unsigned char reserved24_bits[3];
            unsigned short operating_points_idc[32];
        } av1;
        unsigned char CodecReserved[1024];
    };
} CUVIDOPERATINGPOINTINFO;

typedef struct _CUVIDSEIMESSAGE {
    unsigned char sei_message_type;
    unsigned char reserved[3];
    unsigned int sei_message_size;
} CUVIDSEIMESSAGE;

typedef struct _CUVIDSEIMESSAGEINFO {
    void* pSEIData;
    CUVIDSEIMESSAGE* pSEIMessage;
    unsigned int sei_message_count;
    unsigned int picIdx;
} CUVIDSEIMESSAGEINFO;

// One picture ready for display, in display order.
typedef struct _CUVIDPARSERDISPINFO {
    int picture_index;
    int progressive_frame;
    int top_field_first;
    int repeat_first_field;  // 1 or 2: extra fields or frames to show; -1: an unpaired field
    CUvideotimestamp timestamp;
} CUVIDPARSERDISPINFO;

typedef enum {
    CUVID_PKT_ENDOFSTREAM = 0x01,
    CUVID_PKT_TIMESTAMP = 0x02,
    CUVID_PKT_DISCONTINUITY = 0x04,
    CUVID_PKT_ENDOFPICTURE = 0x08,
    CUVID_PKT_NOTIFY_EOS = 0x10
} CUvideopacketflags;

typedef struct _CUVIDSOURCEDATAPACKET {
    unsigned long flags;
    unsigned long payload_size;
    const unsigned char* payload;
    CUvideotimestamp timestamp;
} CUVIDSOURCEDATAPACKET;

// Sequence callback result: 0 fails, 1 keeps the parser's surface count, above 1 sets it.
typedef int(CUDAAPI* PFNVIDSEQUENCECALLBACK)(void*, CUVIDEOFORMAT*);
typedef int(CUDAAPI* PFNVIDDECODECALLBACK)(void*, CUVIDPICPARAMS*);
typedef int(CUDAAPI* PFNVIDDISPLAYCALLBACK)(void*, CUVIDPARSERDISPINFO*);
// Operating point callback result: -1 for no choice, else the point with bit 10 = output all layers.
typedef int(CUDAAPI* PFNVIDOPPOINTCALLBACK)(void*, CUVIDOPERATINGPOINTINFO*);
typedef int(CUDAAPI* PFNVIDSEIMSGCALLBACK)(void*, CUVIDSEIMESSAGEINFO*);

typedef struct _CUVIDPARSERPARAMS {
    cudaVideoCodec CodecType;
    unsigned int ulMaxNumDecodeSurfaces;
    unsigned int ulClockRate;  // time stamp units per second; 0: 10 MHz
    unsigned int ulErrorThreshold;
    unsigned int ulMaxDisplayDelay;
    unsigned int bAnnexb : 1;
    unsigned int bMemoryOptimize : 1;
    unsigned int uReserved : 30;
    unsigned int uReserved1[4];
    void* pUserData;
    PFNVIDSEQUENCECALLBACK pfnSequenceCallback;
    PFNVIDDECODECALLBACK pfnDecodePicture;
    PFNVIDDISPLAYCALLBACK pfnDisplayPicture;
    PFNVIDOPPOINTCALLBACK pfnGetOperatingPoint;
    PFNVIDSEIMSGCALLBACK pfnGetSEIMsg;
    void* pvReserved2[5];
    CUVIDEOFORMATEX* pExtVideoInfo;
} CUVIDPARSERPARAMS;

CUresult CUDAAPI cuvidCreateVideoParser(CUvideoparser* pObj, CUVIDPARSERPARAMS* pParams);
CUresult CUDAAPI cuvidParseVideoData(CUvideoparser obj, CUVIDSOURCEDATAPACKET* pPacket);
CUresult CUDAAPI cuvidDestroyVideoParser(CUvideoparser obj);

#ifdef __cplusplus
}
#endif

#endif
