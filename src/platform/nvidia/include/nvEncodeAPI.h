/*
 * Our own declarations of the part of the NVENC encoder interface that the engine uses.
 *
 * Names and numeric values are the published ones, so that code written against this file also compiles
 * against the vendor's header (CMake option QARN_VIDEO_CODEC_SDK_DIR). Structure layouts and GUID values are
 * our own: a program built against this file runs only on a library built against it too (the soft platform),
 * and must compare GUIDs by their names, never by literal values.
 *
 * The interface version defaults to 12.1; a build for an older interface defines NVENCAPI_MAJOR_VERSION and
 * NVENCAPI_MINOR_VERSION before including this file (8 and 1 for the older plug-in).
 */
#ifndef QARN_PLATFORM_NVENCODEAPI_H
#define QARN_PLATFORM_NVENCODEAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NVENCAPI

#ifndef NVENCAPI_MAJOR_VERSION
/* Each default applies only when the build has not defined that macro before inclusion, so one can
   be set and the other inherited: defining only NVENCAPI_MAJOR_VERSION as 8 yields interface 8.1
   here, and defining only the minor leaves the major at 12. */
#define NVENCAPI_MAJOR_VERSION 12
#endif
#ifndef NVENCAPI_MINOR_VERSION
#define NVENCAPI_MINOR_VERSION 1
#endif

/* Packs the interface number with the major in the low byte and the minor at bit 24: 12.1 gives 12
   | (1 << 24) = 0x0100000C, and 8.1 gives 0x01000008. */
#define NVENCAPI_VERSION (NVENCAPI_MAJOR_VERSION | (NVENCAPI_MINOR_VERSION << 24))
/* A structure version keeps the interface number in its low bits, puts the structure's own number
   at bit 16 and sets bits 28 to 30. Bit 31 stays clear unless the caller ORs it in. For interface
   12.1, NVENCAPI_STRUCT_VERSION(1) is 0x0100000C | 0x00010000 | 0x70000000 = 0x7101000C. */
#define NVENCAPI_STRUCT_VERSION(ver) ((uint32_t)NVENCAPI_VERSION | ((ver) << 16) | (0x7 << 28))

/* Interface 8.1 numbered these structures lower than 12.1 does; a library serving both checks a client's
 * structures against the numbers of the interface that client opened its session with. */
#define QARN_NV_ENC_CONFIG_VER_8_1 (NVENCAPI_STRUCT_VERSION(6) | (1u << 31))
/* The 8.1 and 12.1 numbers are both built with NVENCAPI_STRUCT_VERSION, so each carries the
   interface bits of the build that includes this file, not those of the interface in its name. The
   two sets differ only in the structure number at bit 16 and, for the bitstream lock, in bit 31. */
#define QARN_NV_ENC_INITIALIZE_PARAMS_VER_8_1 (NVENCAPI_STRUCT_VERSION(5) | (1u << 31))
#define QARN_NV_ENC_REGISTER_RESOURCE_VER_8_1 NVENCAPI_STRUCT_VERSION(3)
#define QARN_NV_ENC_PIC_PARAMS_VER_8_1 (NVENCAPI_STRUCT_VERSION(4) | (1u << 31))
#define QARN_NV_ENC_LOCK_BITSTREAM_VER_8_1 NVENCAPI_STRUCT_VERSION(1)
/* Against the 8.1 set, the configuration moves from 6 to 8, initialization from 5 to 6, resource
   registration from 3 to 4, picture parameters from 4 to 6, and the bitstream lock from 1 to 2
   with bit 31 added. In a 12.1 build this one is 0x0100000C | 0x00080000 | 0x70000000 | 0x80000000
   = 0xF108000C. */
#define QARN_NV_ENC_CONFIG_VER_12_1 (NVENCAPI_STRUCT_VERSION(8) | (1u << 31))
#define QARN_NV_ENC_INITIALIZE_PARAMS_VER_12_1 (NVENCAPI_STRUCT_VERSION(6) | (1u << 31))
#define QARN_NV_ENC_REGISTER_RESOURCE_VER_12_1 NVENCAPI_STRUCT_VERSION(4)
#define QARN_NV_ENC_PIC_PARAMS_VER_12_1 (NVENCAPI_STRUCT_VERSION(6) | (1u << 31))
#define QARN_NV_ENC_LOCK_BITSTREAM_VER_12_1 (NVENCAPI_STRUCT_VERSION(2) | (1u << 31))
#if NVENCAPI_MAJOR_VERSION < 10
/* Token pasting turns QARN_NVENC_STRUCT_VER(NV_ENC_CONFIG) into QARN_NV_ENC_CONFIG_VER_8_1 for any
   major below 10. An 8.1 build thus gets 0x01000008 | 0x00060000 | 0x70000000 | 0x80000000 =
   0xF1060008 for NV_ENC_CONFIG_VER. */
#define QARN_NVENC_STRUCT_VER(name) QARN_##name##_VER_8_1
#else
/* Any major of 10 or above takes the 12.1 structure numbers. A build that defines major 11
   therefore gets those numbers combined with interface bits for 11. */
#define QARN_NVENC_STRUCT_VER(name) QARN_##name##_VER_12_1
#endif

/* This is the largest uint32_t, so it fits NV_ENC_CONFIG.gopLength, which is an unsigned 32-bit
   field. */
#define NVENC_INFINITE_GOPLENGTH 0xffffffff

#ifndef GUID_DEFINED
#define GUID_DEFINED
/* Declared only when no earlier header has defined GUID_DEFINED; on a platform whose headers
   already supply GUID, that type is used instead. Every initializer below lists its values in the
   order Data1, Data2, Data3, Data4, so any substitute must keep that field order. */
typedef struct {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
#endif

/* All four handle types are plain void*, so the compiler does not tell them apart. A
   registered-resource handle passed where a mapped input handle is expected compiles without a
   warning. */
typedef void* NV_ENC_INPUT_PTR;
typedef void* NV_ENC_OUTPUT_PTR;
typedef void* NV_ENC_REGISTERED_PTR;
typedef void* NV_ENC_CUSTREAM_PTR;

/* Codec GUIDs */
static const GUID NV_ENC_CODEC_H264_GUID = {
    0x51a0e5f1, 0x0264, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x02, 0x64}};
/* Like every GUID in this file, this one is static const, so each translation unit that includes
   the file gets its own copy. Compare GUIDs by their contents, field by field or with memcmp over
   sizeof(GUID), and never by address. */
static const GUID NV_ENC_CODEC_HEVC_GUID = {
    0x51a0e5f1, 0x0265, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x02, 0x65}};
static const GUID NV_ENC_CODEC_AV1_GUID = {
    0x51a0e5f1, 0x00a1, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0xa1}};

/* Profile GUIDs */
static const GUID NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID = {
    0x51a0e5f2, 0x0000, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x00}};
/* Profiles are told apart only by GUID contents. Code that picks a profile copies one of these
   named constants into NV_ENC_CONFIG.profileGUID rather than building a GUID from literals,
   because the values are private to this file. */
static const GUID NV_ENC_H264_PROFILE_BASELINE_GUID = {
    0x51a0e5f2, 0x0264, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x42}};
static const GUID NV_ENC_H264_PROFILE_MAIN_GUID = {
    0x51a0e5f2, 0x0264, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x4d}};
static const GUID NV_ENC_H264_PROFILE_HIGH_GUID = {
    0x51a0e5f2, 0x0264, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x64}};
static const GUID NV_ENC_H264_PROFILE_HIGH_444_GUID = {
    0x51a0e5f2, 0x0264, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0xf4}};
static const GUID NV_ENC_H264_PROFILE_STEREO_GUID = {
    0x51a0e5f2, 0x0264, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x80}};
