// NVENC status names and texts, and the two fatal report forms of the encoder code that print them.
// Every NVENC failure ends the process with status 19 (see QarnNvidiaFatal.h).
#pragma once

#include <nvEncodeAPI.h>

#include "QarnNvidiaFatal.h"

namespace nvcsdk_12_1 {

// The published enumerator name; "QARN_NV_ENC_UNKNOWN_CODE" for a code outside the table.
const char* qarnGetNVENVCStatusName(int status);
// Our short description; "Status of unknown error code" for a code outside the table.
const char* qarnGetNVENVCStatusString(int status);

// "NVENC exit message : <message>, code <name>, <text>"; ends the process.
[[noreturn]] void qarnNvencFatal(const std::string& processorId, const std::string& message, int status,
                                 const char* file, int line);

// "NVENC API call \"<call>\" returned code <name>, <text>"; ends the process.
[[noreturn]] void qarnNvencCallFatal(const std::string& processorId, const char* callText, int status,
                                     const char* file, int line);

}  // namespace nvcsdk_12_1

// Runs an NVENC call; any status but NV_ENC_SUCCESS is fatal with the call's source text.
#define QARN_NVENC_API_CALL(processorId, call)                                                             \
    do {                                                                                                   \
        const NVENCSTATUS qarnNvencStatus_ = (call);                                                       \
        if (qarnNvencStatus_ != NV_ENC_SUCCESS) {                                                          \
            ::nvcsdk_12_1::qarnNvencCallFatal((processorId), #call, qarnNvencStatus_, __FILE__, __LINE__); \
        }                                                                                                  \
    } while (0)

// A condition the encoder code finds itself.
#define QARN_NVENC_FATAL(processorId, message, status) \
    ::nvcsdk_12_1::qarnNvencFatal((processorId), (message), (status), __FILE__, __LINE__)
