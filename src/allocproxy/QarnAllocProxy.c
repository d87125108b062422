/*
 * Allocation proxy, preloaded into every transcoder: malloc, free, calloc, realloc and memalign, and
 * the C library's other aligned allocators posix_memalign, aligned_alloc, valloc and pvalloc (which it
 * does not route through memalign), are forwarded to the next definitions in the process (the C
 * library's), and an allocation that fails ends the process at once: status 241 when memory is
 * exhausted, 240 for anything else. The supervisor reads 241 as "virtual memory limit reached".
 *
 * The real functions are looked up on the first call of any of the nine (there is no load-time
 * constructor). The loader may allocate while it looks them up; those nested calls are served by a
 * tiny allocator on anonymous mappings with room for 8 blocks, which may be freed at any later time.
 *
 * Plain C on libc only: no stdio (it allocates) and no logger; messages go to standard error with
 * write(2). Built with -DQARN_ALLOCPROXY_TEST the state is visible and the nine functions are named
 * qarnProxy_<name>, so that a test can drive the same code without replacing its own allocator.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "QarnAllocProxyInternal.h"

#ifdef QARN_ALLOCPROXY_TEST
#define QARN_INTERNAL
#define QARN_HOOK_NAMES_CONST
#define QARN_PROXY(name) qarnProxy_##name
#else
#define QARN_INTERNAL static
#define QARN_HOOK_NAMES_CONST const
#define QARN_PROXY(name) name
#endif
#define QARN_EXPORT __attribute__((visibility("default")))
#define UNLIKELY(x) __builtin_expect(!!(x), 0)
#define COLD __attribute__((noinline, cold))
#define NORETURN __attribute__((noreturn))

#define QARN_EXIT_FAILURE 240
#define QARN_EXIT_OUT_OF_MEMORY 241

/* Written once each during start-up, read without a lock afterwards. */
QARN_INTERNAL MallocFn realMalloc;
QARN_INTERNAL FreeFn realFree;
QARN_INTERNAL CallocFn realCalloc;
QARN_INTERNAL ReallocFn realRealloc;
QARN_INTERNAL MemalignFn realMemalign;
QARN_INTERNAL PosixMemalignFn realPosixMemalign;
QARN_INTERNAL AlignedAllocFn realAlignedAlloc;
QARN_INTERNAL VallocFn realValloc;
QARN_INTERNAL PvallocFn realPvalloc; /* stored last: once set, all are */

/* Guarded by internalMutex. */
QARN_INTERNAL bool proxyInitPending;
QARN_INTERNAL pthread_mutex_t internalMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
QARN_INTERNAL struct QarnAllocBlock qarnAllocList[QARN_ALLOC_LIST_SIZE];
/* Entries in use; while it is 0, free and realloc skip the table. */
QARN_INTERNAL int qarnAllocLive;

/* What the nine functions call: the first-call handlers until the real functions are resolved, then
 * the real functions; realloc and free keep their slow forms while start-up blocks are alive. The
 * handlers and slow forms deal with failures themselves, so a null result that comes back from them
 * is the caller's answer. Rewritten only by refreshEntries, under internalMutex; read without a lock. */
static void* mallocFirst(size_t size);
static void* callocFirst(size_t nmemb, size_t size);
static void* memalignFirst(size_t alignment, size_t size);
static int posixMemalignFirst(void** memptr, size_t alignment, size_t size);
static void* alignedAllocFirst(size_t alignment, size_t size);
static void* vallocFirst(size_t size);
static void* pvallocFirst(size_t size);
static void freeSlow(void* ptr);
static void* reallocSlow(void* ptr, size_t size);
static MallocFn mallocEntry = mallocFirst;
static FreeFn freeEntry = freeSlow;
static CallocFn callocEntry = callocFirst;
static ReallocFn reallocEntry = reallocSlow;
static MemalignFn memalignEntry = memalignFirst;
static PosixMemalignFn posixMemalignEntry = posixMemalignFirst;
static AlignedAllocFn alignedAllocEntry = alignedAllocFirst;
static VallocFn vallocEntry = vallocFirst;
static PvallocFn pvallocEntry = pvallocFirst;