static const GUID NV_ENC_H264_PROFILE_PROGRESSIVE_HIGH_GUID = {
    0x51a0e5f2, 0x0264, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x01, 0x64}};
static const GUID NV_ENC_H264_PROFILE_CONSTRAINED_HIGH_GUID = {
    0x51a0e5f2, 0x0264, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x02, 0x64}};
static const GUID NV_ENC_HEVC_PROFILE_MAIN_GUID = {
    0x51a0e5f2, 0x0265, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x01}};
static const GUID NV_ENC_HEVC_PROFILE_MAIN10_GUID = {
    0x51a0e5f2, 0x0265, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x02}};
static const GUID NV_ENC_HEVC_PROFILE_FREXT_GUID = {
    0x51a0e5f2, 0x0265, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x04}};
static const GUID NV_ENC_AV1_PROFILE_MAIN_GUID = {
    0x51a0e5f2, 0x00a1, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x00}};

/* Preset GUIDs of the current interface: P1 (fastest) to P7 (best quality) */
static const GUID NV_ENC_PRESET_P1_GUID = {
    0x51a0e5f3, 0x0001, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x01}};
/* Preset GUIDs reach the library through NV_ENC_INITIALIZE_PARAMS.presetGUID and through the
   presetGUID argument of both preset-configuration entry points, which take the GUID by value. */
static const GUID NV_ENC_PRESET_P2_GUID = {
    0x51a0e5f3, 0x0002, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x02}};
static const GUID NV_ENC_PRESET_P3_GUID = {
    0x51a0e5f3, 0x0003, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x03}};
static const GUID NV_ENC_PRESET_P4_GUID = {
    0x51a0e5f3, 0x0004, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x04}};
static const GUID NV_ENC_PRESET_P5_GUID = {
    0x51a0e5f3, 0x0005, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x05}};
static const GUID NV_ENC_PRESET_P6_GUID = {
    0x51a0e5f3, 0x0006, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x06}};
static const GUID NV_ENC_PRESET_P7_GUID = {
    0x51a0e5f3, 0x0007, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x07}};

/* Preset GUIDs of the older interface (8.x) */
static const GUID NV_ENC_PRESET_DEFAULT_GUID = {
    0x51a0e5f4, 0x0000, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x00}};
/* The 8.x presets have a different Data1 from the P-series, so a comparison against one set never
   matches a GUID taken from the other. */
static const GUID NV_ENC_PRESET_HP_GUID = {
    0x51a0e5f4, 0x0001, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x01}};
static const GUID NV_ENC_PRESET_HQ_GUID = {
    0x51a0e5f4, 0x0002, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x02}};
static const GUID NV_ENC_PRESET_BD_GUID = {
    0x51a0e5f4, 0x0003, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x03}};
static const GUID NV_ENC_PRESET_LOW_LATENCY_DEFAULT_GUID = {
    0x51a0e5f4, 0x0004, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x04}};
static const GUID NV_ENC_PRESET_LOW_LATENCY_HQ_GUID = {
    0x51a0e5f4, 0x0005, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x05}};
static const GUID NV_ENC_PRESET_LOW_LATENCY_HP_GUID = {
    0x51a0e5f4, 0x0006, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x06}};
static const GUID NV_ENC_PRESET_LOSSLESS_DEFAULT_GUID = {
    0x51a0e5f4, 0x0007, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x07}};
static const GUID NV_ENC_PRESET_LOSSLESS_HP_GUID = {
    0x51a0e5f4, 0x0008, 0x4a11, {0x9c, 0x71, 0x51, 0x0e, 0x00, 0x00, 0x00, 0x08}};

/* Every entry-point typedef below except PNVENCGETLASTERROR returns this type, and so do both
   library exports. Success is zero and every failure is nonzero, numbered 1 to 26 without gaps, so
   a test against NV_ENC_SUCCESS separates the two. */
typedef enum _NVENCSTATUS {
    NV_ENC_SUCCESS = 0,
    NV_ENC_ERR_NO_ENCODE_DEVICE = 1,
    NV_ENC_ERR_UNSUPPORTED_DEVICE = 2,
    NV_ENC_ERR_INVALID_ENCODERDEVICE = 3,
    NV_ENC_ERR_INVALID_DEVICE = 4,
    NV_ENC_ERR_DEVICE_NOT_EXIST = 5,
    NV_ENC_ERR_INVALID_PTR = 6,
    NV_ENC_ERR_INVALID_EVENT = 7,
    NV_ENC_ERR_INVALID_PARAM = 8,
    NV_ENC_ERR_INVALID_CALL = 9,
    NV_ENC_ERR_OUT_OF_MEMORY = 10,
    NV_ENC_ERR_ENCODER_NOT_INITIALIZED = 11,
    NV_ENC_ERR_UNSUPPORTED_PARAM = 12,
    NV_ENC_ERR_LOCK_BUSY = 13,
    NV_ENC_ERR_NOT_ENOUGH_BUFFER = 14,
    NV_ENC_ERR_INVALID_VERSION = 15,
    NV_ENC_ERR_MAP_FAILED = 16,
    NV_ENC_ERR_NEED_MORE_INPUT = 17,
    NV_ENC_ERR_ENCODER_BUSY = 18,
    NV_ENC_ERR_EVENT_NOT_REGISTERD = 19,
    NV_ENC_ERR_GENERIC = 20,
    NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY = 21,
    NV_ENC_ERR_UNIMPLEMENTED = 22,
    NV_ENC_ERR_RESOURCE_REGISTER_FAILED = 23,
    NV_ENC_ERR_RESOURCE_NOT_REGISTERED = 24,
    NV_ENC_ERR_RESOURCE_NOT_MAPPED = 25,
    NV_ENC_ERR_NEED_MORE_OUTPUT = 26
} NVENCSTATUS;

/* Used by NV_ENC_CONFIG.frameFieldMode. Numbering starts at 1, so a zero-filled NV_ENC_CONFIG
   holds a value that names no mode until this field is written. */
typedef enum _NV_ENC_PARAMS_FRAME_FIELD_MODE {
    NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME = 0x01,
    NV_ENC_PARAMS_FRAME_FIELD_MODE_FIELD = 0x02,
    NV_ENC_PARAMS_FRAME_FIELD_MODE_MBAFF = 0x03
} NV_ENC_PARAMS_FRAME_FIELD_MODE;

/* Used by rcParams.rateControlMode. Zero is CONSTQP, so zero-filled rate-control parameters select
   constant QP with all three constQP values at 0. */
typedef enum _NV_ENC_PARAMS_RC_MODE {
    NV_ENC_PARAMS_RC_CONSTQP = 0x0,
    NV_ENC_PARAMS_RC_VBR = 0x1,
    NV_ENC_PARAMS_RC_CBR = 0x2
} NV_ENC_PARAMS_RC_MODE;

/* Used by rcParams.multiPass. Zero is NV_ENC_MULTI_PASS_DISABLED, which is what a cleared
   structure carries. */
typedef enum _NV_ENC_MULTI_PASS {
    NV_ENC_MULTI_PASS_DISABLED = 0x0,
    NV_ENC_TWO_PASS_QUARTER_RESOLUTION = 0x1,
    NV_ENC_TWO_PASS_FULL_RESOLUTION = 0x2
} NV_ENC_MULTI_PASS;

/* Used by NV_ENC_INITIALIZE_PARAMS.tuningInfo and by the tuningInfo argument of
   PNVENCGETENCODEPRESETCONFIGEX. NV_ENC_TUNING_INFO_COUNT equals 5, one past the last tuning: it
   is a bound, not a tuning. */
