// The proxy's source built with its state visible and its nine functions named qarnProxy_<name>:
// the start-up allocator, the way out of it after resolution, and its fatal messages.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "QarnAllocProxyInternal.h"

namespace {

// Page size read once at start; the start-up blocks are expected to begin on a multiple of it, and
// the tests size blocks in whole pages so that shrinking and unmapping act on full pages.
const size_t kPage = sysconf(_SC_PAGESIZE);

bool isMapped(void* addr) {
    unsigned char vec;
    // mincore fails for an address with no mapping behind it, so a false result after a free means
    // the proxy unmapped the block; the address has to be page-aligned, since an unaligned one
    // fails too and would also read as unmapped.
    return mincore(addr, 1, &vec) == 0;  // ENOMEM once unmapped
}

// Captures what the proxy writes to standard error while it lives.
class StderrCapture {
public:
    // Flushes first so that text already buffered goes to the old target, keeps a duplicate of
    // descriptor 2 for restore, then points descriptor 2 at an anonymous temporary file; anything
    // written to descriptor 2, buffered or not, lands in that file until restore.
    StderrCapture() {
        fflush(stderr);
        _saved = dup(2);
        _file = tmpfile();
        dup2(fileno(_file), 2);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        // Restoring before reading ends the capture, so the text is complete and nothing more is
        // appended; a second call reads the same file again because restore does nothing once
        // _saved is -1.
        restore();
        std::string out;
        rewind(_file);
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof(buf), _file)) > 0;)
            out.append(buf, n);
        return out;
    }

private:
    // Guarded by _saved so that text() and the destructor can both call it and descriptor 2 is put
    // back only once.
    void restore() {
        if (_saved >= 0) {
            dup2(_saved, 2);
            close(_saved);
            _saved = -1;
        }
    }
    int _saved = -1;
    FILE* _file = nullptr;
};

// Runs `body` in a child with standard error on a pipe; returns the exit status and the text.
std::pair<int, std::string> runForked(const std::function<void()>& body) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        body();
        // _exit skips the atexit handlers and stdio flushing copied from the test process; a body
        // that ends the process itself, as the proxy's fatal paths do, never gets here and its own
        // status is reported.
        _exit(0);
    }
    // The child's standard error goes to the write end; the parent closes its own copy so that
    // read meets end of file once the child has exited, where it would otherwise block forever.
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
        text.append(buf, n);
    close(fds[0]);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal reports -1, which no expected exit status matches.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Each test starts unresolved with an empty table; "pending" stands for being inside the loader's
// look-up, where nested allocation calls arrive.
class AllocProxyInternalTest : public ::testing::Test {
protected:
    // Reset on both sides so each test starts with nothing resolved and no start-up block left
    // mapped, whatever the previous test left behind.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        // Unmaps every block the start-up table still records and marks its slot empty with a null
        // address, which the tests read as a free slot.
        for (auto& block : qarnAllocList) {
            if (block.addr)
                munmap(block.addr, block.len);
            block = {nullptr, 0};
        }
        qarnAllocLive = 0;
        // All nine real pointers are cleared so that the next proxy call goes through resolution
        // again.
        realMalloc = nullptr;
        realFree = nullptr;
        realCalloc = nullptr;
        realRealloc = nullptr;
        realMemalign = nullptr;
        realPosixMemalign = nullptr;
        realAlignedAlloc = nullptr;
        realValloc = nullptr;
        realPvalloc = nullptr;
        proxyInitPending = false;
        qarnProxyRefreshEntries();
    }
    static void resolve() {
        // One malloc and free pair outside the pending state drives the resolution on the normal
        // path; standard error must stay empty, so no call on that path was served by the start-up
        // allocator.
        StderrCapture quiet;
        qarnProxy_free(qarnProxy_malloc(1));
        EXPECT_EQ(quiet.text(), "");
    }
};

