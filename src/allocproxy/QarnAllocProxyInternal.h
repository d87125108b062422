/*
 * The allocation proxy's own types, shared by QarnAllocProxy.c and its in-process test. Built with
 * -DQARN_ALLOCPROXY_TEST, the state and the functions the test drives are declared here too.
 */
#ifndef QARN_ALLOC_PROXY_INTERNAL_H
#define QARN_ALLOC_PROXY_INTERNAL_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QARN_ALLOC_LIST_SIZE 8
/* malloc, free, calloc, realloc, memalign, then posix_memalign, aligned_alloc, valloc, pvalloc */
#define QARN_HOOK_COUNT 9

typedef void* (*MallocFn)(size_t);
typedef void (*FreeFn)(void*);
typedef void* (*CallocFn)(size_t, size_t);
typedef void* (*ReallocFn)(void*, size_t);
typedef void* (*MemalignFn)(size_t, size_t);
typedef int (*PosixMemalignFn)(void**, size_t, size_t);
typedef void* (*AlignedAllocFn)(size_t, size_t);
typedef void* (*VallocFn)(size_t);
typedef void* (*PvallocFn)(size_t);

struct QarnAllocBlock {
    void* addr; /* null when the entry is free */
    size_t len;
};

#ifdef QARN_ALLOCPROXY_TEST
extern MallocFn realMalloc;
extern FreeFn realFree;
extern CallocFn realCalloc;
extern ReallocFn realRealloc;
extern MemalignFn realMemalign;
extern PosixMemalignFn realPosixMemalign;
extern AlignedAllocFn realAlignedAlloc;
extern VallocFn realValloc;
extern PvallocFn realPvalloc;
extern bool proxyInitPending;
extern struct QarnAllocBlock qarnAllocList[QARN_ALLOC_LIST_SIZE];
extern int qarnAllocLive;
extern const char* qarnHookNames[QARN_HOOK_COUNT];
void* qarnAllocInternal(size_t len);
bool qarnFreeInternal(void* addr);
void* qarnProxy_malloc(size_t size);
void qarnProxy_free(void* ptr);
void* qarnProxy_calloc(size_t nmemb, size_t size);
void* qarnProxy_realloc(void* ptr, size_t size);
void* qarnProxy_memalign(size_t alignment, size_t size);
int qarnProxy_posix_memalign(void** memptr, size_t alignment, size_t size);
void* qarnProxy_aligned_alloc(size_t alignment, size_t size);
void* qarnProxy_valloc(size_t size);
void* qarnProxy_pvalloc(size_t size);
/* After the test changed the state above: the nine functions follow it again. */
void qarnProxyRefreshEntries(void);
#endif

#ifdef __cplusplus
}
#endif

#endif