typedef enum _NV_ENC_TUNING_INFO {
    NV_ENC_TUNING_INFO_UNDEFINED = 0,
    NV_ENC_TUNING_INFO_HIGH_QUALITY = 1,
    NV_ENC_TUNING_INFO_LOW_LATENCY = 2,
    NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY = 3,
    NV_ENC_TUNING_INFO_LOSSLESS = 4,
    NV_ENC_TUNING_INFO_COUNT
} NV_ENC_TUNING_INFO;

/* Shared by the useBFramesAsRef fields of the H.264, HEVC and AV1 configurations. Zero means
   disabled. */
typedef enum _NV_ENC_BFRAME_REF_MODE {
    NV_ENC_BFRAME_REF_MODE_DISABLED = 0x0,
    NV_ENC_BFRAME_REF_MODE_EACH = 0x1,
    NV_ENC_BFRAME_REF_MODE_MIDDLE = 0x2
} NV_ENC_BFRAME_REF_MODE;

/* Used by pictureStruct in both the picture parameters and the bitstream lock. Numbering starts at
   1, so zero names no structure. */
typedef enum _NV_ENC_PIC_STRUCT {
    NV_ENC_PIC_STRUCT_FRAME = 0x01,
    NV_ENC_PIC_STRUCT_FIELD_TOP_BOTTOM = 0x02,
    NV_ENC_PIC_STRUCT_FIELD_BOTTOM_TOP = 0x03
} NV_ENC_PIC_STRUCT;

/* Used by pictureType in the picture parameters and the bitstream lock. P is 0, so a cleared
   NV_ENC_PIC_PARAMS reads as type P. The values 0 to 7 are contiguous, and UNKNOWN stands apart at
   0xFF. */
typedef enum _NV_ENC_PIC_TYPE {
    NV_ENC_PIC_TYPE_P = 0x0,
    NV_ENC_PIC_TYPE_B = 0x01,
    NV_ENC_PIC_TYPE_I = 0x02,
    NV_ENC_PIC_TYPE_IDR = 0x03,
    NV_ENC_PIC_TYPE_BI = 0x04,
    NV_ENC_PIC_TYPE_SKIPPED = 0x05,
    NV_ENC_PIC_TYPE_INTRA_REFRESH = 0x06,
    NV_ENC_PIC_TYPE_NONREF_P = 0x07,
    NV_ENC_PIC_TYPE_UNKNOWN = 0xFF
} NV_ENC_PIC_TYPE;

/* Each flag is a single bit ORed into the uint32_t encodePicFlags. For example, FORCEIDR |
   OUTPUT_SPSPPS = 0x2 | 0x4 = 0x6, and 0 requests none of them. */
typedef enum _NV_ENC_PIC_FLAGS {
    NV_ENC_PIC_FLAG_FORCEINTRA = 0x1,
    NV_ENC_PIC_FLAG_FORCEIDR = 0x2,
    NV_ENC_PIC_FLAG_OUTPUT_SPSPPS = 0x4,
    NV_ENC_PIC_FLAG_EOS = 0x8
} NV_ENC_PIC_FLAGS;

/* Every named format except UNDEFINED is a distinct single bit, so formats can be tested with &.
   Used by INITIALIZE_PARAMS.bufferFormat, REGISTER_RESOURCE.bufferFormat,
   MAP_INPUT_RESOURCE.mappedBufferFmt and PIC_PARAMS.bufferFmt. A cleared structure carries
   UNDEFINED (zero). */
typedef enum _NV_ENC_BUFFER_FORMAT {
    NV_ENC_BUFFER_FORMAT_UNDEFINED = 0x00000000,
    NV_ENC_BUFFER_FORMAT_NV12 = 0x00000001,
    NV_ENC_BUFFER_FORMAT_YV12 = 0x00000010,
    NV_ENC_BUFFER_FORMAT_IYUV = 0x00000100,
    NV_ENC_BUFFER_FORMAT_YUV444 = 0x00001000,
    NV_ENC_BUFFER_FORMAT_YUV420_10BIT = 0x00010000,
    NV_ENC_BUFFER_FORMAT_YUV444_10BIT = 0x00100000,
    NV_ENC_BUFFER_FORMAT_ARGB = 0x01000000,
    NV_ENC_BUFFER_FORMAT_ARGB10 = 0x02000000,
    NV_ENC_BUFFER_FORMAT_AYUV = 0x04000000,
    NV_ENC_BUFFER_FORMAT_ABGR = 0x10000000,
    NV_ENC_BUFFER_FORMAT_ABGR10 = 0x20000000,
    NV_ENC_BUFFER_FORMAT_U8 = 0x40000000
} NV_ENC_BUFFER_FORMAT;

/* Selected in NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS.deviceType, next to the untyped device pointer. */
typedef enum _NV_ENC_DEVICE_TYPE {
    NV_ENC_DEVICE_TYPE_DIRECTX = 0x0,
    NV_ENC_DEVICE_TYPE_CUDA = 0x1,
    NV_ENC_DEVICE_TYPE_OPENGL = 0x2
} NV_ENC_DEVICE_TYPE;

/* Used by NV_ENC_REGISTER_RESOURCE.resourceType. Zero is DIRECTX, so a cleared registration names
   that type until the field is set. */
typedef enum _NV_ENC_INPUT_RESOURCE_TYPE {
    NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX = 0x0,
    NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR = 0x1,
    NV_ENC_INPUT_RESOURCE_TYPE_CUDAARRAY = 0x2,
    NV_ENC_INPUT_RESOURCE_TYPE_OPENGL_TEX = 0x3
} NV_ENC_INPUT_RESOURCE_TYPE;

/* Used by NV_ENC_REGISTER_RESOURCE.bufferUsage. Zero is NV_ENC_INPUT_IMAGE, the value a cleared
   registration carries. */
typedef enum _NV_ENC_BUFFER_USAGE {
    NV_ENC_INPUT_IMAGE = 0x0,
    NV_ENC_OUTPUT_MOTION_VECTOR = 0x1,
    NV_ENC_OUTPUT_BITSTREAM = 0x2
} NV_ENC_BUFFER_USAGE;

/* Used by NV_ENC_CREATE_BITSTREAM_BUFFER.memoryHeap. Zero leaves the choice to autoselect. */
typedef enum _NV_ENC_MEMORY_HEAP {
    NV_ENC_MEMORY_HEAP_AUTOSELECT = 0,
    NV_ENC_MEMORY_HEAP_VID = 1,
    NV_ENC_MEMORY_HEAP_SYSMEM_CACHED = 2,
    NV_ENC_MEMORY_HEAP_SYSMEM_UNCACHED = 3
} NV_ENC_MEMORY_HEAP;

/* Only autoselect is named. The level fields of the H.264, HEVC and AV1 configurations are plain
   uint32_t, so other levels are written as numbers and 0 means autoselect. */
typedef enum _NV_ENC_LEVEL { NV_ENC_LEVEL_AUTOSELECT = 0 } NV_ENC_LEVEL;

/* Used by videoFormat in the VUI block. The colour enums that follow feed the VUI block and also
   the AV1 configuration's colorPrimaries, transferCharacteristics and matrixCoefficients. */
typedef enum _NV_ENC_VUI_VIDEO_FORMAT {
    NV_ENC_VUI_VIDEO_FORMAT_COMPONENT = 0,
    NV_ENC_VUI_VIDEO_FORMAT_PAL = 1,
    NV_ENC_VUI_VIDEO_FORMAT_NTSC = 2,
    NV_ENC_VUI_VIDEO_FORMAT_SECAM = 3,
    NV_ENC_VUI_VIDEO_FORMAT_MAC = 4,
    NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED = 5
} NV_ENC_VUI_VIDEO_FORMAT;

/* Values jump from 12 to 22, so the range is not dense: a table indexed by this value needs 23
   entries, and zero is UNDEFINED rather than UNSPECIFIED (2). */
