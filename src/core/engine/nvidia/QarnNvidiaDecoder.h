// Engine-facing base of a build's decoder wrapper; the engine owns it through this type.
#pragma once

#include <string>

#include "QarnNvidiaBuild.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

class QarnNvidiaDecoder {
public:
    explicit QarnNvidiaDecoder(const std::string& processorId) : _processorId(processorId) {}
    virtual ~QarnNvidiaDecoder() {}

    QarnNvidiaDecoder(const QarnNvidiaDecoder&) = delete;
    QarnNvidiaDecoder& operator=(const QarnNvidiaDecoder&) = delete;

    const std::string& getProcessorId() const { return _processorId; }

protected:
    const std::string _processorId;  // prefixes this decoder's log lines
};

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
