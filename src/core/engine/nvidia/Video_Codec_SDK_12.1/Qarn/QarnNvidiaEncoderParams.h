// Tables that turn an output's option strings and the decoder's formats into NVENC settings. Strings
// match exactly (case-sensitive). A table without a value for a string answers -1: keep the preset's.
#pragma once

#include <cuviddec.h>
#include <nvEncodeAPI.h>

#include <cstdint>
#include <string>

#include "QarnKernelCommon.h"
#include "QarnNvencGuids.h"
#include "QarnVideoCodec.h"

namespace nvcsdk_12_1 {

// The preset GUID of a preset name (P4 for an unknown or empty one). The older preset names also set the
// tuning ("ll*", "lossless*") or the multi-pass mode ("slow", "medium", "fast") they stand for;
// multiPass holds an NV_ENC_MULTI_PASS or -1 (not set).
GUID qarnPresetStringToNVGUID(const std::string& preset, NV_ENC_TUNING_INFO& tuningInfo, int& multiPass);

NV_ENC_BUFFER_FORMAT qarnGetNVENC_PixelFormat(const std::string& format);  // else UNDEFINED
NV_ENC_TUNING_INFO qarnGetNVENC_TuningInfo(const std::string& tuning);     // else UNDEFINED
int qarnGetNVENC_RateControl(const std::string& mode);                     // NV_ENC_PARAMS_RC_MODE or -1
int qarnGetNVENC_MultiPass(const std::string& mode);                       // NV_ENC_MULTI_PASS or -1
int qarnBframeRefMode(const std::string& mode);                            // NV_ENC_BFRAME_REF_MODE or -1

// Throw std::runtime_error for a profile name the table does not hold.
GUID qarnH264ProfileToNVGUID(const std::string& profile);
GUID qarnHEVCProfileToNVGUID(const std::string& profile);

// The encoder input format that carries a decoder output surface format unchanged, by surface format.
extern const NV_ENC_BUFFER_FORMAT nvencBufferFormatsFromCUVIDDEC[4];

// NV12 0, YUV420_10BIT 1, YUV444 2, YUV444_10BIT 3; throws std::logic_error for any other format.
int qarnGetIndexBufferFormatNVENC(NV_ENC_BUFFER_FORMAT format);

// A chroma layout converter (destination, source, destination pitch, source pitch, width, height,
// 16-bit samples, stream).
typedef void (*QarnPixelFormatConvertFn)(uint8_t*, uint8_t*, int, int, int, int, bool, cudaStream_t);

// [decoder surface format][qarnGetIndexBufferFormatNVENC of the encoder format]: the converter between
// 4:2:0 and 4:4:4 layouts, null where the two layouts agree.
extern const QarnPixelFormatConvertFn cudaPixelFormatFnMatrix[4][4];

}  // namespace nvcsdk_12_1
