// Which engine build the including code belongs to (QARN_NVCSDK_ENGINE_NAMESPACE names its namespace). The
// engine's shared helpers are compiled once per build; QARN_NVCSDK_BUILD (121 or 82) comes from the
// qarn_engine_common_12_1 / _8_2 target. The inline namespace keeps the symbols of the two builds apart (both
// may sit in one test program) while callers keep using the plain names.
//
// What the build's interfaces offer is named here, once; code tests these names, never the build number:
// - QARN_NVDEC_HAVE_AV1, QARN_NVENC_HAVE_AV1: AV1 decoding / encoding (with IVF framing);
// - QARN_NVENC_HAVE_TUNING: tuning info and the tuned preset query (nvEncGetEncodePresetConfigEx);
// - QARN_NVENC_HAVE_IO_CUDA_STREAMS: NVENC works on the encoder's own stream (nvEncSetIOCudaStreams);
// - QARN_NVENC_HAVE_NEED_MORE_OUTPUT: the status NV_ENC_ERR_NEED_MORE_OUTPUT (26) exists;
// - QARN_NVENC_SDK82_SESSION: the SDK 8.2 session wrapper (frames forced, parameter sets in front of
//   intra pictures, an extra output delay, its names and packet fields).
#pragma once

#include <qarn/QarnLogger.h>

#if !defined(QARN_NVCSDK_BUILD)
#error "QARN_NVCSDK_BUILD is not set: link qarn_engine_common_12_1 or qarn_engine_common_8_2"
#elif QARN_NVCSDK_BUILD == 121
#define QARN_NVCSDK_COMMON_NAMESPACE qarn_common_12_1
#define QARN_NVCSDK_ENGINE_NAMESPACE nvcsdk_12_1
#define QARN_NVCSDK_LOG_MODULE QarnLogModuleNvcsdk121
#define QARN_NVDEC_HAVE_AV1 1
#define QARN_NVENC_HAVE_AV1 1
#define QARN_NVENC_HAVE_TUNING 1
#define QARN_NVENC_HAVE_IO_CUDA_STREAMS 1
#define QARN_NVENC_HAVE_NEED_MORE_OUTPUT 1
#define QARN_NVENC_SDK82_SESSION 0
#elif QARN_NVCSDK_BUILD == 82
#define QARN_NVCSDK_COMMON_NAMESPACE qarn_common_8_2
#define QARN_NVCSDK_ENGINE_NAMESPACE nvcsdk_8_2
#define QARN_NVCSDK_LOG_MODULE QarnLogModuleNvcsdk82
#define QARN_NVDEC_HAVE_AV1 0
#define QARN_NVENC_HAVE_AV1 0
#define QARN_NVENC_HAVE_TUNING 0
#define QARN_NVENC_HAVE_IO_CUDA_STREAMS 0
#define QARN_NVENC_HAVE_NEED_MORE_OUTPUT 0
#define QARN_NVENC_SDK82_SESSION 1
#else
#error "QARN_NVCSDK_BUILD must be 121 or 82"
#endif
