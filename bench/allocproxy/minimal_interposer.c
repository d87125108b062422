/* The thinnest interposer of the five functions the allocation proxy replaces: each jumps straight to
 * the C library's own entry point, with no resolution, no result test and no state. The proxy's
 * overhead is judged against this one's. */
#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void __libc_free(void* ptr);
extern void* __libc_calloc(size_t nmemb, size_t size);
extern void* __libc_realloc(void* ptr, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

__attribute__((visibility("default"))) void* malloc(size_t size) {
    return __libc_malloc(size);
}

__attribute__((visibility("default"))) void free(void* ptr) {
    __libc_free(ptr);
}

__attribute__((visibility("default"))) void* calloc(size_t nmemb, size_t size) {
    return __libc_calloc(nmemb, size);
}

__attribute__((visibility("default"))) void* realloc(void* ptr, size_t size) {
    return __libc_realloc(ptr, size);
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
    return __libc_memalign(alignment, size);
}