QARN_INTERNAL const char* QARN_HOOK_NAMES_CONST qarnHookNames[QARN_HOOK_COUNT] = {
    "malloc",         "free",          "calloc", "realloc", "memalign",
    "posix_memalign", "aligned_alloc", "valloc", "pvalloc"};

#define LOAD(fn) __atomic_load_n(&(fn), __ATOMIC_ACQUIRE)
#define STORE(fn, value) __atomic_store_n(&(fn), (value), __ATOMIC_RELEASE)

/* ---- messages, without stdio ---- */

struct Message {
    char text[256];
    size_t len;
};

static void appendText(struct Message* m, const char* s) {
    size_t n = strlen(s);
    if (n > sizeof(m->text) - m->len)
        n = sizeof(m->text) - m->len;
    memcpy(m->text + m->len, s, n);
    m->len += n;
}

static void appendNumber(struct Message* m, unsigned long value, unsigned base) {
    char digits[32];
    size_t n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    while (n > 0 && m->len < sizeof(m->text))
        m->text[m->len++] = digits[--n];
}

/* Same text as printf's "%p" in the C library. */
static void appendPointer(struct Message* m, const void* p) {
    if (p == NULL) {
        appendText(m, "(nil)");
        return;
    }
    appendText(m, "0x");
    appendNumber(m, (unsigned long)(uintptr_t)p, 16);
}

static void writeAll(const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = write(STDERR_FILENO, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= (size_t)n;
    }
}

static void writeText(const char* text) {
    writeAll(text, strlen(text));
}

COLD NORETURN static void fatal(const char* text) {
    writeText(text);
    _exit(QARN_EXIT_FAILURE);
}

/* A null result from the real allocator: the out-of-memory line and 241 for ENOMEM, else 240. */
NORETURN static void allocationFailed(int error, const struct Message* outOfMemoryLine) {
    if (error != ENOMEM)
        _exit(QARN_EXIT_FAILURE);
    writeAll(outOfMemoryLine->text, outOfMemoryLine->len);
    _exit(QARN_EXIT_OUT_OF_MEMORY);
}

COLD NORETURN static void reallocFailed(int error, void* ptr, size_t size) {
    struct Message m = {.len = 0};
    appendText(&m, "<qarnallocproxy.so> realloc (ptr = ");
    appendPointer(&m, ptr);
    appendText(&m, ", size = ");
    appendNumber(&m, size, 10);
    appendText(&m, "): OUT OF MEMORY\n");
    allocationFailed(error, &m);
}

/* ---- dispatch ---- */

/* Points the entries at what the state calls for. Rare (resolution, start-up blocks coming and going),
 * so it takes the mutex; with it held already, the recursive mutex just counts. */
static void refreshEntries(void) {
    pthread_mutex_lock(&internalMutex);
    const bool resolved = LOAD(realPvalloc) != NULL && !proxyInitPending;
    const bool direct = resolved && __atomic_load_n(&qarnAllocLive, __ATOMIC_ACQUIRE) == 0;
    STORE(mallocEntry, resolved ? LOAD(realMalloc) : mallocFirst);
    STORE(callocEntry, resolved ? LOAD(realCalloc) : callocFirst);
    STORE(memalignEntry, resolved ? LOAD(realMemalign) : memalignFirst);
    STORE(posixMemalignEntry, resolved ? LOAD(realPosixMemalign) : posixMemalignFirst);
    STORE(alignedAllocEntry, resolved ? LOAD(realAlignedAlloc) : alignedAllocFirst);
    STORE(vallocEntry, resolved ? LOAD(realValloc) : vallocFirst);
    STORE(pvallocEntry, resolved ? LOAD(realPvalloc) : pvallocFirst);
    STORE(reallocEntry, direct ? LOAD(realRealloc) : reallocSlow);
    STORE(freeEntry, direct ? LOAD(realFree) : freeSlow);
    pthread_mutex_unlock(&internalMutex);
}