TEST_F(AllocProxyInternalTest, FreeOfNullResolvesNothing) {
    StderrCapture err;
    // Freeing null before any resolution must not trigger the look-up: realFree stays null, and
    // after a real resolution the same call is still silent.
    qarnProxy_free(nullptr);
    EXPECT_EQ(realFree, nullptr);
    resolve();
    qarnProxy_free(nullptr);
    EXPECT_EQ(err.text(), "");
}

TEST_F(AllocProxyInternalTest, FirstCallResolvesTheNextDefinitions) {
    StderrCapture err;
    // calloc as the very first call must resolve the whole set, each pointer matching what
    // dlsym(RTLD_NEXT) finds from here, and leave the pending flag false afterwards.
    void* p = qarnProxy_calloc(3, 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((void*)realMalloc, dlsym(RTLD_NEXT, "malloc"));
    EXPECT_EQ((void*)realFree, dlsym(RTLD_NEXT, "free"));
    EXPECT_EQ((void*)realCalloc, dlsym(RTLD_NEXT, "calloc"));
    EXPECT_EQ((void*)realRealloc, dlsym(RTLD_NEXT, "realloc"));
    EXPECT_EQ((void*)realMemalign, dlsym(RTLD_NEXT, "memalign"));
    EXPECT_FALSE(proxyInitPending);
    qarnProxy_free(p);
    EXPECT_EQ(err.text(), "");
}

TEST_F(AllocProxyInternalTest, StartupTableHoldsEightBlocks) {
    // While pending, every call is served by the start-up allocator and logs one "call internal
    // <name>" line, failures included: the expected text is the eight allocations (malloc, calloc,
    // memalign repeating for i = 0..7), then the refused malloc and realloc, the free and the last
    // malloc.
    proxyInitPending = true;
    StderrCapture err;
    std::set<void*> blocks;
    for (int i = 0; i < 8; ++i) {
        void* p = i % 3 == 0   ? qarnProxy_malloc(100)
                  : i % 3 == 1 ? qarnProxy_calloc(10, 10)
                               : qarnProxy_memalign(64, 100);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kPage, 0u);
        // Each block must be page-aligned and read zero even when it came from malloc, and writing
        // 100 bytes into it must not fault.
        EXPECT_EQ(static_cast<unsigned char*>(p)[99], 0);
        memset(p, 0xab, 100);
        blocks.insert(p);
    }
    // Eight distinct addresses show that every call got its own slot.
    EXPECT_EQ(blocks.size(), 8u);
    EXPECT_EQ(qarnProxy_malloc(100), nullptr);  // the ninth
    EXPECT_EQ(qarnProxy_realloc(nullptr, 100), nullptr);

    // Freeing one makes room again.
    void* first = *blocks.begin();
    // Freeing unmaps the block and empties its slot, so the next malloc succeeds while the other
    // seven slots stay taken.
    qarnProxy_free(first);
    EXPECT_FALSE(isMapped(first));
    void* again = qarnProxy_malloc(100);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(err.text(),
              "<qarnallocproxy.so> call internal malloc\n"
              "<qarnallocproxy.so> call internal calloc\n"
              "<qarnallocproxy.so> call internal memalign\n"
              "<qarnallocproxy.so> call internal malloc\n"
              "<qarnallocproxy.so> call internal calloc\n"
              "<qarnallocproxy.so> call internal memalign\n"
              "<qarnallocproxy.so> call internal malloc\n"
              "<qarnallocproxy.so> call internal calloc\n"
              "<qarnallocproxy.so> call internal malloc\n"
              "<qarnallocproxy.so> call internal realloc\n"
              "<qarnallocproxy.so> call internal free\n"
              "<qarnallocproxy.so> call internal malloc\n");
}

