// Shared pieces of the encoder tests: a soft CUDA context, output descriptions and decoded-stream formats
// as the pipeline passes them, fatal paths run in a forked child, synthetic pictures, and ffprobe.
#pragma once

#include <cuda.h>
#include <nvEncodeAPI.h>
#include <nvcuvid.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QarnVideoCodec.h"
#include "TempDir.h"
#include "VelkNvEncoderCuda.h"
#include "VelkProcessorOutput.h"

// A context on the first soft device, not current on the calling thread (as the engine keeps it).
class SoftContext {
public:
    SoftContext();
    ~SoftContext();
    CUcontext get() const { return _context; }

private:
    CUcontext _context = nullptr;
};

// An output with every option key the set-up looks up, empty or 0 (keep the preset), and preset p1.
VelkProcessorOutput makeOutput(QarnVideoCodec codec, int width, int height, int fpsNum, int fpsDen);

// A progressive decoded sequence with an unspecified colour description.
CUVIDEOFORMAT makeFormat(int width, int height, unsigned fpsNum, unsigned fpsDen);

class ChildResult {
public:
    int status = -1;    // exit status; -1 when the child did not exit normally
    std::string error;  // the error descriptor, log times removed and source lines replaced by N
    std::string log;
};

// Runs `body` in a forked child with the given environment settings (QARN_SOFT_FAIL included) and the
// logger's descriptors on pipes.
ChildResult runInChild(const std::map<std::string, std::string>& settings, const std::function<void()>& body);

// "[NVCSDK_12.1, FTL] [<file>:N] Processor <id>: " + body + "\n"
std::string fatalLine(const std::string& file, const std::string& id, const std::string& body);

// Picture `index` of a moving test pattern in host memory, planes packed at the width in bytes.
std::vector<uint8_t> testPicture(NV_ENC_BUFFER_FORMAT format, int width, int height, int index);

// Copies picture `index` into the encoder's next input buffer, as the pipeline of processor p1, output out.
void fillNextInput(nvcsdk_12_1::VelkNvEncoderCuda& encoder, CUcontext context, int index);

// A temporary directory removed with its files.
class TempDir : public testkit::TempDir {
public:
    TempDir() : testkit::TempDir("qarn-encoder-test.") {}
};

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

class ProbeResult {
public:
    std::string codec;
    int width = 0;
    int height = 0;
    std::string fieldOrder;
    std::string pictTypes;  // one letter per decoded frame
};

ProbeResult probe(const std::string& path);

// Counter of the soft platform (0 when never touched).
int64_t softCounter(const char* name);
