// Which engine build the including code belongs to (QARN_NVCSDK_ENGINE_NAMESPACE names its namespace). The
// engine's shared helpers are compiled once per build; QARN_NVCSDK_BUILD (121 or 82) comes from the
// qarn_engine_common_12_1 / _8_2 target. The inline namespace keeps the symbols of the two builds apart (both
// may sit in one test program) while callers keep using the plain names.
#pragma once

#include <qarn/QarnLogger.h>

#if !defined(QARN_NVCSDK_BUILD)
#error "QARN_NVCSDK_BUILD is not set: link qarn_engine_common_12_1 or qarn_engine_common_8_2"
#elif QARN_NVCSDK_BUILD == 121
#define QARN_NVCSDK_COMMON_NAMESPACE qarn_common_12_1
#define QARN_NVCSDK_ENGINE_NAMESPACE nvcsdk_12_1
#define QARN_NVCSDK_LOG_MODULE QarnLogModuleNvcsdk121
#elif QARN_NVCSDK_BUILD == 82
#define QARN_NVCSDK_COMMON_NAMESPACE qarn_common_8_2
#define QARN_NVCSDK_ENGINE_NAMESPACE nvcsdk_8_2
#define QARN_NVCSDK_LOG_MODULE QarnLogModuleNvcsdk82
#else
#error "QARN_NVCSDK_BUILD must be 121 or 82"
#endif