// The aligned allocators resolve with the rest; during the resolution they are served by the start-up
// allocator like memalign, posix_memalign answering ENOMEM (its pointer left alone) when the table is
// full; their blocks are unmapped when freed later.
TEST_F(AllocProxyInternalTest, AlignedAllocatorsAtStartup) {
    {
        // Outside the pending state, posix_memalign as first call resolves the aligned allocators
        // along with the rest, and prints nothing.
        StderrCapture err;
        void* p = nullptr;
        ASSERT_EQ(qarnProxy_posix_memalign(&p, 64, 100), 0);
        qarnProxy_free(p);
        EXPECT_EQ((void*)realPosixMemalign, dlsym(RTLD_NEXT, "posix_memalign"));
        EXPECT_EQ((void*)realAlignedAlloc, dlsym(RTLD_NEXT, "aligned_alloc"));
        EXPECT_EQ((void*)realValloc, dlsym(RTLD_NEXT, "valloc"));
        EXPECT_EQ((void*)realPvalloc, dlsym(RTLD_NEXT, "pvalloc"));
        EXPECT_EQ(err.text(), "");
    }
    // Back to an unresolved, empty table before the start-up half.
    reset();

    proxyInitPending = true;
    StderrCapture err;
    std::vector<void*> blocks(4, nullptr);
    // Slots 0 to 3 go to the four aligned allocators and four mallocs then fill slots 4 to 7, so
    // every later call below finds the table full.
    ASSERT_EQ(qarnProxy_posix_memalign(&blocks[0], 64, 100), 0);
    blocks[1] = qarnProxy_aligned_alloc(64, 100);
    blocks[2] = qarnProxy_valloc(100);
    blocks[3] = qarnProxy_pvalloc(100);
    for (void* p : blocks) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kPage, 0u);
        EXPECT_EQ(static_cast<unsigned char*>(p)[99], 0);
    }
    for (int i = 4; i < 8; ++i)
        ASSERT_NE(qarnProxy_malloc(1), nullptr);
    // A pointer to err serves as a marker value: a full table must answer ENOMEM and leave it
    // unchanged.
    void* untouched = &err;
    EXPECT_EQ(qarnProxy_posix_memalign(&untouched, 64, 100), ENOMEM);
    EXPECT_EQ(untouched, &err);
    EXPECT_EQ(qarnProxy_aligned_alloc(64, 100), nullptr);
    EXPECT_EQ(qarnProxy_valloc(100), nullptr);
    EXPECT_EQ(qarnProxy_pvalloc(100), nullptr);
    // Cleared before resolve() below, so that its malloc and free take the normal path rather than
    // the start-up allocator.
    proxyInitPending = false;
    const std::string startup = err.text();
    EXPECT_EQ(startup,
              "<qarnallocproxy.so> call internal posix_memalign\n"
              "<qarnallocproxy.so> call internal aligned_alloc\n"
              "<qarnallocproxy.so> call internal valloc\n"
              "<qarnallocproxy.so> call internal pvalloc\n"
              "<qarnallocproxy.so> call internal malloc\n"
              "<qarnallocproxy.so> call internal malloc\n"
              "<qarnallocproxy.so> call internal malloc\n"
              "<qarnallocproxy.so> call internal malloc\n"
              "<qarnallocproxy.so> call internal posix_memalign\n"
              "<qarnallocproxy.so> call internal aligned_alloc\n"
              "<qarnallocproxy.so> call internal valloc\n"
              "<qarnallocproxy.so> call internal pvalloc\n");

    // After resolution, freeing each start-up block unmaps it instead of reaching the real free,
    // and prints nothing.
    resolve();
    StderrCapture quiet;
    for (void* p : blocks) {
        qarnProxy_free(p);
        EXPECT_FALSE(isMapped(p));
    }
    EXPECT_EQ(quiet.text(), "");
}