typedef enum _NV_ENC_VUI_COLOR_PRIMARIES {
    NV_ENC_VUI_COLOR_PRIMARIES_UNDEFINED = 0,
    NV_ENC_VUI_COLOR_PRIMARIES_BT709 = 1,
    NV_ENC_VUI_COLOR_PRIMARIES_UNSPECIFIED = 2,
    NV_ENC_VUI_COLOR_PRIMARIES_RESERVED = 3,
    NV_ENC_VUI_COLOR_PRIMARIES_BT470M = 4,
    NV_ENC_VUI_COLOR_PRIMARIES_BT470BG = 5,
    NV_ENC_VUI_COLOR_PRIMARIES_SMPTE170M = 6,
    NV_ENC_VUI_COLOR_PRIMARIES_SMPTE240M = 7,
    NV_ENC_VUI_COLOR_PRIMARIES_FILM = 8,
    NV_ENC_VUI_COLOR_PRIMARIES_BT2020 = 9,
    NV_ENC_VUI_COLOR_PRIMARIES_SMPTE428 = 10,
    NV_ENC_VUI_COLOR_PRIMARIES_SMPTE431 = 11,
    NV_ENC_VUI_COLOR_PRIMARIES_SMPTE432 = 12,
    NV_ENC_VUI_COLOR_PRIMARIES_JEDEC_P22 = 22
} NV_ENC_VUI_COLOR_PRIMARIES;

typedef enum _NV_ENC_VUI_TRANSFER_CHARACTERISTIC {
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_UNDEFINED = 0,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_BT709 = 1,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_UNSPECIFIED = 2,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_RESERVED = 3,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_BT470M = 4,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_BT470BG = 5,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_SMPTE170M = 6,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_SMPTE240M = 7,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_LINEAR = 8,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_LOG = 9,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_LOG_SQRT = 10,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_IEC61966_2_4 = 11,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_BT1361_ECG = 12,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_SRGB = 13,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_BT2020_10 = 14,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_BT2020_12 = 15,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_SMPTE2084 = 16,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_SMPTE428 = 17,
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC_ARIB_STD_B67 = 18
} NV_ENC_VUI_TRANSFER_CHARACTERISTIC;

/* Zero here is RGB, not UNSPECIFIED (2), so a zero-filled VUI block names the RGB matrix. */
typedef enum _NV_ENC_VUI_MATRIX_COEFFS {
    NV_ENC_VUI_MATRIX_COEFFS_RGB = 0,
    NV_ENC_VUI_MATRIX_COEFFS_BT709 = 1,
    NV_ENC_VUI_MATRIX_COEFFS_UNSPECIFIED = 2,
    NV_ENC_VUI_MATRIX_COEFFS_RESERVED = 3,
    NV_ENC_VUI_MATRIX_COEFFS_FCC = 4,
    NV_ENC_VUI_MATRIX_COEFFS_BT470BG = 5,
    NV_ENC_VUI_MATRIX_COEFFS_SMPTE170M = 6,
    NV_ENC_VUI_MATRIX_COEFFS_SMPTE240M = 7,
    NV_ENC_VUI_MATRIX_COEFFS_YCGCO = 8,
    NV_ENC_VUI_MATRIX_COEFFS_BT2020_NCL = 9,
    NV_ENC_VUI_MATRIX_COEFFS_BT2020_CL = 10,
    NV_ENC_VUI_MATRIX_COEFFS_SMPTE2085 = 11
} NV_ENC_VUI_MATRIX_COEFFS;

/* Capability names, in the published order. */
typedef enum _NV_ENC_CAPS {
    /* No enumerator has an explicit value, so each equals its position counting from 0:
       NUM_MAX_BFRAMES is 0 and WIDTH_MAX is 16. Inserting, removing or moving a name renumbers
       everything after it. */
    NV_ENC_CAPS_NUM_MAX_BFRAMES,
    NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES,
    NV_ENC_CAPS_SUPPORT_FIELD_ENCODING,
    NV_ENC_CAPS_SUPPORT_MONOCHROME,
    NV_ENC_CAPS_SUPPORT_FMO,
    NV_ENC_CAPS_SUPPORT_QPELMV,
    NV_ENC_CAPS_SUPPORT_BDIRECT_MODE,
    NV_ENC_CAPS_SUPPORT_CABAC,
    NV_ENC_CAPS_SUPPORT_ADAPTIVE_TRANSFORM,
    NV_ENC_CAPS_SUPPORT_STEREO_MVC,
    NV_ENC_CAPS_NUM_MAX_TEMPORAL_LAYERS,
    NV_ENC_CAPS_SUPPORT_HIERARCHICAL_PFRAMES,
    NV_ENC_CAPS_SUPPORT_HIERARCHICAL_BFRAMES,
    NV_ENC_CAPS_LEVEL_MAX,
    NV_ENC_CAPS_LEVEL_MIN,
    NV_ENC_CAPS_SEPARATE_COLOUR_PLANE,
    NV_ENC_CAPS_WIDTH_MAX,
    NV_ENC_CAPS_HEIGHT_MAX,
    NV_ENC_CAPS_SUPPORT_TEMPORAL_SVC,
    NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE,
    NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE,
    NV_ENC_CAPS_SUPPORT_DYN_FORCE_CONSTQP,
    NV_ENC_CAPS_SUPPORT_DYN_RCMODE_CHANGE,
    NV_ENC_CAPS_SUPPORT_SUBFRAME_READBACK,
    NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING,
    NV_ENC_CAPS_SUPPORT_INTRA_REFRESH,
    NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE,
    NV_ENC_CAPS_SUPPORT_DYNAMIC_SLICE_MODE,
    NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION,
    NV_ENC_CAPS_PREPROC_SUPPORT,
    NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT,
    NV_ENC_CAPS_MB_NUM_MAX,
    NV_ENC_CAPS_MB_PER_SEC_MAX,
    NV_ENC_CAPS_SUPPORT_YUV444_ENCODE,
    NV_ENC_CAPS_SUPPORT_LOSSLESS_ENCODE,
    NV_ENC_CAPS_SUPPORT_SAO,
    NV_ENC_CAPS_SUPPORT_MEONLY_MODE,
    NV_ENC_CAPS_SUPPORT_LOOKAHEAD,
    NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ,
    NV_ENC_CAPS_SUPPORT_10BIT_ENCODE,
    NV_ENC_CAPS_NUM_MAX_LTR_FRAMES,
    NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION,
    NV_ENC_CAPS_DYNAMIC_QUERY_ENCODER_CAPACITY,
    NV_ENC_CAPS_SUPPORT_BFRAME_REF_MODE,
    NV_ENC_CAPS_SUPPORT_EMPHASIS_LEVEL_MAP,
    NV_ENC_CAPS_WIDTH_MIN,
    NV_ENC_CAPS_HEIGHT_MIN,
    NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES,
    NV_ENC_CAPS_SUPPORT_ALPHA_LAYER_ENCODING,
    NV_ENC_CAPS_NUM_ENCODER_ENGINES,
    NV_ENC_CAPS_SINGLE_SLICE_INTRA_REFRESH,
    /* NV_ENC_CAPS_EXPOSED_COUNT equals 51, the number of names before it. It is a bound, not a
       capability to query. */
    NV_ENC_CAPS_EXPOSED_COUNT
} NV_ENC_CAPS;

/* The caller sets version to NV_ENC_CAPS_PARAM_VER and capsToQuery to a single capability. The
   answer comes back through the separate int* capsVal argument of nvEncGetEncodeCaps, not in this
   structure. */
