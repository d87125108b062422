// Shared machinery of the soft NVIDIA libraries: settings from the environment, failure injection of a
// named call on its Nth use, and named counters that tests read.
//
// Settings are environment variables read when asked for, so a test may change them between calls.
// Failure injection: QARN_SOFT_FAIL="name:N:code[,name:N:code...]" makes the Nth use (counting from 1) of
// the call `name` fail with `code`; a trailing ABI suffix such as "_v2" in `name` is ignored, and the
// libraries count their calls under the plain names ("cuMemAllocPitch", "cuvidCreateDecoder"). The list is
// parsed on first use and again after qarnSoftReload(). Counters are process-wide 64-bit values keyed by
// name; when QARN_SOFT_COUNTERS_FILE is set they are written there at normal process exit (one "name value"
// line each, sorted by name). A process that ends with _exit writes nothing. All functions are thread-safe.
#ifndef QARN_SOFT_NV_H
#define QARN_SOFT_NV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QARN_SOFT_API __attribute__((visibility("default")))

// The value of setting `name`, or `def` when it is unset or empty. The pointer stays valid until the
// environment changes.
QARN_SOFT_API const char* qarnSoftSetting(const char* name, const char* def);
// The setting as an integer (decimal, or hexadecimal with 0x); `def` when unset, empty or malformed.
QARN_SOFT_API int64_t qarnSoftSettingInt(const char* name, int64_t def);

// Counts one use of `call`. Returns non-zero when this use is to fail, with the code in *code.
QARN_SOFT_API int qarnSoftShouldFail(const char* call, int* code);
// Number of uses of `call` counted by qarnSoftShouldFail since start or the last reload.
QARN_SOFT_API int64_t qarnSoftCallCount(const char* call);
// Re-reads QARN_SOFT_FAIL and forgets the use counts.
QARN_SOFT_API void qarnSoftReload(void);

QARN_SOFT_API void qarnSoftCounterAdd(const char* name, int64_t delta);
// 0 for a counter never touched.
QARN_SOFT_API int64_t qarnSoftCounterGet(const char* name);
// Sets every counter to 0.
QARN_SOFT_API void qarnSoftCountersReset(void);
// Writes all counters to `path` in the exit format; returns 0 on success, -1 on failure.
QARN_SOFT_API int qarnSoftCountersDump(const char* path);

#ifdef __cplusplus
}
#endif

#endif