TEST_F(AllocProxyInternalTest, StartupReallocResizesInPlace) {
    // realloc of null while pending takes a slot of three pages; shrinking it to one keeps the
    // address and contents, records the new length in slot 0 and unmaps the pages beyond it.
    proxyInitPending = true;
    StderrCapture err;
    char* p = static_cast<char*>(qarnProxy_realloc(nullptr, 3 * kPage));
    ASSERT_NE(p, nullptr);
    strcpy(p, "kept");
    char* q = static_cast<char*>(qarnProxy_realloc(p, kPage));
    EXPECT_EQ(q, p);
    EXPECT_STREQ(q, "kept");
    EXPECT_EQ(qarnAllocList[0].addr, p);
    EXPECT_EQ(qarnAllocList[0].len, kPage);
    EXPECT_FALSE(isMapped(p + kPage));
    // An overflowing calloc gets nothing rather than a short block.
    EXPECT_EQ(qarnProxy_calloc(SIZE_MAX / 2, 3), nullptr);
    // Three lines only: the two reallocs and the refused calloc, whose product (2^63 - 1) * 3 with
    // a 64-bit size_t wraps to 2^63 - 3.
    EXPECT_EQ(err.text(),
              "<qarnallocproxy.so> call internal realloc\n"
              "<qarnallocproxy.so> call internal realloc\n"
              "<qarnallocproxy.so> call internal calloc\n");
}

TEST_F(AllocProxyInternalTest, StartupBlocksOutliveTheResolution) {
    // Four blocks are taken while pending, then the flag is cleared and the functions resolved;
    // each block afterwards tries one way out of the start-up table.
    proxyInitPending = true;
    void *freed, *grown, *shrunk, *dropped;
    {
        StderrCapture quiet;
        freed = qarnProxy_malloc(100);
        grown = qarnProxy_malloc(2 * kPage);
        shrunk = qarnProxy_malloc(2 * kPage);
        dropped = qarnProxy_malloc(100);
    }
    // Fill patterns so that the moves below can be checked byte for byte.
    memset(grown, 'g', 2 * kPage);
    memset(shrunk, 's', 2 * kPage);
    proxyInitPending = false;
    resolve();

    StderrCapture err;
    // Freed after resolution: unmapped, never handed to the C library's free (which would abort).
    qarnProxy_free(freed);
    EXPECT_FALSE(isMapped(freed));

    // realloc moves a start-up block to the real heap with its contents.
    char* g = static_cast<char*>(qarnProxy_realloc(grown, 3 * kPage));
    // Growing copies both pages of the old block into a heap block at another address, whose last
    // byte of three pages must be writable, and unmaps the old block.
    ASSERT_NE(g, nullptr);
    EXPECT_NE(static_cast<void*>(g), grown);
    EXPECT_EQ(std::string(g, 2 * kPage), std::string(2 * kPage, 'g'));
    g[3 * kPage - 1] = 'x';
    EXPECT_FALSE(isMapped(grown));
    // Shrinking to 10 bytes also moves the block to the heap: only those 10 bytes are copied and
    // the start-up block is unmapped.
    char* s = static_cast<char*>(qarnProxy_realloc(shrunk, 10));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s, 10), std::string(10, 's'));
    EXPECT_FALSE(isMapped(shrunk));
    // Heap blocks now: the real realloc and free take them.
    g = static_cast<char*>(qarnProxy_realloc(g, 10 * kPage));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g[0], 'g');
    // Both blocks now come from the real heap, so these frees go to the real free.
    qarnProxy_free(g);
    qarnProxy_free(s);

    // realloc to size 0 releases it, like the C library's.
    EXPECT_EQ(qarnProxy_realloc(dropped, 0), nullptr);
    EXPECT_FALSE(isMapped(dropped));

    // Every slot is empty again: each way out removed its block from the table.
    for (const auto& block : qarnAllocList)
        EXPECT_EQ(block.addr, nullptr);
    EXPECT_EQ(err.text(), "");
}

