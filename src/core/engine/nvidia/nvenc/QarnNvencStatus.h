// NVENC status names and texts, and the two fatal report forms of the encoder code that print them.
// Every NVENC failure ends the process with status 19 (see QarnNvidiaFatal.h).
#pragma once

#include <nvEncodeAPI.h>

#include "QarnNvidiaFatal.h"

namespace QARN_NVCSDK_ENGINE_NAMESPACE {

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

}  // namespace QARN_NVCSDK_ENGINE_NAMESPACE

// Runs an NVENC call; any status but NV_ENC_SUCCESS is fatal with the call's source text.
#define QARN_NVENC_API_CALL(processorId, call)                                                         \
    do {                                                                                               \
        const NVENCSTATUS qarnNvencStatus_ = (call);                                                   \
        if (qarnNvencStatus_ != NV_ENC_SUCCESS) {                                                      \
            ::QARN_NVCSDK_ENGINE_NAMESPACE::qarnNvencCallFatal((processorId), #call, qarnNvencStatus_, \
                                                               __FILE__, __LINE__);                    \
        }                                                                                              \
    } while (0)

// A condition the encoder code finds itself.
#define QARN_NVENC_FATAL(processorId, message, status) \
    ::QARN_NVCSDK_ENGINE_NAMESPACE::qarnNvencFatal((processorId), (message), (status), __FILE__, __LINE__)
