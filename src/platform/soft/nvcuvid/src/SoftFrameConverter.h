// Post-processing of one decoded picture into an NVDEC output surface: source area, field selection,
// scaling to the target size and packing into the surface format.
#ifndef QARN_SOFT_FRAME_CONVERTER_H
#define QARN_SOFT_FRAME_CONVERTER_H

#include <cuviddec.h>

#include <cstddef>
#include <cstdint>

struct AVFrame;
struct SwsContext;

class SoftFrameConverter {
public:
    struct Rect {
        int left, top, right, bottom;
    };

    ~SoftFrameConverter();

    // Rows of a surface: luma rows, then one interleaved chroma plane of half height (NV12, P016) or
    // two full-height chroma planes (4:4:4 formats), each plane starting at a multiple of `height`.
    static size_t surfaceRows(cudaVideoSurfaceFormat format, unsigned height);
    static unsigned bytesPerSample(cudaVideoSurfaceFormat format);

    // Writes `frame`'s area `source` (already clamped to the picture) to dst. With field >= 0 only that
    // field (0 top, 1 bottom) is taken and stretched over the full target height. False when the
    // picture's format cannot be converted.
    bool convert(const AVFrame* frame, Rect source, int field, cudaVideoSurfaceFormat format, unsigned width,
                 unsigned height, uint8_t* dst, size_t pitch);

private:
    SwsContext* _sws = nullptr;
    uint8_t* _scratch[4] = {nullptr, nullptr, nullptr, nullptr};
    int _scratchLinesize[4] = {0, 0, 0, 0};
    int _scratchFormat = -1;
    unsigned _scratchWidth = 0, _scratchHeight = 0;
};

#endif
