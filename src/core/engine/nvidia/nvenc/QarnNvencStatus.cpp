/*
 * Maps a numeric NVENC status to its enumerator name and a short text through one table indexed by
 * the code, and passes both strings to the two fatal reports that the status macros reach. Codes
 * are bounded by the build's kStatusCount rather than by the table's length, so a build that
 * counts fewer statuses reports later codes as unknown.
 */
#include "QarnNvencStatus.h"

#include "QarnNvencBuild.h"

namespace QARN_NVCSDK_ENGINE_NAMESPACE {

namespace {

// The name and description of one status. Both point at string literals, so the pointers the
// getters return stay valid for the whole run.
struct StatusEntry {
    const char* name;
    const char* text;
};

// Indexed by the status code.
const StatusEntry kStatuses[] = {
    {"NV_ENC_SUCCESS", "API call with no errors"},
    {"NV_ENC_ERR_NO_ENCODE_DEVICE", "No encode capable devices were detected"},
    {"NV_ENC_ERR_UNSUPPORTED_DEVICE", "Device pass by the client is not supported"},
    {"NV_ENC_ERR_INVALID_ENCODERDEVICE", "Encoder device supplied by the client is not valid"},
    {"NV_ENC_ERR_INVALID_DEVICE", "Device passed to the API call is invalid"},
    {"NV_ENC_ERR_DEVICE_NOT_EXIST",
     "Device passed to the API call is no longer available and needs to be reinitialized"},
    {"NV_ENC_ERR_INVALID_PTR", "One or more of the pointers passed to the API call is invalid"},
    {"NV_ENC_ERR_INVALID_EVENT", "Completion event passed in ::NvEncEncodePicture() call is invalid"},
    {"NV_ENC_ERR_INVALID_PARAM", "One or more of the parameter passed to the API call is invalid"},
    {"NV_ENC_ERR_INVALID_CALL", "API call was made in wrong sequence/order"},
    {"NV_ENC_ERR_OUT_OF_MEMORY",
     "API call failed because it was unable to allocate enough memory to perform the requested operation"},
    {"NV_ENC_ERR_ENCODER_NOT_INITIALIZED",
     "Encoder has not been initialized with ::NvEncInitializeEncoder() or that initialization has failed"},
    {"NV_ENC_ERR_UNSUPPORTED_PARAM", "Unsupported parameter was passed by the client"},
    {"NV_ENC_ERR_LOCK_BUSY", "::NvEncLockBitstream() failed to lock the output buffer"},
    {"NV_ENC_ERR_NOT_ENOUGH_BUFFER",
     "Size of the user buffer passed by the client is insufficient for the requested operation"},
    {"NV_ENC_ERR_INVALID_VERSION", "Invalid struct version was used by the client"},
    {"NV_ENC_ERR_MAP_FAILED",
     "::NvEncMapInputResource() API failed to map the client provided input resource"},
    {"NV_ENC_ERR_NEED_MORE_INPUT",
     "Encode driver requires more input buffers to produce an output bitstream"},
    {"NV_ENC_ERR_ENCODER_BUSY", "HW encoder is busy encoding and is unable to encode the input"},
    {"NV_ENC_ERR_EVENT_NOT_REGISTERD",
     "Completion event passed in ::NvEncEncodePicture() API has not been registered with encoder driver "
     "using "
     "::NvEncRegisterAsyncEvent()"},
    {"NV_ENC_ERR_GENERIC", "Unknown internal error has occurred"},
    {"NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY",
     "Client is attempting to use a feature that is not available for the license type for the current "
     "system"},
    {"NV_ENC_ERR_UNIMPLEMENTED",
     "Client is attempting to use a feature that is not implemented for the current version"},
    {"NV_ENC_ERR_RESOURCE_REGISTER_FAILED", "::NvEncRegisterResource API failed to register the resource"},
    {"NV_ENC_ERR_RESOURCE_NOT_REGISTERED",
     "Client is attempting to unregister a resource that has not been successfully registered"},
    {"NV_ENC_ERR_RESOURCE_NOT_MAPPED",
     "Client is attempting to unmap a resource that has not been successfully mapped"},
    {"NV_ENC_ERR_NEED_MORE_OUTPUT",
     "Encode driver requires more output buffers to write an output bitstream"},
};

// Fallback returned for negative codes and for codes at or above QarnNvencBuild::kStatusCount, so
// a lookup never indexes past the table.
const StatusEntry kUnknown = {"QARN_NV_ENC_UNKNOWN_CODE", "Status of unknown error code"};

// Bounds-checked lookup shared by both getters. For example, status 8 yields the
// NV_ENC_ERR_INVALID_PARAM row, while -1, or kStatusCount itself, yields kUnknown.
const StatusEntry& entry(int status) {
    // Compile-time guard that every code the build counts as known has a table row. The table may
    // be longer than the build's count, but never shorter.
    static_assert(QarnNvencBuild::kStatusCount <= sizeof(kStatuses) / sizeof(kStatuses[0]), "status table");
    const int count = QarnNvencBuild::kStatusCount;
    return status >= 0 && status < count ? kStatuses[status] : kUnknown;
}

}  // namespace

const char* qarnGetNVENVCStatusName(int status) {
    return entry(status).name;
}

const char* qarnGetNVENVCStatusString(int status) {
    return entry(status).text;
}

// Reports a condition the encoder code detected itself, together with the status it chose. Because
// this function is declared [[noreturn]], the forwarded call must not return.
void qarnNvencFatal(const std::string& processorId, const std::string& message, int status, const char* file,
                    int line) {
    qarnNvencExitMessageFatal(processorId, message, qarnGetNVENVCStatusName(status),
                              qarnGetNVENVCStatusString(status), file, line);
}

// Reached through QARN_NVENC_API_CALL. callText is the stringified call expression, so the report
// shows the failing call as it is written in the source.
void qarnNvencCallFatal(const std::string& processorId, const char* callText, int status, const char* file,
                        int line) {
    qarnNvencApiFatal(processorId, callText, qarnGetNVENVCStatusName(status),
                      qarnGetNVENVCStatusString(status), file, line);
}

}  // namespace QARN_NVCSDK_ENGINE_NAMESPACE
