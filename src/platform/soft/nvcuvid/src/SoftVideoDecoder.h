// One soft NVDEC decoder. Decoding a picture binds its surface to the parser that is running the
// decode callback on this thread; the parser delivers the decoded picture into the surface. Mapping
// post-processes a surface into one of the output surfaces (device memory of the soft driver).
// All operations lock _mutex.
#ifndef QARN_SOFT_VIDEO_DECODER_H
#define QARN_SOFT_VIDEO_DECODER_H

#include "SoftFrameConverter.h"

#include <cuviddec.h>

#include <cstdint>
#include <mutex>
#include <vector>

struct AVFrame;

class SoftVideoDecoder {
public:
    // Validates the creation record against the capabilities and allocates the output surfaces.
    static CUresult create(const CUVIDDECODECREATEINFO& info, SoftVideoDecoder** out);
    ~SoftVideoDecoder();

    CUresult decodePicture(const CUVIDPICPARAMS* params);
    CUresult decodeStatus(int index, CUVIDGETDECODESTATUS* status);
    CUresult reconfigure(const CUVIDRECONFIGUREDECODERINFO* info);
    CUresult map(int index, unsigned long long* devPtr, unsigned int* pitch, const CUVIDPROCPARAMS* vpp);
    CUresult unmap(unsigned long long devPtr);

    // From the parser: the decoded content of surface `index`.
    void deliver(int index, const AVFrame* frame, bool concealed);

private:
    struct Surface {
        AVFrame* frame = nullptr;
        cuvidDecodeStatus status = cuvidDecodeStatus_Invalid;
        bool concealNext = false;
    };
    struct Output {
        uint8_t* memory = nullptr;
        bool mapped = false;
    };

    explicit SoftVideoDecoder(const CUVIDDECODECREATEINFO& info);
    CUresult allocateOutputs();
    void freeOutputs();

    std::mutex _mutex;
    CUVIDDECODECREATEINFO _info;     // guarded by _mutex
    std::vector<Surface> _surfaces;  // guarded by _mutex
    std::vector<Output> _outputs;    // guarded by _mutex
    size_t _pitch = 0;               // guarded by _mutex
    int64_t _decodeCount = 0;        // guarded by _mutex
    SoftFrameConverter _converter;   // guarded by _mutex
};

#endif