typedef struct _NV_ENC_CAPS_PARAM {
    uint32_t version;
    NV_ENC_CAPS capsToQuery;
    uint32_t reserved[62];
} NV_ENC_CAPS_PARAM;
/* This is NVENCAPI_STRUCT_VERSION(1), which is 0x7101000C in a 12.1 build. The rate-control,
   open-session, bitstream-buffer and sequence-payload versions share that number, so the number
   alone does not identify the structure. */
#define NV_ENC_CAPS_PARAM_VER NVENCAPI_STRUCT_VERSION(1)

/* One QP per picture type. The same type serves constQP, minQP, maxQP and initialRCQP in the
   rate-control parameters. */
typedef struct _NV_ENC_QP {
    uint32_t qpInterP;
    uint32_t qpInterB;
    uint32_t qpIntra;
} NV_ENC_QP;

/* The bit fields fill exactly 32 bits: twelve one-bit flags, the 4-bit aqStrength and 16 reserved
   bits. A new flag must take its bits from reservedBitFields, or every later field moves. Unsigned
   bit fields keep only their low bits, so writing 2 to enableAQ stores 0 and writing 16 to
   aqStrength stores 0. */
typedef struct _NV_ENC_RC_PARAMS {
    uint32_t version;
    NV_ENC_PARAMS_RC_MODE rateControlMode;
    NV_ENC_QP constQP;
    uint32_t averageBitRate;
    uint32_t maxBitRate;
    uint32_t vbvBufferSize;
    uint32_t vbvInitialDelay;
    uint32_t enableMinQP : 1;
    uint32_t enableMaxQP : 1;
    uint32_t enableInitialRCQP : 1;
    uint32_t enableAQ : 1;
    uint32_t reservedBitField1 : 1;
    uint32_t enableLookahead : 1;
    uint32_t disableIadapt : 1;
    uint32_t disableBadapt : 1;
    uint32_t enableTemporalAQ : 1;
    uint32_t zeroReorderDelay : 1;
    uint32_t enableNonRefP : 1;
    uint32_t strictGOPTarget : 1;
    uint32_t aqStrength : 4;
    uint32_t reservedBitFields : 16;
    NV_ENC_QP minQP;
    NV_ENC_QP maxQP;
    NV_ENC_QP initialRCQP;
    uint32_t temporallayerIdxMask;
    uint8_t temporalLayerQP[8];
    uint8_t targetQuality;
    uint8_t targetQualityLSB;
    uint16_t lookaheadDepth;
    uint8_t lowDelayKeyFrameScale;
    int8_t yDcQPIndexOffset;
    int8_t uDcQPIndexOffset;
    int8_t vDcQPIndexOffset;
    uint32_t qpMapMode;
    NV_ENC_MULTI_PASS multiPass;
    uint32_t alphaLayerBitrateRatio;
    int8_t cbQPIndexOffset;
    int8_t crQPIndexOffset;
    uint16_t reserved2;
    uint32_t reserved[4];
} NV_ENC_RC_PARAMS;
#define NV_ENC_RC_PARAMS_VER NVENCAPI_STRUCT_VERSION(1)

/* Each flag here is a whole uint32_t, unlike the bit fields of the codec configurations, so any
   value written is stored unchanged. */
typedef struct _NV_ENC_CONFIG_H264_VUI_PARAMETERS {
    uint32_t overscanInfoPresentFlag;
    uint32_t overscanInfo;
    uint32_t videoSignalTypePresentFlag;
    NV_ENC_VUI_VIDEO_FORMAT videoFormat;
    uint32_t videoFullRangeFlag;
    uint32_t colourDescriptionPresentFlag;
    NV_ENC_VUI_COLOR_PRIMARIES colourPrimaries;
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC transferCharacteristics;
    NV_ENC_VUI_MATRIX_COEFFS colourMatrix;
    uint32_t chromaSampleLocationFlag;
    uint32_t chromaSampleLocationTop;
    uint32_t chromaSampleLocationBot;
    uint32_t bitstreamRestrictionFlag;
    uint32_t timingInfoPresentFlag;
    uint32_t numUnitInTicks;
    uint32_t timeScale;
    uint32_t reserved[12];
} NV_ENC_CONFIG_H264_VUI_PARAMETERS;
/* The HEVC name is the same type, so one block can be assigned directly between h264VUIParameters
   and hevcVUIParameters. */
typedef NV_ENC_CONFIG_H264_VUI_PARAMETERS NV_ENC_CONFIG_HEVC_VUI_PARAMETERS;

/* Twenty-two one-bit flags plus 10 reserved bits fill one 32-bit word. Every field after the flags
   depends on that total staying 32. */
typedef struct _NV_ENC_CONFIG_H264 {
    uint32_t enableTemporalSVC : 1;
    uint32_t enableStereoMVC : 1;
    uint32_t hierarchicalPFrames : 1;
    uint32_t hierarchicalBFrames : 1;
    uint32_t outputBufferingPeriodSEI : 1;
    uint32_t outputPictureTimingSEI : 1;
    uint32_t outputAUD : 1;
    uint32_t disableSPSPPS : 1;
    uint32_t outputFramePackingSEI : 1;
    uint32_t outputRecoveryPointSEI : 1;
    uint32_t enableIntraRefresh : 1;
    uint32_t enableConstrainedEncoding : 1;
    uint32_t repeatSPSPPS : 1;
    uint32_t enableVFR : 1;
    uint32_t enableLTR : 1;
    uint32_t qpPrimeYZeroTransformBypassFlag : 1;
    uint32_t useConstrainedIntraPred : 1;
    uint32_t enableFillerDataInsertion : 1;
    uint32_t disableSVCPrefixNalu : 1;
    uint32_t enableScalabilityInfoSEI : 1;
    uint32_t singleSliceIntraRefresh : 1;
    uint32_t enableTimeCode : 1;
    uint32_t reservedBitFields : 10;
    uint32_t level;
    uint32_t idrPeriod;
    uint32_t separateColourPlaneFlag;
    uint32_t disableDeblockingFilterIDC;
    uint32_t numTemporalLayers;
    uint32_t spsId;
    uint32_t ppsId;
    uint32_t adaptiveTransformMode;
    uint32_t fmoMode;
    uint32_t bdirectMode;
    uint32_t entropyCodingMode;
    uint32_t stereoMode;
    uint32_t intraRefreshPeriod;
    uint32_t intraRefreshCnt;
    uint32_t maxNumRefFrames;
    uint32_t sliceMode;
    uint32_t sliceModeData;
    NV_ENC_CONFIG_H264_VUI_PARAMETERS h264VUIParameters;
    uint32_t ltrNumFrames;
    uint32_t ltrTrustMode;
    uint32_t chromaFormatIDC;
    uint32_t maxTemporalLayers;
    NV_ENC_BFRAME_REF_MODE useBFramesAsRef;
    uint32_t numRefL0;
    uint32_t numRefL1;
    uint32_t reserved1[267];
    void* reserved2[64];
} NV_ENC_CONFIG_H264;

/* The bit fields sum to 32. The 2-bit chromaFormatIDC holds 0 to 3, and the 3-bit
   pixelBitDepthMinus8 holds depths 8 to 15 stored minus 8: a 10-bit encode is 2, and writing 8
   would store 0. */