TEST_F(AllocProxyInternalTest, FatalStartupFailures) {
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"free unknown",
         [] {
             // A stack address is in no slot, so free finds nothing to unmap.
             proxyInitPending = true;
             int onStack;
             qarnProxy_free(&onStack);
         },
         "<qarnallocproxy.so> call internal free\n"
         "<qarnallocproxy.so> free (internal memory), not found ptr to unmap\n"},
        {"realloc unknown",
         [] {
             proxyInitPending = true;
             int onStack;
             qarnProxy_realloc(&onStack, 10);
         },
         "<qarnallocproxy.so> call internal realloc\n"
         "<qarnallocproxy.so> free (internal memory), not found ptr to remap\n"},
        {"realloc blocked",
         [] {
             proxyInitPending = true;
             // qarnAllocInternal maps one page into a slot without logging, so the expected text
             // holds only the realloc line.
             char* p = static_cast<char*>(qarnAllocInternal(kPage));
             // Occupy the page behind the block so that it cannot grow in place.
             mmap(p + kPage, kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
             qarnProxy_realloc(p, 2 * kPage);
         },
         "<qarnallocproxy.so> call internal realloc\n"
         "<qarnallocproxy.so> realloc (internal memory), mremap failed\n"},
        {"unmap fails",
         [] {
             proxyInitPending = true;
             char* p = static_cast<char*>(qarnAllocInternal(kPage));
             // The slot is rewritten so that free finds p + 1 in the table and goes on to the
             // unmap.
             qarnAllocList[0].addr = p + 1;  // munmap refuses an unaligned address
             qarnProxy_free(p + 1);
         },
         "<qarnallocproxy.so> call internal free\n"
         "<qarnallocproxy.so> free (internal memory), unmap failed\n"},
    };
    // Each case runs in a child because the proxy ends the process; every one must end with status
    // 240 and exactly the two expected lines.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [status, err] = runForked(c.body);
        EXPECT_EQ(status, 240);
        EXPECT_EQ(err, c.err);
    }
}

TEST_F(AllocProxyInternalTest, UnresolvableFunctionEndsWith240) {
    // The loader's own text for the same failed look-up from this program.
    dlerror();
    // dlerror() above clears any earlier error, so the text read next belongs to this failed
    // look-up.
    EXPECT_EQ(dlsym(RTLD_NEXT, "qarnNoSuchAllocator"), nullptr);
    const char* reason = dlerror();
    ASSERT_NE(reason, nullptr);
    const std::string expected =
        std::string("<qarnallocproxy.so> Unable to hook allocation\n") + reason + "\n";

    auto [status, err] = runForked([] {
        // The child renames one hook so that resolution fails; its first malloc must then print
        // the heading and the loader's reason and end with 240.
        qarnHookNames[4] = "qarnNoSuchAllocator";
        qarnProxy_malloc(10);
    });
    EXPECT_EQ(status, 240);
    EXPECT_EQ(err, expected);
}

// Threads racing into the first calls all get working memory, and the start-up path runs once.
TEST_F(AllocProxyInternalTest, ConcurrentFirstCalls) {
    // Eight threads of 1000 allocations each; memset faults if any call returned null, and empty
    // standard error shows that no call was served by the start-up allocator.
    StderrCapture err;
    std::vector<pthread_t> threads(8);
    for (auto& t : threads)
        pthread_create(
            &t, nullptr,
            [](void*) -> void* {
                for (int i = 0; i < 1000; ++i) {
                    void* p = i % 2 ? qarnProxy_malloc(32) : qarnProxy_calloc(4, 8);
                    memset(p, 1, 32);
                    qarnProxy_free(p);
                }
                return nullptr;
            },
            nullptr);
    for (auto& t : threads)
        pthread_join(t, nullptr);
    // Resolution still completed, with the same look-up results.
    EXPECT_EQ((void*)realMemalign, dlsym(RTLD_NEXT, "memalign"));
    EXPECT_EQ(err.text(), "");
}

}  // namespace