#ifdef QARN_ALLOCPROXY_TEST
void qarnProxyRefreshEntries(void) {
    refreshEntries();
}
#endif

/* ---- start-up allocator ---- */

QARN_INTERNAL void* qarnAllocInternal(size_t len) {
    void* addr = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr == MAP_FAILED)
        return NULL;
    for (int i = 0; i < QARN_ALLOC_LIST_SIZE; ++i) {
        if (qarnAllocList[i].addr == NULL) {
            qarnAllocList[i].len = len;
            __atomic_store_n(&qarnAllocList[i].addr, addr, __ATOMIC_RELEASE);
            __atomic_add_fetch(&qarnAllocLive, 1, __ATOMIC_RELEASE);
            refreshEntries();
            return addr;
        }
    }
    if (munmap(addr, len) != 0)
        fatal("<qarnallocproxy.so> ??? (internal memory), unmap failed\n");
    return NULL;
}

/* The table entry holding `addr`, or null. After start-up the table only ever loses entries. */
static struct QarnAllocBlock* findInternal(const void* addr) {
    for (int i = 0; i < QARN_ALLOC_LIST_SIZE; ++i)
        if (__atomic_load_n(&qarnAllocList[i].addr, __ATOMIC_ACQUIRE) == addr)
            return &qarnAllocList[i];
    return NULL;
}

QARN_INTERNAL bool qarnFreeInternal(void* addr) {
    struct QarnAllocBlock* block = findInternal(addr);
    if (block == NULL)
        return false;
    if (munmap(block->addr, block->len) != 0)
        fatal("<qarnallocproxy.so> free (internal memory), unmap failed\n");
    __atomic_store_n(&block->addr, NULL, __ATOMIC_RELEASE);
    block->len = 0;
    __atomic_sub_fetch(&qarnAllocLive, 1, __ATOMIC_RELEASE);
    refreshEntries();
    return true;
}

/* Resizes a start-up block in place (the table keeps its address). */
static void* reallocInternal(void* ptr, size_t size) {
    struct QarnAllocBlock* block = findInternal(ptr);
    if (block == NULL)
        fatal("<qarnallocproxy.so> free (internal memory), not found ptr to remap\n");
    void* addr = mremap(block->addr, block->len, size, 0);
    if (addr == MAP_FAILED)
        fatal("<qarnallocproxy.so> realloc (internal memory), mremap failed\n");
    block->len = size;
    __atomic_store_n(&block->addr, addr, __ATOMIC_RELEASE);
    return addr;
}

/* realloc of a start-up block once the real functions are known: the C library does not know the
 * block, so it moves to the real heap. */
static void* moveToHeap(struct QarnAllocBlock* block, size_t size) {
    void* old = block->addr;
    if (size == 0) { /* like realloc(ptr, 0): the block is released */
        qarnFreeInternal(old);
        return NULL;
    }
    void* p = LOAD(realMalloc)(size);
    if (p == NULL)
        reallocFailed(errno, old, size);
    memcpy(p, old, block->len < size ? block->len : size);
    qarnFreeInternal(old);
    return p;
}

/* ---- resolution ---- */

static void* hook(int index) {
    void* fn = dlsym(RTLD_NEXT, qarnHookNames[index]);
    if (fn == NULL) {
        const char* reason = dlerror();
        writeText("<qarnallocproxy.so> Unable to hook allocation\n");
        if (reason != NULL) {
            writeText(reason);
            writeText("\n");
        }
        _exit(QARN_EXIT_FAILURE);
    }
    return fn;
}

/* Called with internalMutex held. Allocations made by the loader meanwhile come back on this thread
 * (the mutex is recursive) and see proxyInitPending. */
