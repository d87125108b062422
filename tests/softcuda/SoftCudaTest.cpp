// The soft CUDA driver: devices from settings, error texts, per-thread context stacks, pitched memory,
// checked copies with their counters, memory limits and injected failures.
#include <QarnSoftNv.h>
#include <cuda.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

// The devices every test in this program sees; the driver reads them on the first cuInit.
void configureDevices() {
    // Device 0 sets only a bus id, so it keeps the default name checked below. Device 1's
    // eight-digit domain and lower-case bus come back as 0000:B3:00.0.
    setenv("QARN_SOFT_CUDA_DEVICES", "2", 1);
    setenv("QARN_SOFT_CUDA_DEVICE0_PCI_BUS_ID", "0000:65:00.0", 1);
    setenv("QARN_SOFT_CUDA_DEVICE1_NAME", "Soft Card Two", 1);
    setenv("QARN_SOFT_CUDA_DEVICE1_PCI_BUS_ID", "00000000:b3:00.0", 1);
    setenv("QARN_SOFT_CUDA_DEVICE1_MEMORY_MB", "64", 1);
    setenv("QARN_SOFT_CUDA_DEVICE1_CC", "8.6", 1);
}

// Runs before any cuInit of its process (death tests re-run the program for just this test).
TEST(SoftCudaStartTest, CallsBeforeInitAndWithoutDevicesFail) {
    // The threadsafe style re-runs the program for this test, so the child starts with a driver on
    // which cuInit has not yet run. Exit code 1 or 2 tells which check failed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int n = 0;
            if (cuDeviceGetCount(&n) != CUDA_ERROR_NOT_INITIALIZED)
                _exit(1);
            setenv("QARN_SOFT_CUDA_DEVICES", "0", 1);
            _exit(cuInit(0) == CUDA_ERROR_NO_DEVICE && cuDeviceGetCount(&n) == CUDA_ERROR_NOT_INITIALIZED
                      ? 0
                      : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// Without a device count of its own the driver takes the cards the soft NVML describes.
TEST(SoftCudaStartTest, DevicesFollowTheSoftNvmlList) {
    // Removes the device count and device 1's settings so the soft NVML list decides. The bus
    // lookup below uses "2A" against the listed "2a", and memory_mb = 4096 must come back as 4096
    // << 20 bytes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("QARN_SOFT_CUDA_DEVICES");
            unsetenv("QARN_SOFT_CUDA_DEVICE1_NAME");
            unsetenv("QARN_SOFT_CUDA_DEVICE1_PCI_BUS_ID");
            unsetenv("QARN_SOFT_CUDA_DEVICE1_MEMORY_MB");
            setenv(
                "QARN_SOFT_NVML_DEVICES",
                "name=Soft A,busid=00000000:01:00.0;name=Soft B,busid=00000000:2a:00.0,memory_mb=4096,gpu=35",
                1);
            int n = 0;
            CUdevice dev = -1;
            char name[64] = {0};
            size_t mem = 0;
            bool ok = cuInit(0) == CUDA_SUCCESS && cuDeviceGetCount(&n) == CUDA_SUCCESS && n == 2 &&
                      cuDeviceGetByPCIBusId(&dev, "00000000:2A:00.0") == CUDA_SUCCESS && dev == 1 &&
                      cuDeviceGetName(name, sizeof(name), 1) == CUDA_SUCCESS &&
                      std::string(name) == "Soft B" && cuDeviceTotalMem(&mem, 1) == CUDA_SUCCESS &&
                      mem == (size_t{4096} << 20);
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

class SoftCudaTest : public ::testing::Test {
protected:
    // Each test starts with a fresh context on device 0, which creation makes current.
    void SetUp() override {
        ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
        ASSERT_EQ(cuCtxCreate(&_ctx, nullptr, 0, 0), CUDA_SUCCESS);
    }
    // Pops everything still current on this thread, since tests push extra contexts, before
    // destroying the fixture's context.
    void TearDown() override {
        CUcontext cur = nullptr;
        cuCtxGetCurrent(&cur);
        while (cur) {
            cuCtxPopCurrent(nullptr);
            cuCtxGetCurrent(&cur);
        }
        cuCtxDestroy(_ctx);
    }
    CUcontext _ctx = nullptr;
};

TEST_F(SoftCudaTest, ErrorNamesAndTextsAreTheDriverOnes) {
    struct Case {
        CUresult code;
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
        {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
        {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
        {CUDA_ERROR_NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
        {CUDA_ERROR_NO_DEVICE, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
        {CUDA_ERROR_INVALID_DEVICE, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
        {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
        {CUDA_ERROR_MAP_FAILED, "CUDA_ERROR_MAP_FAILED", "mapping of buffer object failed"},
        {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
        {CUDA_ERROR_ILLEGAL_ADDRESS, "CUDA_ERROR_ILLEGAL_ADDRESS",
         "an illegal memory access was encountered"},
        {CUDA_ERROR_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
        {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", "unknown error"},
    };
    for (const Case& c : cases) {
        const char* name = nullptr;
        const char* text = nullptr;
        ASSERT_EQ(cuGetErrorName(c.code, &name), CUDA_SUCCESS);
        ASSERT_EQ(cuGetErrorString(c.code, &text), CUDA_SUCCESS);
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(text, c.text);
    }
    // The preset "x" proves that an unknown code clears the output pointer as well as returning
    // invalid value.
    const char* text = "x";
    EXPECT_EQ(cuGetErrorString(static_cast<CUresult>(12345), &text), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(cuGetErrorName(CUDA_SUCCESS, nullptr), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(SoftCudaTest, DevicesComeFromSettings) {
    int n = 0, version = 0;
    ASSERT_EQ(cuDeviceGetCount(&n), CUDA_SUCCESS);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(cuDriverGetVersion(&version), CUDA_SUCCESS);
    EXPECT_EQ(version, CUDA_VERSION);
    char text[128];
    ASSERT_EQ(cuDeviceGetName(text, sizeof(text), 1), CUDA_SUCCESS);
    EXPECT_STREQ(text, "Soft Card Two");
    ASSERT_EQ(cuDeviceGetName(text, sizeof(text), 0), CUDA_SUCCESS);
    EXPECT_STREQ(text, "Qarn Soft GPU");
    ASSERT_EQ(cuDeviceGetPCIBusId(text, sizeof(text), 1), CUDA_SUCCESS);
    EXPECT_STREQ(text, "0000:B3:00.0");
    // A 5-byte buffer keeps the first four characters and the terminator.
    ASSERT_EQ(cuDeviceGetPCIBusId(text, 5, 0), CUDA_SUCCESS);
    EXPECT_STREQ(text, "0000");
    size_t mem = 0;
    ASSERT_EQ(cuDeviceTotalMem(&mem, 1), CUDA_SUCCESS);
    EXPECT_EQ(mem, size_t{64} << 20);
    int major = 0, minor = 0, bus = 0;
    ASSERT_EQ(cuDeviceGetAttribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, 1), CUDA_SUCCESS);
    ASSERT_EQ(cuDeviceGetAttribute(&minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, 1), CUDA_SUCCESS);
    // The bus attribute is the bus field of device 0's id, 0x65.
    ASSERT_EQ(cuDeviceGetAttribute(&bus, CU_DEVICE_ATTRIBUTE_PCI_BUS_ID, 0), CUDA_SUCCESS);
    EXPECT_EQ(major * 10 + minor, 86);
    EXPECT_EQ(bus, 0x65);
    // Limits shared by every soft device; what a board does not report is refused.
    int value = 0;
    ASSERT_EQ(cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_WARP_SIZE, 1), CUDA_SUCCESS);
    EXPECT_EQ(value, 32);
    ASSERT_EQ(cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_TEXTURE_PITCH_ALIGNMENT, 0), CUDA_SUCCESS);
    EXPECT_EQ(value, 32);
    ASSERT_EQ(cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y, 0), CUDA_SUCCESS);
    EXPECT_EQ(value, 65535);
    EXPECT_EQ(cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_KERNEL_EXEC_TIMEOUT, 0),
              CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuDeviceGetAttribute(nullptr, CU_DEVICE_ATTRIBUTE_WARP_SIZE, 0), CUDA_ERROR_INVALID_VALUE);
    // Ordinal 2 is one past the two configured devices.
    EXPECT_EQ(cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_WARP_SIZE, 2), CUDA_ERROR_INVALID_DEVICE);
    CUdevice dev = -1;
    EXPECT_EQ(cuDeviceGet(&dev, 2), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(cuDeviceGetName(text, sizeof(text), 7), CUDA_ERROR_INVALID_DEVICE);

    struct BusCase {
        const char* id;
        CUresult result;
        CUdevice device;
    };
    // Accepted forms are a four- or eight-digit domain, no domain, either case, or no function. A
    // well-formed but unknown id gives invalid device; an empty, non-numeric or trailing-junk id
    // gives invalid value.
    const BusCase buses[] = {
        {"0000:65:00.0", CUDA_SUCCESS, 0},
        {"00000000:65:00.0", CUDA_SUCCESS, 0},
        {"65:00.0", CUDA_SUCCESS, 0},
        {"0000:B3:00.0", CUDA_SUCCESS, 1},
        {"0000:b3:00", CUDA_SUCCESS, 1},
        {"0000:66:00.0", CUDA_ERROR_INVALID_DEVICE, -1},
        {"", CUDA_ERROR_INVALID_VALUE, -1},
        {"gpu0", CUDA_ERROR_INVALID_VALUE, -1},
        {"0000:65:00.0x", CUDA_ERROR_INVALID_VALUE, -1},
    };
    for (const BusCase& b : buses) {
        // The reset keeps a previous case's match from passing this one.
        dev = -1;
        EXPECT_EQ(cuDeviceGetByPCIBusId(&dev, b.id), b.result) << b.id;
        if (b.result == CUDA_SUCCESS) {
            EXPECT_EQ(dev, b.device) << b.id;
        }
    }
}

TEST_F(SoftCudaTest, ContextStackIsPerThread) {
    CUcontext cur = nullptr;
    ASSERT_EQ(cuCtxGetCurrent(&cur), CUDA_SUCCESS);
    EXPECT_EQ(cur, _ctx);  // creation makes it current
    CUcontext popped = nullptr;
    ASSERT_EQ(cuCtxPopCurrent(&popped), CUDA_SUCCESS);
    EXPECT_EQ(popped, _ctx);
    ASSERT_EQ(cuCtxGetCurrent(&cur), CUDA_SUCCESS);
    EXPECT_EQ(cur, nullptr);
    // The stack is empty now, so a pop fails, and so does allocation without a current context.
    EXPECT_EQ(cuCtxPopCurrent(nullptr), CUDA_ERROR_INVALID_CONTEXT);
    CUdeviceptr p = 0;
    EXPECT_EQ(cuMemAlloc(&p, 16), CUDA_ERROR_INVALID_CONTEXT);

    CUcontext second = nullptr;
    // The second context is on device 1 and becomes current; pushing _ctx over it makes device 0
    // current.
    ASSERT_EQ(cuCtxCreate(&second, nullptr, 0, 1), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxPushCurrent(_ctx), CUDA_SUCCESS);
    CUdevice dev = -1;
    ASSERT_EQ(cuCtxGetDevice(&dev), CUDA_SUCCESS);
    EXPECT_EQ(dev, 0);

    // Another thread starts with nothing current and keeps its own stack.
    std::thread other([&] {
        CUcontext c = _ctx;
        EXPECT_EQ(cuCtxGetCurrent(&c), CUDA_SUCCESS);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(cuCtxPushCurrent(second), CUDA_SUCCESS);
        CUdevice d = -1;
        EXPECT_EQ(cuCtxGetDevice(&d), CUDA_SUCCESS);
        EXPECT_EQ(d, 1);
        EXPECT_EQ(cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
    });
    other.join();
    // The other thread's push and pop left this stack alone: popping gives _ctx back and second is
    // current again.
    ASSERT_EQ(cuCtxPopCurrent(&popped), CUDA_SUCCESS);
    EXPECT_EQ(popped, _ctx);
    ASSERT_EQ(cuCtxGetCurrent(&cur), CUDA_SUCCESS);
    EXPECT_EQ(cur, second);

    // Destroying the current context removes it from this thread; its handle is then refused.
    ASSERT_EQ(cuCtxDestroy(second), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxGetCurrent(&cur), CUDA_SUCCESS);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(cuCtxPushCurrent(second), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(cuCtxDestroy(second), CUDA_ERROR_INVALID_CONTEXT);
    // _ctx is still usable after second is destroyed; TearDown pops it again.
    EXPECT_EQ(cuCtxPushCurrent(_ctx), CUDA_SUCCESS);
}

TEST_F(SoftCudaTest, PitchedMemoryAndCheckedCopies) {
    struct PitchCase {
        size_t width;
        unsigned element;
        CUresult result;
        size_t pitch;
    };
    // Pitches are the row width rounded up to 512 bytes (513 gives 1024, 1920 gives 2048). An
    // element size of 3 or a zero width is refused.
    const PitchCase pitches[] = {{1, 16, CUDA_SUCCESS, 512},           {512, 4, CUDA_SUCCESS, 512},
                                 {513, 8, CUDA_SUCCESS, 1024},         {1920, 16, CUDA_SUCCESS, 2048},
                                 {64, 3, CUDA_ERROR_INVALID_VALUE, 0}, {0, 16, CUDA_ERROR_INVALID_VALUE, 0}};
    for (const PitchCase& c : pitches) {
        CUdeviceptr p = 0;
        size_t pitch = 0;
        EXPECT_EQ(cuMemAllocPitch(&p, &pitch, c.width, 4, c.element), c.result) << c.width;
        if (c.result == CUDA_SUCCESS) {
            EXPECT_EQ(pitch, c.pitch) << c.width;
            EXPECT_EQ(p % 256, 0u);
            EXPECT_EQ(cuMemFree(p), CUDA_SUCCESS);
        }
    }

    // Counters start at zero here, so the counts below cover only the copies and allocations that
    // follow.
    qarnSoftCountersReset();
    const size_t w = 100, h = 7;
    std::vector<uint8_t> in(w * h), out(w * h, 0);
    std::iota(in.begin(), in.end(), 0);
    CUdeviceptr a = 0, b = 0;
    size_t pitchA = 0, pitchB = 0;
    ASSERT_EQ(cuMemAllocPitch(&a, &pitchA, w, h, 16), CUDA_SUCCESS);
    ASSERT_EQ(cuMemAllocPitch(&b, &pitchB, w, h, 16), CUDA_SUCCESS);
    CUstream stream = nullptr;
    ASSERT_EQ(cuStreamCreate(&stream, CU_STREAM_DEFAULT), CUDA_SUCCESS);

    CUDA_MEMCPY2D m;
    // Zeroing leaves every offset field (srcX, dstY and the rest) at 0 for the copies built from
    // m.
    std::memset(&m, 0, sizeof(m));
    m.srcMemoryType = CU_MEMORYTYPE_HOST;
    m.srcHost = in.data();
    m.srcPitch = w;
    m.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    m.dstDevice = a;
    m.dstPitch = pitchA;
    m.WidthInBytes = w;
    m.Height = h;
    // Host to a, a to b on a stream, then b back to host: one copy of each kind, each between
    // different pitches.
    ASSERT_EQ(cuMemcpy2D(&m), CUDA_SUCCESS);
    CUDA_MEMCPY2D d = m;
    d.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    d.srcDevice = a;
    d.srcPitch = pitchA;
    d.dstDevice = b;
    d.dstPitch = pitchB;
    ASSERT_EQ(cuMemcpy2DAsync(&d, stream), CUDA_SUCCESS);
    ASSERT_EQ(cuStreamSynchronize(stream), CUDA_SUCCESS);
    CUDA_MEMCPY2D back = d;
    back.srcDevice = b;
    back.srcPitch = pitchB;
    back.dstMemoryType = CU_MEMORYTYPE_HOST;
    back.dstHost = out.data();
    back.dstPitch = w;
    ASSERT_EQ(cuMemcpy2DUnaligned(&back), CUDA_SUCCESS);
    EXPECT_EQ(out, in);
    EXPECT_EQ(qarnSoftCounterGet("cuda.copy.htod.count"), 1);
    EXPECT_EQ(qarnSoftCounterGet("cuda.copy.dtod.count"), 1);
    EXPECT_EQ(qarnSoftCounterGet("cuda.copy.dtoh.count"), 1);
    // Bytes count the copied width times height (700), not the pitched extent.
    EXPECT_EQ(qarnSoftCounterGet("cuda.copy.dtoh.bytes"), static_cast<int64_t>(w * h));

    // A copy that runs past the end of an allocation, or with a pitch below the row width, is refused.
    CUDA_MEMCPY2D bad = m;
    // Each bad copy is one past the allocation: one row too many, the same rows shifted down by
    // one, or a destination pitch below the 100-byte width.
    bad.Height = h + 1;
    EXPECT_EQ(cuMemcpy2D(&bad), CUDA_ERROR_INVALID_VALUE);
    bad = m;
    bad.dstY = 1;
    bad.dstPitch = pitchA;
    bad.Height = h;
    EXPECT_EQ(cuMemcpy2D(&bad), CUDA_ERROR_INVALID_VALUE);
    bad = m;
    bad.dstPitch = w - 1;
    EXPECT_EQ(cuMemcpy2D(&bad), CUDA_ERROR_INVALID_VALUE);
    // Starting 4 bytes before the end, 8 bytes overrun by 4; starting 8 before the end fits
    // exactly.
    EXPECT_EQ(cuMemcpyHtoD(a + pitchA * h - 4, in.data(), 8), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuMemcpyHtoD(a + pitchA * h - 8, in.data(), 8), CUDA_SUCCESS);
    // Two means the refused copies above were not counted.
    EXPECT_EQ(qarnSoftCounterGet("cuda.copy.htod.count"), 2);

    ASSERT_EQ(cuMemsetD2D8(b, pitchB, 0xAB, w, h), CUDA_SUCCESS);
    // Reads back row 1 to check the fill reached both ends of a non-first row.
    ASSERT_EQ(cuMemcpyDtoH(out.data(), b + pitchB, w), CUDA_SUCCESS);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[w - 1], 0xAB);

    // A stream of another context is not usable here.
    CUcontext second = nullptr;
    // Creating another context makes it current, so the stream of _ctx is refused with invalid
    // handle.
    ASSERT_EQ(cuCtxCreate(&second, nullptr, 0, 0), CUDA_SUCCESS);
    EXPECT_EQ(cuMemcpy2DAsync(&m, stream), CUDA_ERROR_INVALID_HANDLE);
    ASSERT_EQ(cuCtxDestroy(second), CUDA_SUCCESS);

    EXPECT_EQ(cuStreamDestroy(stream), CUDA_SUCCESS);
    EXPECT_EQ(cuStreamDestroy(stream), CUDA_ERROR_INVALID_HANDLE);
    // Only the base address of an allocation frees it, and only once.
    EXPECT_EQ(cuMemFree(a + 16), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuMemFree(a), CUDA_SUCCESS);
    EXPECT_EQ(cuMemFree(a), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuMemFree(b), CUDA_SUCCESS);
    // Both allocations made since the reset were freed, so nothing is still held.
    EXPECT_EQ(qarnSoftCounterGet("cuda.mem.allocs"), qarnSoftCounterGet("cuda.mem.frees"));
    EXPECT_EQ(qarnSoftCounterGet("cuda.mem.live_bytes"), 0);
}

TEST_F(SoftCudaTest, DeviceMemoryIsLimitedAndReleasedWithTheContext) {
    CUcontext small = nullptr;
    // Device 1 is configured with 64 MB, so a second 48 MB block does not fit while the first is
    // held.
    ASSERT_EQ(cuCtxCreate(&small, nullptr, 0, 1), CUDA_SUCCESS);  // 64 MB
    CUdeviceptr a = 0, b = 0;
    ASSERT_EQ(cuMemAlloc(&a, 48 << 20), CUDA_SUCCESS);
    EXPECT_EQ(cuMemAlloc(&b, 48 << 20), CUDA_ERROR_OUT_OF_MEMORY);
    size_t freeBytes = 0, total = 0;
    ASSERT_EQ(cuMemGetInfo(&freeBytes, &total), CUDA_SUCCESS);
    EXPECT_EQ(total, size_t{64} << 20);
    EXPECT_EQ(freeBytes, size_t{16} << 20);
    ASSERT_EQ(cuMemFree(a), CUDA_SUCCESS);
    // Freeing a returns its 48 MB, so the same request now succeeds.
    ASSERT_EQ(cuMemAlloc(&b, 48 << 20), CUDA_SUCCESS);
    int64_t released = qarnSoftCounterGet("cuda.mem.released_with_context");
    // b is still allocated, so destroying the context releases it with the context and adds one to
    // the counter.
    ASSERT_EQ(cuCtxDestroy(small), CUDA_SUCCESS);
    EXPECT_EQ(qarnSoftCounterGet("cuda.mem.released_with_context"), released + 1);
    ASSERT_EQ(cuCtxCreate(&small, nullptr, 0, 1), CUDA_SUCCESS);
    // A new context on the same device gets the full 64 MB again.
    ASSERT_EQ(cuMemAlloc(&b, 48 << 20), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxDestroy(small), CUDA_SUCCESS);
}

TEST_F(SoftCudaTest, InjectedFailureHitsOnlyTheNthCall) {
    // cuda.h maps cuMemAllocPitch to cuMemAllocPitch_v2, so that is the name the failure setting
    // uses. With this setting only the second allocation fails, with out of memory, and the first
    // stream creation fails with unknown error.
    setenv("QARN_SOFT_FAIL", "cuMemAllocPitch_v2:2:2,cuStreamCreate:1:999", 1);
    // The injected-failure setting only takes effect once reloaded.
    qarnSoftReload();
    CUdeviceptr p[3] = {0, 0, 0};
    size_t pitch = 0;
    EXPECT_EQ(cuMemAllocPitch(&p[0], &pitch, 64, 2, 16), CUDA_SUCCESS);
    EXPECT_EQ(cuMemAllocPitch(&p[1], &pitch, 64, 2, 16), CUDA_ERROR_OUT_OF_MEMORY);
    // A failed call leaves its output at zero or null.
    EXPECT_EQ(p[1], 0u);
    EXPECT_EQ(cuMemAllocPitch(&p[2], &pitch, 64, 2, 16), CUDA_SUCCESS);
    CUstream s = nullptr;
    EXPECT_EQ(cuStreamCreate(&s, 0), CUDA_ERROR_UNKNOWN);
    EXPECT_EQ(s, nullptr);
    // Clears the injection so the frees below and later tests run without it.
    unsetenv("QARN_SOFT_FAIL");
    qarnSoftReload();
    EXPECT_EQ(cuMemFree(p[0]), CUDA_SUCCESS);
    EXPECT_EQ(cuMemFree(p[2]), CUDA_SUCCESS);
}

}  // namespace

int main(int argc, char** argv) {
    // Must run before any cuInit, since the driver reads the device settings once. Death-test
    // children run main again, so they see the same settings.
    configureDevices();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
