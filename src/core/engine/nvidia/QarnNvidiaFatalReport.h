// Composition shared by the fatal report forms (internal to the helpers).
#pragma once

#include <ostream>
#include <string>

#include "QarnNvidiaBuild.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

// Streams "Processor <id>: " when the id is not empty.
void qarnWriteProcessorPrefix(std::ostream& stream, const std::string& processorId);

// A name or description the platform did not give (an unknown code) is printed as "(null)", as the
// host logger prints a null text, so that the line stays whole.
inline const char* qarnTextOrNull(const char* text) {
    return text != nullptr ? text : "(null)";
}

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
