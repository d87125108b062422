// Small conversions shared by the engine's decoder, encoder and pipeline.
#pragma once

#include <cuda.h>
#include <cuviddec.h>

#include <string>

#include "QarnNvidiaBuild.h"
#include "QarnVideoCodec.h"

// Filtering types of the SDK 8.2 scaler (see qarnNvidiaFilteringTypeFromString).
enum : int {
    QARN_FILTERING_DEFAULT = 0,
    QARN_FILTERING_BILINEAR = 1,
    QARN_FILTERING_SMOOTH_DOWNSCALING = 2,
};

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

bool qarnEmpty(const std::string& text);

// The driver's description of the code; null for a code the driver does not describe.
const char* qarnCudaErrorToStaticString(CUresult error);

// Case-insensitive substring test: "bilinear" gives 1, else "smooth_downscaling" 2, else 0.
int qarnNvidiaFilteringTypeFromString(const std::string& text);

// Throws std::runtime_error for a codec NVDEC cannot decode.
cudaVideoCodec qarnVideoCodecToCudaVideoCodec(QarnVideoCodec codec);

// Exact, case-sensitive match of "weave", "bob", "adaptive"; anything else gives -1 (not set).
cudaVideoDeinterlaceMode qarnVideoDeintMode(const std::string& mode);

// Names for the decoder's log lines; "Unknown" for values without a name.
const char* GetVideoCodecString(cudaVideoCodec codec);
const char* GetVideoChromaFormatString(cudaVideoChromaFormat chromaFormat);

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