typedef struct _NV_ENC_CONFIG_HEVC {
    uint32_t level;
    uint32_t tier;
    uint32_t minCUSize;
    uint32_t maxCUSize;
    uint32_t useConstrainedIntraPred : 1;
    uint32_t disableDeblockAcrossSliceBoundary : 1;
    uint32_t outputBufferingPeriodSEI : 1;
    uint32_t outputPictureTimingSEI : 1;
    uint32_t outputAUD : 1;
    uint32_t enableLTR : 1;
    uint32_t disableSPSPPS : 1;
    uint32_t repeatSPSPPS : 1;
    uint32_t enableIntraRefresh : 1;
    uint32_t chromaFormatIDC : 2;
    uint32_t pixelBitDepthMinus8 : 3;
    uint32_t enableFillerDataInsertion : 1;
    uint32_t enableConstrainedEncoding : 1;
    uint32_t enableAlphaLayerEncoding : 1;
    uint32_t singleSliceIntraRefresh : 1;
    uint32_t outputRecoveryPointSEI : 1;
    uint32_t outputTimeCodeSEI : 1;
    uint32_t reserved : 12;
    uint32_t idrPeriod;
    uint32_t intraRefreshPeriod;
    uint32_t intraRefreshCnt;
    uint32_t maxNumRefFramesInDPB;
    uint32_t ltrNumFrames;
    uint32_t vpsId;
    uint32_t spsId;
    uint32_t ppsId;
    uint32_t sliceMode;
    uint32_t sliceModeData;
    uint32_t maxTemporalLayersMinus1;
    NV_ENC_CONFIG_HEVC_VUI_PARAMETERS hevcVUIParameters;
    uint32_t ltrTrustMode;
    NV_ENC_BFRAME_REF_MODE useBFramesAsRef;
    uint32_t numRefL0;
    uint32_t numRefL1;
    uint32_t reserved1[214];
    void* reserved2[64];
} NV_ENC_CONFIG_HEVC;

/* The input and encoded bit depths are separate 3-bit fields, each stored minus 8, and all bit
   fields sum to 32. This structure holds pointers such as tileWidths, tileHeights and
   filmGrainParams, besides reserved pointers, so its size differs between 32-bit and 64-bit
   builds, and the library must be built the same way. */
typedef struct _NV_ENC_CONFIG_AV1 {
    uint32_t level;
    uint32_t tier;
    uint32_t minPartSize;
    uint32_t maxPartSize;
    uint32_t outputAnnexBFormat : 1;
    uint32_t enableTimingInfo : 1;
    uint32_t enableDecoderModelInfo : 1;
    uint32_t enableFrameIdNumbers : 1;
    uint32_t disableSeqHdr : 1;
    uint32_t repeatSeqHdr : 1;
    uint32_t enableIntraRefresh : 1;
    uint32_t chromaFormatIDC : 2;
    uint32_t enableBitstreamPadding : 1;
    uint32_t enableCustomTileConfig : 1;
    uint32_t enableFilmGrainParams : 1;
    uint32_t inputPixelBitDepthMinus8 : 3;
    uint32_t pixelBitDepthMinus8 : 3;
    uint32_t reserved : 14;
    uint32_t idrPeriod;
    uint32_t intraRefreshPeriod;
    uint32_t intraRefreshCnt;
    uint32_t maxNumRefFramesInDPB;
    uint32_t numTileColumns;
    uint32_t numTileRows;
    uint32_t* tileWidths;
    uint32_t* tileHeights;
    uint32_t maxTemporalLayersMinus1;
    NV_ENC_VUI_COLOR_PRIMARIES colorPrimaries;
    NV_ENC_VUI_TRANSFER_CHARACTERISTIC transferCharacteristics;
    NV_ENC_VUI_MATRIX_COEFFS matrixCoefficients;
    uint32_t colorRange;
    uint32_t chromaSamplePosition;
    NV_ENC_BFRAME_REF_MODE useBFramesAsRef;
    void* filmGrainParams;
    uint32_t numFwdRefs;
    uint32_t numBwdRefs;
    uint32_t reserved1[235];
    void* reserved2[62];
} NV_ENC_CONFIG_AV1;

/* The members overlay the same bytes, and the union takes the size of its largest member. Writing
   h264Config and then reading hevcConfig reinterprets those bytes, so clear the whole union before
   filling one member. */
typedef union _NV_ENC_CODEC_CONFIG {
    NV_ENC_CONFIG_H264 h264Config;
    NV_ENC_CONFIG_HEVC hevcConfig;
    NV_ENC_CONFIG_AV1 av1Config;
    uint32_t reserved[320];
} NV_ENC_CODEC_CONFIG;

/* Reaches the library two ways: by pointer from NV_ENC_INITIALIZE_PARAMS.encodeConfig, and
   embedded as presetCfg in NV_ENC_PRESET_CONFIG. frameIntervalP is signed, unlike its unsigned
   neighbours. */
typedef struct _NV_ENC_CONFIG {
    uint32_t version;
    GUID profileGUID;
    uint32_t gopLength;
    int32_t frameIntervalP;
    uint32_t monoChromeEncoding;
    NV_ENC_PARAMS_FRAME_FIELD_MODE frameFieldMode;
    uint32_t mvPrecision;
    NV_ENC_RC_PARAMS rcParams;
    NV_ENC_CODEC_CONFIG encodeCodecConfig;
    uint32_t reserved[278];
    void* reserved2[64];
} NV_ENC_CONFIG;
/* This is 0xF108000C in a 12.1 build and 0xF1060008 in an 8.1 build. */
#define NV_ENC_CONFIG_VER QARN_NVENC_STRUCT_VER(NV_ENC_CONFIG)

/* encodeConfig is only a pointer, so the NV_ENC_CONFIG it names must still exist when this
   structure is passed to nvEncInitializeEncoder. The bit fields are five flags, the 4-bit
   splitEncodeMode (0 to 15), one more flag and 22 reserved bits, which total 32. */
typedef struct _NV_ENC_INITIALIZE_PARAMS {
    uint32_t version;
    GUID encodeGUID;
    GUID presetGUID;
    uint32_t encodeWidth;
    uint32_t encodeHeight;
    uint32_t darWidth;
    uint32_t darHeight;
    uint32_t frameRateNum;
    uint32_t frameRateDen;
    uint32_t enableEncodeAsync;
    uint32_t enablePTD;
    uint32_t reportSliceOffsets : 1;
    uint32_t enableSubFrameWrite : 1;
    uint32_t enableExternalMEHints : 1;
    uint32_t enableMEOnlyMode : 1;
    uint32_t enableWeightedPrediction : 1;
    uint32_t splitEncodeMode : 4;
    uint32_t enableOutputInVidmem : 1;
    uint32_t reservedBitFields : 22;
    uint32_t privDataSize;
    void* privData;
    NV_ENC_CONFIG* encodeConfig;
    uint32_t maxEncodeWidth;
    uint32_t maxEncodeHeight;
    uint32_t maxMEHintCountsPerBlock[2][4];
    NV_ENC_TUNING_INFO tuningInfo;
    NV_ENC_BUFFER_FORMAT bufferFormat;
    uint32_t reserved[287];
    void* reserved2[64];
} NV_ENC_INITIALIZE_PARAMS;
/* This is 0xF106000C in a 12.1 build, the same number as NV_ENC_PIC_PARAMS_VER there, and
   0xF1050008 in an 8.1 build. */
#define NV_ENC_INITIALIZE_PARAMS_VER QARN_NVENC_STRUCT_VER(NV_ENC_INITIALIZE_PARAMS)

/* Two version fields apply: this outer one and presetCfg.version inside the embedded
   NV_ENC_CONFIG. */
typedef struct _NV_ENC_PRESET_CONFIG {
    uint32_t version;
    NV_ENC_CONFIG presetCfg;
    uint32_t reserved1[255];
    void* reserved2[64];
} NV_ENC_PRESET_CONFIG;
/* Built directly rather than through QARN_NVENC_STRUCT_VER, so the structure number is 4 in both
   interface builds and only the interface bits change: 0xF104000C for 12.1 and 0xF1040008 for 8.1. */
#define NV_ENC_PRESET_CONFIG_VER (NVENCAPI_STRUCT_VERSION(4) | (1u << 31))

/* Passed to nvEncOpenEncodeSessionEx, which hands the session back through its void** encoder
   argument. Every other entry point takes that value as its first argument. */
