// Runs with libqarnallocproxy.so preloaded: a C++17 new of an over-aligned type too large for the
// address space. The C++ runtime asks aligned_alloc for it; without the proxy the failure becomes an
// uncaught std::bad_alloc and the program aborts. Reaching the end prints "survived".
#include <stdio.h>

#include <cstddef>

namespace {
struct alignas(64) Row {
    unsigned char bytes[64];
};
Row* volatile sink;
volatile std::size_t rows = std::size_t(1) << 24;  // 1 GiB of rows, unknown to the compiler
}  // namespace

int main() {
    sink = new Row[rows];
    printf("survived\n");
    return 0;
}
