/*
 * Writes the "Processor <id>: " prefix that opens each fatal line; an empty id writes nothing.
 */
#include "QarnNvidiaFatalReport.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

void qarnWriteProcessorPrefix(std::ostream& stream, const std::string& processorId) {
    if (!processorId.empty()) {
        stream << "Processor " << processorId << ": ";
    }
}

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