typedef struct _NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS {
    uint32_t version;
    NV_ENC_DEVICE_TYPE deviceType;
    void* device;
    void* reserved;
    uint32_t apiVersion;
    uint32_t reserved1[253];
    void* reserved2[64];
} NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS;
#define NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER NVENCAPI_STRUCT_VERSION(1)

/* The bitstreamBuffer handle comes back here. Its type, NV_ENC_OUTPUT_PTR, is the one taken by
   PIC_PARAMS.outputBitstream, nvEncUnlockBitstream and nvEncDestroyBitstreamBuffer. size is
   32-bit, so a request can be at most 0xFFFFFFFF bytes. */
typedef struct _NV_ENC_CREATE_BITSTREAM_BUFFER {
    uint32_t version;
    uint32_t size;
    NV_ENC_MEMORY_HEAP memoryHeap;
    uint32_t reserved;
    NV_ENC_OUTPUT_PTR bitstreamBuffer;
    void* bitstreamBufferPtr;
    uint32_t reserved1[58];
    void* reserved2[64];
} NV_ENC_CREATE_BITSTREAM_BUFFER;
#define NV_ENC_CREATE_BITSTREAM_BUFFER_VER NVENCAPI_STRUCT_VERSION(1)

/* The registeredResource handle produced here has the type taken by
   NV_ENC_MAP_INPUT_RESOURCE.registeredResource and by nvEncUnregisterResource. */
typedef struct _NV_ENC_REGISTER_RESOURCE {
    uint32_t version;
    NV_ENC_INPUT_RESOURCE_TYPE resourceType;
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
    uint32_t subResourceIndex;
    void* resourceToRegister;
    NV_ENC_REGISTERED_PTR registeredResource;
    NV_ENC_BUFFER_FORMAT bufferFormat;
    NV_ENC_BUFFER_USAGE bufferUsage;
    void* pInputFencePoint;
    uint32_t reserved1[247];
    void* reserved2[61];
} NV_ENC_REGISTER_RESOURCE;
/* Neither interface sets bit 31 here: it is 0x7104000C in a 12.1 build and 0x71030008 in an 8.1
   build. */
#define NV_ENC_REGISTER_RESOURCE_VER QARN_NVENC_STRUCT_VER(NV_ENC_REGISTER_RESOURCE)

/* mappedResource is an NV_ENC_INPUT_PTR, the type of PIC_PARAMS.inputBuffer and of the argument to
   nvEncUnmapInputResource. It links a registered resource to the pictures that encode from it. */
typedef struct _NV_ENC_MAP_INPUT_RESOURCE {
    uint32_t version;
    uint32_t subResourceIndex;
    void* inputResource;
    NV_ENC_REGISTERED_PTR registeredResource;
    NV_ENC_INPUT_PTR mappedResource;
    NV_ENC_BUFFER_FORMAT mappedBufferFmt;
    uint32_t reserved1[251];
    void* reserved2[63];
} NV_ENC_MAP_INPUT_RESOURCE;
/* A fixed structure number of 4 with no bit 31, the same for both interface builds. */
#define NV_ENC_MAP_INPUT_RESOURCE_VER NVENCAPI_STRUCT_VERSION(4)

/* A 1024-byte block with no named fields, so this header offers no codec-specific picture options. */
typedef union _NV_ENC_CODEC_PIC_PARAMS {
    uint32_t reserved[256];
} NV_ENC_CODEC_PIC_PARAMS;

/* The handles meet here: inputBuffer takes the mapped input handle and outputBitstream takes the
   bitstream-buffer handle. encodePicFlags takes NV_ENC_PIC_FLAGS ORed together. */
typedef struct _NV_ENC_PIC_PARAMS {
    uint32_t version;
    uint32_t inputWidth;
    uint32_t inputHeight;
    uint32_t inputPitch;
    uint32_t encodePicFlags;
    uint32_t frameIdx;
    uint64_t inputTimeStamp;
    uint64_t inputDuration;
    NV_ENC_INPUT_PTR inputBuffer;
    NV_ENC_OUTPUT_PTR outputBitstream;
    void* completionEvent;
    NV_ENC_BUFFER_FORMAT bufferFmt;
    NV_ENC_PIC_STRUCT pictureStruct;
    NV_ENC_PIC_TYPE pictureType;
    NV_ENC_CODEC_PIC_PARAMS codecPicParams;
    uint32_t meHintCountsPerBlock[2][4];
    void* meExternalHints;
    uint32_t reserved1[6];
    void* reserved2[2];
    /* The map entries are signed bytes, each from -128 to 127, and their count travels separately
       in qpDeltaMapSize. */
    int8_t* qpDeltaMap;
    uint32_t qpDeltaMapSize;
    uint32_t reservedBitFields;
    uint16_t meHintRefPicDist[2];
    uint32_t reserved3[286];
    void* reserved4[60];
} NV_ENC_PIC_PARAMS;
/* This is 0xF106000C in a 12.1 build, identical to NV_ENC_INITIALIZE_PARAMS_VER there, so this
   version cannot tell the two structures apart; an 8.1 build gives 0xF1040008. */
#define NV_ENC_PIC_PARAMS_VER QARN_NVENC_STRUCT_VER(NV_ENC_PIC_PARAMS)

/* Three one-bit flags plus 29 reserved bits fill 32. outputBitstream is void*, so the
   NV_ENC_OUTPUT_PTR handle assigns to it without a cast. The data comes back through
   bitstreamBufferPtr and bitstreamSizeInBytes. */
typedef struct _NV_ENC_LOCK_BITSTREAM {
    uint32_t version;
    uint32_t doNotWait : 1;
    uint32_t ltrFrame : 1;
    uint32_t getRCStats : 1;
    uint32_t reservedBitFields : 29;
    void* outputBitstream;
    uint32_t* sliceOffsets;
    uint32_t frameIdx;
    uint32_t hwEncodeStatus;
    uint32_t numSlices;
    uint32_t bitstreamSizeInBytes;
    uint64_t outputTimeStamp;
    uint64_t outputDuration;
    void* bitstreamBufferPtr;
    NV_ENC_PIC_TYPE pictureType;
    NV_ENC_PIC_STRUCT pictureStruct;
    uint32_t frameAvgQP;
    uint32_t frameSatd;
    uint32_t ltrFrameIdx;
    uint32_t ltrFrameBitmap;
    uint32_t temporalId;
    uint32_t reserved[12];
    uint32_t intraMBCount;
    uint32_t interMBCount;
    int32_t averageMVX;
    int32_t averageMVY;
    uint32_t alphaLayerSizeInBytes;
    uint32_t reserved1[218];
    void* reserved2[64];
} NV_ENC_LOCK_BITSTREAM;
/* Only the 12.1 number sets bit 31: 0xF102000C in a 12.1 build, 0x71010008 in an 8.1 build. */
#define NV_ENC_LOCK_BITSTREAM_VER QARN_NVENC_STRUCT_VER(NV_ENC_LOCK_BITSTREAM)

/* inBufferSize gives the room available at spsppsBuffer. outSPSPPSPayloadSize is a pointer, so a
   size reported through it lands in a variable the caller owns, not in this structure. */
typedef struct _NV_ENC_SEQUENCE_PARAM_PAYLOAD {
    uint32_t version;
    uint32_t inBufferSize;
    uint32_t spsId;
    uint32_t ppsId;
    void* spsppsBuffer;
    uint32_t* outSPSPPSPayloadSize;
    uint32_t reserved[250];
    void* reserved2[64];
} NV_ENC_SEQUENCE_PARAM_PAYLOAD;
#define NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER NVENCAPI_STRUCT_VERSION(1)

