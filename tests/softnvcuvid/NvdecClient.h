// Drives the soft NVDEC parser and decoder the way the engine's decoder does: it creates (or
// reconfigures) the decoder in the sequence callback with minimum + 3 surfaces and the engine's choice of
// output format, decodes in the decode callback, and maps each displayed picture (both fields with bob
// or adaptive) and copies it to host memory. Every callback is recorded.
#ifndef QARN_NVDEC_CLIENT_H
#define QARN_NVDEC_CLIENT_H

#include <nvcuvid.h>

#include <cstdint>
#include <string>
#include <vector>

class NvdecClient {
public:
    struct Options {
        cudaVideoCodec codec = cudaVideoCodec_H264;
        cudaVideoDeinterlaceMode deinterlace = cudaVideoDeinterlaceMode_Weave;
        unsigned maxDisplayDelay = 4;
        unsigned clockRate = 90000;
        unsigned targetWidth = 0, targetHeight = 0;  // 0: the display size made even
        short displayArea[4] = {0, 0, 0, 0};         // left, top, right, bottom; all 0: none
    };
    enum class Kind { OperatingPoint, Sequence, Decode, Display };
    struct Event {
        Kind kind;
        int index;
        int64_t timestamp;
        int progressive;
        int topFieldFirst;
        int repeatFirstField;
    };
    struct Picture {
        int64_t timestamp;
        int pass;
        unsigned width, height;
        cudaVideoSurfaceFormat format;
        cuvidDecodeStatus status;
        std::vector<uint8_t> bytes;  // rows packed without padding
    };

    NvdecClient(CUcontext ctx, const Options& options);
    ~NvdecClient();

    CUresult feed(const uint8_t* data, size_t size, int64_t timestamp, unsigned long flags);
    CUresult endOfStream() { return feed(nullptr, 0, 0, CUVID_PKT_ENDOFSTREAM); }

    std::vector<Event> events;
    std::vector<CUVIDEOFORMAT> formats;
    std::vector<Picture> pictures;
    std::vector<CUVIDDECODECAPS> caps;
    CUresult firstError = CUDA_SUCCESS;  // first failing call made inside a callback
    std::string firstErrorCall;
    CUVIDDECODECREATEINFO createInfo{};
    CUvideodecoder decoder = nullptr;

private:
    static int CUDAAPI onSequence(void* user, CUVIDEOFORMAT* format);
    static int CUDAAPI onDecode(void* user, CUVIDPICPARAMS* params);
    static int CUDAAPI onDisplay(void* user, CUVIDPARSERDISPINFO* info);
    static int CUDAAPI onOperatingPoint(void* user, CUVIDOPERATINGPOINTINFO* info);
    int sequence(CUVIDEOFORMAT* format);
    int display(CUVIDPARSERDISPINFO* info);
    bool check(CUresult r, const char* call);

    CUcontext _ctx;
    Options _options;
    CUvideoctxlock _lock = nullptr;
    CUvideoparser _parser = nullptr;
    CUstream _stream = nullptr;
    CUVIDEOFORMAT _format{};
};

#endif