QARN_INTERNAL void initProxy(void) {
    proxyInitPending = true;
    STORE(realMalloc, (MallocFn)hook(0));
    STORE(realFree, (FreeFn)hook(1));
    STORE(realCalloc, (CallocFn)hook(2));
    STORE(realRealloc, (ReallocFn)hook(3));
    STORE(realMemalign, (MemalignFn)hook(4));
    STORE(realPosixMemalign, (PosixMemalignFn)hook(5));
    STORE(realAlignedAlloc, (AlignedAllocFn)hook(6));
    STORE(realValloc, (VallocFn)hook(7));
    STORE(realPvalloc, (PvallocFn)hook(8));
    proxyInitPending = false;
    refreshEntries();
}

/* First calls of a function: true, with the mutex still held, when the call comes from inside the
 * resolution and must be served by the start-up allocator (the caller unlocks); otherwise resolves
 * unless another thread has finished that meanwhile (realPvalloc is stored last) and returns false
 * with the mutex released. */
static bool enterUnresolved(void) {
    pthread_mutex_lock(&internalMutex);
    if (proxyInitPending)
        return true;
    if (LOAD(realPvalloc) == NULL)
        initProxy();
    pthread_mutex_unlock(&internalMutex);
    return false;
}

/* First call of an allocating function: inside the resolution it writes `line` and serves `len`
 * bytes from the start-up allocator (mappings are page-aligned and zero-filled; an alignment is not
 * otherwise used) into *served and answers true; otherwise it resolves and answers false. */
static bool servedAtStartup(const char* line, size_t len, void** served) {
    if (!enterUnresolved())
        return false;
    writeText(line);
    *served = qarnAllocInternal(len);
    pthread_mutex_unlock(&internalMutex);
    return true;
}

/* ---- the nine functions ----
 * Each calls through its entry and tests the result (free only jumps); first calls, start-up blocks
 * and failures are handled out of line. */

/* A failure of a function whose arguments are sizes: "<qarnallocproxy.so> <call><first>[<between>
 * <second>]): OUT OF MEMORY\n" for ENOMEM, where `call` holds the name and the first label. */
COLD NORETURN static void sizesFailed(int error, const char* call, size_t first, const char* between,
                                      size_t second) {
    struct Message m = {.len = 0};
    appendText(&m, "<qarnallocproxy.so> ");
    appendText(&m, call);
    appendNumber(&m, first, 10);
    if (between != NULL) {
        appendText(&m, between);
        appendNumber(&m, second, 10);
    }
    appendText(&m, "): OUT OF MEMORY\n");
    allocationFailed(error, &m);
}

COLD NORETURN static void mallocFailed(int error, size_t size) {
    sizesFailed(error, "malloc (size = ", size, NULL, 0);
}

COLD NORETURN static void callocFailed(int error, size_t nmemb, size_t size) {
    sizesFailed(error, "calloc (nmemb = ", nmemb, ", size = ", size);
}

COLD NORETURN static void memalignFailed(int error, size_t alignment, size_t size) {
    sizesFailed(error, "memalign (blocksize = ", alignment, ", bytes = ", size);
}

COLD NORETURN static void posixMemalignFailed(int error, size_t alignment, size_t size) {
    sizesFailed(error, "posix_memalign (alignment = ", alignment, ", size = ", size);
}

COLD NORETURN static void alignedAllocFailed(int error, size_t alignment, size_t size) {
    sizesFailed(error, "aligned_alloc (alignment = ", alignment, ", size = ", size);
}

COLD NORETURN static void vallocFailed(int error, size_t size) {
    sizesFailed(error, "valloc (size = ", size, NULL, 0);
}

COLD NORETURN static void pvallocFailed(int error, size_t size) {
    sizesFailed(error, "pvalloc (size = ", size, NULL, 0);
}

/* The first calls: served by the start-up allocator inside the resolution, resolved otherwise. */

COLD static void* mallocFirst(size_t size) {
    void* p;
    if (servedAtStartup("<qarnallocproxy.so> call internal malloc\n", size, &p))
        return p;
    p = LOAD(realMalloc)(size);
    if (p == NULL)
        mallocFailed(errno, size);
    return p;
}

