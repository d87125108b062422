/* Runs with libqarnallocproxy.so preloaded: performs the allocation named by argv[1]. Reaching the
 * end prints "survived" and exits 0; the proxy ends the process before that when an allocation
 * fails. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define GIB ((size_t)1 << 30)

/* Results land here so that no call is dropped; sizes come from here so that the compiler does not
 * judge them. */
static void* volatile sink;
static volatile size_t maxSize = SIZE_MAX;

/* Where the program's `name` comes from: the file's base name. */
static void printOwner(const char* name) {
    Dl_info info;
    if (dladdr(dlsym(RTLD_DEFAULT, name), &info) && info.dli_fname) {
        const char* base = strrchr(info.dli_fname, '/');
        printf("%s from %s\n", name, base ? base + 1 : info.dli_fname);
    }
}

/* The aligned allocators in normal use: aligned, writable, resizable and freed; 0 when all held. */
static int alignedUse(void) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    void* blocks[4] = {NULL, NULL, NULL, NULL};
    if (posix_memalign(&blocks[0], 256, 1000) != 0 || (uintptr_t)blocks[0] % 256 != 0)
        return 1;
    blocks[1] = aligned_alloc(4096, 8192);
    if ((uintptr_t)blocks[1] % 4096 != 0)
        return 2;
    blocks[2] = valloc(100);
    blocks[3] = pvalloc(100);
    if ((uintptr_t)blocks[2] % page != 0 || (uintptr_t)blocks[3] % page != 0 ||
        malloc_usable_size(blocks[3]) < page)
        return 3;
    for (int i = 0; i < 4; ++i) {
        memset(blocks[i], i, 100);
        unsigned char* grown = realloc(blocks[i], 3 * page);
        for (int k = 0; k < 100; ++k)
            if (grown[k] != i)
                return 4;
        free(grown);
    }
    return 0;
}

/* Many allocations of all kinds with their contents checked; returns 0 when all were intact. */
static int churn(void) {
    enum { N = 4096 };
    static unsigned char* blocks[N];
    static size_t sizes[N];
    unsigned seed = 1;
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < N; ++i) {
            seed = seed * 1103515245u + 12345u;
            size_t size = 1 + (seed >> 8) % 5000;
            unsigned char* p;
            switch (seed % 4) {
                case 0:
                    p = malloc(size);
                    break;
                case 1:
                    p = calloc(1, size);
                    for (size_t k = 0; k < size; ++k)
                        if (p[k] != 0)
                            return 1;
                    break;
                case 2:
                    p = memalign(64, size);
                    if ((uintptr_t)p % 64 != 0)
                        return 2;
                    break;
                default:
                    p = realloc(NULL, size);
                    break;
            }
            memset(p, i & 0xff, size);
            if (blocks[i] != NULL) {
                for (size_t k = 0; k < sizes[i]; ++k)
                    if (blocks[i][k] != (unsigned char)(i & 0xff))
                        return 3;
                if (seed % 3 == 0) {
                    /* grow or shrink the old block and keep the new one instead */
                    size_t keep = sizes[i] < size ? sizes[i] : size;
                    unsigned char* q = realloc(blocks[i], size);
                    for (size_t k = 0; k < keep; ++k)
                        if (q[k] != (unsigned char)(i & 0xff))
                            return 4;
                    free(p);
                    memset(q, i & 0xff, size);
                    p = q;
                } else {
                    free(blocks[i]);
                }
            }
            blocks[i] = p;
            sizes[i] = size;
        }
    }
    for (int i = 0; i < N; ++i)
        free(blocks[i]);
    return 0;
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "malloc") == 0) {
        sink = malloc(GIB);
    } else if (strcmp(mode, "calloc") == 0) {
        sink = calloc(GIB / 1024, 1024);
    } else if (strcmp(mode, "calloc-overflow") == 0) {
        sink = calloc(maxSize / 2, 3);
    } else if (strcmp(mode, "realloc") == 0) {
        void* p = malloc(16);
        printf("%p\n", p);
        fflush(stdout);
        sink = realloc(p, GIB);
    } else if (strcmp(mode, "realloc-null") == 0) {
        sink = realloc(NULL, GIB);
    } else if (strcmp(mode, "realloc-zero") == 0) {
        /* frees the block; the C library may answer null, which is no failure */
        sink = realloc(malloc(100), 0);
    } else if (strcmp(mode, "memalign") == 0) {
        sink = memalign(64, GIB);
    } else if (strcmp(mode, "memalign-einval") == 0) {
        sink = memalign(maxSize, 16); /* an alignment that cannot be a power of two: EINVAL */
    } else if (strcmp(mode, "posix_memalign") == 0) {
        void* p = NULL;
        int error = posix_memalign(&p, 64, GIB);
        printf("%d\n", error); /* without the proxy: the error number, ENOMEM */
        sink = p;
    } else if (strcmp(mode, "posix_memalign-einval") == 0) {
        void* p = NULL;
        printf("%d\n", posix_memalign(&p, 3, 16)); /* not a power of two: EINVAL */
    } else if (strcmp(mode, "aligned_alloc") == 0) {
        sink = aligned_alloc(64, GIB);
    } else if (strcmp(mode, "aligned_alloc-einval") == 0) {
        sink = aligned_alloc(maxSize, 16);
    } else if (strcmp(mode, "valloc") == 0) {
        sink = valloc(GIB);
    } else if (strcmp(mode, "pvalloc") == 0) {
        sink = pvalloc(GIB);
    } else if (strcmp(mode, "free-null") == 0) {
        free(NULL); /* before anything was resolved, if nothing allocated before main */
        free(malloc(10));
        free(NULL);
    } else if (strcmp(mode, "churn") == 0) {
        int result = churn();
        if (result != 0) {
            printf("corrupted %d\n", result);
            return 1;
        }
        /* Show whose malloc the program calls. */
        printOwner("malloc");
    } else if (strcmp(mode, "aligned-use") == 0) {
        int result = alignedUse();
        if (result != 0) {
            printf("failed %d\n", result);
            return 1;
        }
        static const char* const names[] = {"posix_memalign", "aligned_alloc", "valloc", "pvalloc"};
        for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i)
            printOwner(names[i]);
    } else {
        printf("unknown mode %s\n", mode);
        return 1;
    }
    printf("survived\n");
    return 0;
}
