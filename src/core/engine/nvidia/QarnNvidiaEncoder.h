// Engine-facing base of a build's encoder wrapper. The derived encoder creates _cudaStream (the stream
// its input copies, kernels and NVENC run on) and destroys it; the pipeline keeps the count of frames it
// submitted here.
#pragma once

#include <cuda.h>

#include <cstdint>
#include <string>

#include "QarnNvidiaBuild.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

class QarnNvidiaEncoder {
public:
    explicit QarnNvidiaEncoder(const std::string& processorId) : _processorId(processorId) {}
    virtual ~QarnNvidiaEncoder() {}

    QarnNvidiaEncoder(const QarnNvidiaEncoder&) = delete;
    QarnNvidiaEncoder& operator=(const QarnNvidiaEncoder&) = delete;

    CUstream getCudaStream() const { return _cudaStream; }
    unsigned getEncodedFrameCount() const { return encodedFrameCount; }
    void setEncodedFrameCount(unsigned count) { encodedFrameCount = count; }
    unsigned getFilteringType() const { return filteringType; }
    void setFilteringType(unsigned type) { filteringType = type; }

protected:
    const std::string _processorId;  // printed in every log line of this encoder
    CUstream _cudaStream = nullptr;
    uint32_t encodedFrameCount = 0;
    uint32_t filteringType = 0;  // scaler filter of the SDK 8.2 build
};

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