COLD static void* callocFirst(size_t nmemb, size_t size) {
    if (enterUnresolved()) {
        writeText("<qarnallocproxy.so> call internal calloc\n");
        size_t total;
        void* p = __builtin_mul_overflow(nmemb, size, &total) ? NULL : qarnAllocInternal(total);
        pthread_mutex_unlock(&internalMutex);
        return p; /* mappings are zero-filled */
    }
    void* p = LOAD(realCalloc)(nmemb, size);
    if (p == NULL)
        callocFailed(errno, nmemb, size);
    return p;
}

COLD static void* memalignFirst(size_t alignment, size_t size) {
    void* p;
    if (servedAtStartup("<qarnallocproxy.so> call internal memalign\n", size, &p))
        return p;
    p = LOAD(realMemalign)(alignment, size);
    if (p == NULL)
        memalignFailed(errno, alignment, size);
    return p;
}

/* posix_memalign answers an error number instead of null and leaves *memptr alone on failure. */
COLD static int posixMemalignFirst(void** memptr, size_t alignment, size_t size) {
    void* p;
    if (servedAtStartup("<qarnallocproxy.so> call internal posix_memalign\n", size, &p)) {
        if (p == NULL)
            return ENOMEM;
        *memptr = p;
        return 0;
    }
    const int error = LOAD(realPosixMemalign)(memptr, alignment, size);
    if (error != 0)
        posixMemalignFailed(error, alignment, size);
    return 0;
}

COLD static void* alignedAllocFirst(size_t alignment, size_t size) {
    void* p;
    if (servedAtStartup("<qarnallocproxy.so> call internal aligned_alloc\n", size, &p))
        return p;
    p = LOAD(realAlignedAlloc)(alignment, size);
    if (p == NULL)
        alignedAllocFailed(errno, alignment, size);
    return p;
}

COLD static void* vallocFirst(size_t size) {
    void* p;
    if (servedAtStartup("<qarnallocproxy.so> call internal valloc\n", size, &p))
        return p;
    p = LOAD(realValloc)(size);
    if (p == NULL)
        vallocFailed(errno, size);
    return p;
}

COLD static void* pvallocFirst(size_t size) {
    void* p;
    if (servedAtStartup("<qarnallocproxy.so> call internal pvalloc\n", size, &p))
        return p;
    p = LOAD(realPvalloc)(size);
    if (p == NULL)
        pvallocFailed(errno, size);
    return p;
}

/* free while unresolved, or while start-up blocks are alive. */
COLD static void freeSlow(void* ptr) {
    if (ptr == NULL)
        return;
    if (LOAD(realFree) == NULL && enterUnresolved()) {
        writeText("<qarnallocproxy.so> call internal free\n");
        if (!qarnFreeInternal(ptr))
            fatal("<qarnallocproxy.so> free (internal memory), not found ptr to unmap\n");
        pthread_mutex_unlock(&internalMutex);
        return;
    }
    if (qarnFreeInternal(ptr))
        return;
    LOAD(realFree)(ptr);
}

/* realloc while unresolved, or while start-up blocks are alive. */
COLD static void* reallocSlow(void* ptr, size_t size) {
    if (LOAD(realRealloc) == NULL && enterUnresolved()) {
        writeText("<qarnallocproxy.so> call internal realloc\n");
        void* p = ptr == NULL ? qarnAllocInternal(size) : reallocInternal(ptr, size);
        pthread_mutex_unlock(&internalMutex);
        return p;
    }
    if (ptr != NULL) {
        struct QarnAllocBlock* block = findInternal(ptr);
        if (block != NULL)
            return moveToHeap(block, size);
    }
    void* p = LOAD(realRealloc)(ptr, size);
    if (p == NULL && !(ptr != NULL && size == 0))
        reallocFailed(errno, ptr, size);
    return p;
}

/* A null result seen by the nine functions (an error number from posix_memalign): the answer of a first-call
 * handler or slow form (the start-up allocator's, or realloc's to size 0), or a failure of the real function.
 * Only the resolving thread gets a null answer from a handler, while its entry still leads there; the real
 * functions are entered only once their entries are published. */