/* Entry points of a session, reached through the function list. */
typedef NVENCSTATUS(NVENCAPI* PNVENCOPENENCODESESSIONEX)(
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* openSessionExParams, void** encoder);
/* Takes the GUID by value, copying 16 bytes per call, and returns the capability value through the
   caller's int. */
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODECAPS)(void* encoder, GUID encodeGUID,
                                                   NV_ENC_CAPS_PARAM* capsParam, int* capsVal);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODEPRESETCONFIG)(void* encoder, GUID encodeGUID, GUID presetGUID,
                                                           NV_ENC_PRESET_CONFIG* presetConfig);
/* Same as the entry above, plus a tuning argument. Both variants have typed slots in the function
   list. */
typedef NVENCSTATUS(NVENCAPI* PNVENCGETENCODEPRESETCONFIGEX)(void* encoder, GUID encodeGUID, GUID presetGUID,
                                                             NV_ENC_TUNING_INFO tuningInfo,
                                                             NV_ENC_PRESET_CONFIG* presetConfig);
typedef NVENCSTATUS(NVENCAPI* PNVENCINITIALIZEENCODER)(void* encoder,
                                                       NV_ENC_INITIALIZE_PARAMS* createEncodeParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCCREATEBITSTREAMBUFFER)(
    void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* createBitstreamBufferParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCDESTROYBITSTREAMBUFFER)(void* encoder, NV_ENC_OUTPUT_PTR bitstreamBuffer);
/* One call per picture, with the handles gathered in NV_ENC_PIC_PARAMS. */
typedef NVENCSTATUS(NVENCAPI* PNVENCENCODEPICTURE)(void* encoder, NV_ENC_PIC_PARAMS* encodePicParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCLOCKBITSTREAM)(void* encoder,
                                                   NV_ENC_LOCK_BITSTREAM* lockBitstreamBufferParams);
/* Unlocking takes only the output handle, not the NV_ENC_LOCK_BITSTREAM that was used to lock it. */
typedef NVENCSTATUS(NVENCAPI* PNVENCUNLOCKBITSTREAM)(void* encoder, NV_ENC_OUTPUT_PTR bitstreamBuffer);
typedef NVENCSTATUS(NVENCAPI* PNVENCGETSEQUENCEPARAMS)(void* encoder,
                                                       NV_ENC_SEQUENCE_PARAM_PAYLOAD* sequenceParamPayload);
typedef NVENCSTATUS(NVENCAPI* PNVENCMAPINPUTRESOURCE)(void* encoder,
                                                      NV_ENC_MAP_INPUT_RESOURCE* mapInputResParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCUNMAPINPUTRESOURCE)(void* encoder, NV_ENC_INPUT_PTR mappedInputBuffer);
/* Takes only the session handle returned through nvEncOpenEncodeSessionEx. */
typedef NVENCSTATUS(NVENCAPI* PNVENCDESTROYENCODER)(void* encoder);
typedef NVENCSTATUS(NVENCAPI* PNVENCREGISTERRESOURCE)(void* encoder,
                                                      NV_ENC_REGISTER_RESOURCE* registerResParams);
typedef NVENCSTATUS(NVENCAPI* PNVENCUNREGISTERRESOURCE)(void* encoder, NV_ENC_REGISTERED_PTR registeredRes);
/* Both streams share the untyped NV_ENC_CUSTREAM_PTR type, so the compiler does not catch swapped
   arguments. */
typedef NVENCSTATUS(NVENCAPI* PNVENCSETIOCUDASTREAMS)(void* encoder, NV_ENC_CUSTREAM_PTR inputStream,
                                                      NV_ENC_CUSTREAM_PTR outputStream);
/* The only entry point that does not return NVENCSTATUS; it returns a const char*. */
typedef const char*(NVENCAPI* PNVENCGETLASTERROR)(void* encoder);

/*
 * The function list, in the published slot order. Slots the engine never calls are kept as untyped
 * pointers under their published names so that the list has its full shape.
 */
typedef struct _NV_ENCODE_API_FUNCTION_LIST {
    /* Slot position decides which function a pointer is. Removing or reordering any untyped slot
       shifts every later typed slot, so nvEncEncodePicture, for example, would read a different
       function's address. */
    uint32_t version;
    uint32_t reserved;
    /* Only the extended session opener at nvEncOpenEncodeSessionEx is typed; this older slot keeps
       its place as void*. */
    void* nvEncOpenEncodeSession;
    void* nvEncGetEncodeGUIDCount;
    void* nvEncGetEncodeProfileGUIDCount;
    void* nvEncGetEncodeProfileGUIDs;
    void* nvEncGetEncodeGUIDs;
    void* nvEncGetInputFormatCount;
    void* nvEncGetInputFormats;
    PNVENCGETENCODECAPS nvEncGetEncodeCaps;
    void* nvEncGetEncodePresetCount;
    void* nvEncGetEncodePresetGUIDs;
    PNVENCGETENCODEPRESETCONFIG nvEncGetEncodePresetConfig;
    PNVENCINITIALIZEENCODER nvEncInitializeEncoder;
    void* nvEncCreateInputBuffer;
    void* nvEncDestroyInputBuffer;
    PNVENCCREATEBITSTREAMBUFFER nvEncCreateBitstreamBuffer;
    PNVENCDESTROYBITSTREAMBUFFER nvEncDestroyBitstreamBuffer;
    PNVENCENCODEPICTURE nvEncEncodePicture;
    PNVENCLOCKBITSTREAM nvEncLockBitstream;
    PNVENCUNLOCKBITSTREAM nvEncUnlockBitstream;
    void* nvEncLockInputBuffer;
    void* nvEncUnlockInputBuffer;
    void* nvEncGetEncodeStats;
    PNVENCGETSEQUENCEPARAMS nvEncGetSequenceParams;
    void* nvEncRegisterAsyncEvent;
    void* nvEncUnregisterAsyncEvent;
    PNVENCMAPINPUTRESOURCE nvEncMapInputResource;
    PNVENCUNMAPINPUTRESOURCE nvEncUnmapInputResource;
    PNVENCDESTROYENCODER nvEncDestroyEncoder;
    void* nvEncInvalidateRefFrames;
    PNVENCOPENENCODESESSIONEX nvEncOpenEncodeSessionEx;
    PNVENCREGISTERRESOURCE nvEncRegisterResource;
    PNVENCUNREGISTERRESOURCE nvEncUnregisterResource;
    void* nvEncReconfigureEncoder;
    void* reserved1;
    void* nvEncCreateMVBuffer;
    void* nvEncDestroyMVBuffer;
    void* nvEncRunMotionEstimationOnly;
    PNVENCGETLASTERROR nvEncGetLastErrorString;
    PNVENCSETIOCUDASTREAMS nvEncSetIOCudaStreams;
    PNVENCGETENCODEPRESETCONFIGEX nvEncGetEncodePresetConfigEx;
    void* nvEncGetSequenceParamEx;
    void* nvEncRestoreEncoderState;
    void* nvEncLookaheadPicture;
    void* reserved2[275];
} NV_ENCODE_API_FUNCTION_LIST;
/* This is 0x7102000C in a 12.1 build and 0x71020008 in an 8.1 build, with no bit 31. */
#define NV_ENCODE_API_FUNCTION_LIST_VER NVENCAPI_STRUCT_VERSION(2)

/* The two exports of the library. The version is (major << 4) | minor. */
NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t* version);
/* The version from NvEncodeAPIGetMaxSupportedVersion packs differently from NVENCAPI_VERSION: 12.1
   is (12 << 4) | 1 = 0xC1 there, against 0x0100000C. One must be converted before they are
   compared. */
NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* functionList);

#ifdef __cplusplus
}
#endif

#endif /* QARN_PLATFORM_NVENCODEAPI_H */
