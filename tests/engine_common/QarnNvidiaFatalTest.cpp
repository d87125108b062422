// Each fatal report ends the process: it runs in a forked child whose log descriptors are pipes,
// and the parent checks the exit status and the whole line.
#include "QarnNvidiaFatal.h"

#include <gtest/gtest.h>
#include <functional>

#include "BuildExpectations.h"
#include "ForkedChild.h"
#include "LogCapture.h"

namespace {

// Runs body in a forked child with the logger's log and error descriptors replaced by the ones
// runForked supplies. It returns the child's exit status and what each descriptor received.
testkit::ForkResult runInChild(const std::function<void()>& body) {
    return testkit::runForked(
        [&](int log, int error) {
            qarnLoggerFileDescriptor = log;
            qarnErrorFileDescriptor = error;
            body();
        },
        60000);
}

// Every expected fatal line begins with the module name and the FTL tag.
const std::string kFatal = "[" TEST_MODULE_NAME ", FTL] ";

// Driver reports end with status 17 and NVENC reports with 19. The file path shrinks to its
// basename, and an empty processor id drops the "Processor ...:" part. An unknown code prints both
// its name and its description as "(null)".
TEST(QarnNvidiaFatalTest, EachFormEndsTheProcessWithItsStatusAndOneLine) {
    const struct {
        const char* what;
        std::function<void()> report;
        int status;
        const char* line;
    } cases[] = {
        {"driver call",
         [] {
             // The call text is quoted as given, and the CUresult is printed as its name followed
             // by the driver's description.
             qarnCudaDriverFatal("p1", "cuCtxPushCurrent(_cudaCtx)", CUDA_ERROR_INVALID_CONTEXT,
                                 "/src/QarnNvidiaEngine_12.1_CUDA.cpp", 120);
         },
         17,
         "[QarnNvidiaEngine_12.1_CUDA.cpp:120] Processor p1: CUDA DRIVER API \"cuCtxPushCurrent(_cudaCtx)\" "
         "returned code CUDA_ERROR_INVALID_CONTEXT, invalid device context\n"},
        {"driver call, unknown code",
         [] { qarnCudaDriverFatal("p1", "cuInit(0)", static_cast<CUresult>(123456), "x.cpp", 1); }, 17,
         "[x.cpp:1] Processor p1: CUDA DRIVER API \"cuInit(0)\" returned code (null), (null)\n"},
        {"decoder condition",
         [] { qarnCudaExitMessageFatal("p2", "Codec not supported on this GPU", "a/VelkNvDecoder.cpp", 77); },
         17,
         "[VelkNvDecoder.cpp:77] Processor p2: CUDA exit message : Codec not supported on this GPU, code "
         "CUDA_ERROR_NOT_SUPPORTED, operation not supported\n"},
        {"encoder condition",
         [] {
             // The NVENC forms take the status name and description as text from the caller and
             // print them unchanged.
             qarnNvencExitMessageFatal(
                 "p3/hd", "Cannot support specified value max B-frames", "NV_ENC_ERR_INVALID_PARAM",
                 "One or more of the parameter passed to the API call is invalid", "Setup.cpp", 9);
         },
         19,
         "[Setup.cpp:9] Processor p3/hd: NVENC exit message : Cannot support specified value max B-frames, "
         "code "
         "NV_ENC_ERR_INVALID_PARAM, One or more of the parameter passed to the API call is invalid\n"},
        {"encoder call",
         [] {
             qarnNvencApiFatal("p4", "m_nvenc.nvEncEncodePicture(m_hEncoder, &picParams)",
                               "NV_ENC_ERR_GENERIC", "Unknown internal error has occurred",
                               "VelkNvEncoder.cpp", 500);
         },
         19,
         "[VelkNvEncoder.cpp:500] Processor p4: NVENC API call \"m_nvenc.nvEncEncodePicture(m_hEncoder, "
         "&picParams)\" returned code NV_ENC_ERR_GENERIC, Unknown internal error has occurred\n"},
        {"empty processor id",
         [] { qarnCudaDriverFatal("", "cuCtxPopCurrent(NULL)", CUDA_ERROR_INVALID_VALUE, "e.cpp", 3); }, 17,
         "[e.cpp:3] CUDA DRIVER API \"cuCtxPopCurrent(NULL)\" returned code CUDA_ERROR_INVALID_VALUE, "
         "invalid "
         "argument\n"},
    };
    // Each case gets its own child, so one report ending its process does not stop the remaining
    // cases. The log descriptor must stay empty because fatal lines go only to the error
    // descriptor.
    for (const auto& c : cases) {
        const testkit::ForkResult result = runInChild(c.report);
        EXPECT_EQ(c.status, result.status) << c.what;
        EXPECT_EQ(kFatal + c.line, stripTime(result.error)) << c.what;
        EXPECT_EQ("", result.log) << c.what;
    }
}

// A report ends the process without unwinding: no destructor and no exit handler runs after it.
void writeMarker() {
    (void)!write(qarnLoggerFileDescriptor, "exit handler\n", 13);
}

// The child holds a local with a destructor and registers an exit handler, and both would write to
// the log descriptor. An empty log after status 19 shows that neither ran.
TEST(QarnNvidiaFatalTest, NoDestructorOrExitHandlerRunsAfterTheReport) {
    const testkit::ForkResult result = runInChild([] {
        struct Noisy {
            ~Noisy() { (void)!write(qarnLoggerFileDescriptor, "destructor\n", 11); }
        } noisy;
        atexit(writeMarker);
        qarnNvencExitMessageFatal("p", "m", "n", "t", "f.cpp", 1);
    });
    EXPECT_EQ(19, result.status);
    EXPECT_EQ("", result.log);
}

// The macro reports the line it is written on, three lines below this one, so kMacroLine must move
// with it if lines are added between them.
constexpr int kMacroLine = __LINE__ + 3;
void failingDriverCall() {
    CUresult failing = CUDA_ERROR_OUT_OF_MEMORY;
    // The expected line quotes this expression as written rather than its value.
    QARN_CUDA_DRIVER_CALL(std::string("p9"), failing == CUDA_SUCCESS ? CUDA_SUCCESS : failing);
}

TEST(QarnNvidiaFatalTest, CallMacroQuotesTheSourceTextAndPosition) {
    const testkit::ForkResult result = runInChild(failingDriverCall);
    EXPECT_EQ(17, result.status);
    EXPECT_EQ(kFatal + "[QarnNvidiaFatalTest.cpp:" + std::to_string(kMacroLine) +
                  "] Processor p9: CUDA DRIVER API \"failing == CUDA_SUCCESS ? CUDA_SUCCESS : failing\" "
                  "returned code "
                  "CUDA_ERROR_OUT_OF_MEMORY, out of memory\n",
              stripTime(result.error));
}

// The child calls _exit(0) itself, so status 0 can only be reached by passing through the macro; a
// successful call writes nothing.
TEST(QarnNvidiaFatalTest, SuccessfulCallPassesThrough) {
    const testkit::ForkResult result = runInChild([] {
        QARN_CUDA_DRIVER_CALL(std::string("p"), CUDA_SUCCESS);
        _exit(0);
    });
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("", result.error);
}

#ifdef TEST_WITH_CUDA_RUNTIME
// Same three-line offset as kMacroLine, for the runtime macro.
constexpr int kRuntimeMacroLine = __LINE__ + 3;
void failingRuntimeCall() {
    cudaError_t failing = cudaErrorInvalidValue;
    QARN_CUDA_RUNTIME_CALL(std::string("p5"), failing);
}

// Runtime API failures end with status 18, between the driver's 17 and NVENC's 19. This test is
// only built when TEST_WITH_CUDA_RUNTIME is defined.
TEST(QarnNvidiaFatalTest, RuntimeCallEndsWithStatus18) {
    const testkit::ForkResult result = runInChild(failingRuntimeCall);
    EXPECT_EQ(18, result.status);
    EXPECT_EQ(
        kFatal + "[QarnNvidiaFatalTest.cpp:" + std::to_string(kRuntimeMacroLine) +
            "] Processor p5: CUDA RUN-TIME API \"failing\" returned code cudaErrorInvalidValue, invalid "
            "argument\n",
        stripTime(result.error));
}
#endif

}  // namespace