COLD static void* mallocNull(size_t size) {
    const int error = errno;
    if (LOAD(mallocEntry) == mallocFirst)
        return NULL;
    mallocFailed(error, size);
}

COLD static void* callocNull(size_t nmemb, size_t size) {
    const int error = errno;
    if (LOAD(callocEntry) == callocFirst)
        return NULL;
    callocFailed(error, nmemb, size);
}

COLD static void* reallocNull(void* ptr, size_t size) {
    const int error = errno;
    /* realloc(ptr, 0) frees ptr and may answer null: that is no failure. */
    if (LOAD(reallocEntry) == reallocSlow || (ptr != NULL && size == 0))
        return NULL;
    reallocFailed(error, ptr, size);
}

COLD static void* memalignNull(size_t alignment, size_t size) {
    const int error = errno;
    if (LOAD(memalignEntry) == memalignFirst)
        return NULL;
    memalignFailed(error, alignment, size);
}

COLD static int posixMemalignError(int error, size_t alignment, size_t size) {
    if (LOAD(posixMemalignEntry) == posixMemalignFirst)
        return error;
    posixMemalignFailed(error, alignment, size);
}

COLD static void* alignedAllocNull(size_t alignment, size_t size) {
    const int error = errno;
    if (LOAD(alignedAllocEntry) == alignedAllocFirst)
        return NULL;
    alignedAllocFailed(error, alignment, size);
}

COLD static void* vallocNull(size_t size) {
    const int error = errno;
    if (LOAD(vallocEntry) == vallocFirst)
        return NULL;
    vallocFailed(error, size);
}

COLD static void* pvallocNull(size_t size) {
    const int error = errno;
    if (LOAD(pvallocEntry) == pvallocFirst)
        return NULL;
    pvallocFailed(error, size);
}

QARN_EXPORT void* QARN_PROXY(malloc)(size_t size) {
    void* p = LOAD(mallocEntry)(size);
    if (UNLIKELY(p == NULL))
        return mallocNull(size);
    return p;
}

QARN_EXPORT void QARN_PROXY(free)(void* ptr) {
    LOAD(freeEntry)(ptr);
}

QARN_EXPORT void* QARN_PROXY(calloc)(size_t nmemb, size_t size) {
    void* p = LOAD(callocEntry)(nmemb, size);
    if (UNLIKELY(p == NULL))
        return callocNull(nmemb, size);
    return p;
}

QARN_EXPORT void* QARN_PROXY(realloc)(void* ptr, size_t size) {
    void* p = LOAD(reallocEntry)(ptr, size);
    if (UNLIKELY(p == NULL))
        return reallocNull(ptr, size);
    return p;
}

QARN_EXPORT void* QARN_PROXY(memalign)(size_t alignment, size_t size) {
    void* p = LOAD(memalignEntry)(alignment, size);
    if (UNLIKELY(p == NULL))
        return memalignNull(alignment, size);
    return p;
}

QARN_EXPORT int QARN_PROXY(posix_memalign)(void** memptr, size_t alignment, size_t size) {
    const int error = LOAD(posixMemalignEntry)(memptr, alignment, size);
    if (UNLIKELY(error != 0))
        return posixMemalignError(error, alignment, size);
    return 0;
}

QARN_EXPORT void* QARN_PROXY(aligned_alloc)(size_t alignment, size_t size) {
    void* p = LOAD(alignedAllocEntry)(alignment, size);
    if (UNLIKELY(p == NULL))
        return alignedAllocNull(alignment, size);
    return p;
}

QARN_EXPORT void* QARN_PROXY(valloc)(size_t size) {
    void* p = LOAD(vallocEntry)(size);
    if (UNLIKELY(p == NULL))
        return vallocNull(size);
    return p;
}

QARN_EXPORT void* QARN_PROXY(pvalloc)(size_t size) {
    void* p = LOAD(pvallocEntry)(size);
    if (UNLIKELY(p == NULL))
        return pvallocNull(size);
    return p;
}
