// Time per 1080p picture of the CPU launchers that the soft engine runs for every decoded picture.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "BatchResizeCpuBackend.h"
#include "BitDepth.h"
#include "ChromaLayout.h"
#include "NvResize.h"
#include "Resize.h"
#include "ResizeCpuBackend.h"
#include "SmoothResizeCpuBackend.h"

namespace {

// The source is a 1080p picture and the destination is 720p. An 8-bit NV12 buffer holds a full
// luma plane plus half as many chroma bytes, so it takes w * h * 3 / 2 bytes: for 1920 * 1080 that
// is 3,110,400 bytes.
constexpr int kW = 1920, kH = 1080, kDw = 1280, kDh = 720;

// Fills the buffer with varied but deterministic bytes from a multiplicative hash of the index,
// keeping bits 24 to 31 of the product. For i = 1 the byte is 2654435761 >> 24 = 158. The same
// input on every run keeps results comparable.
std::vector<uint8_t> picture(size_t bytes) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        v[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    }
    return v;
}

void BM_ResizeNV12(benchmark::State& state) {
    // The buffers are made once, outside the timed loop, so only the kernel's work is measured.
    // Pitches equal widths because the rows are packed with no padding.
    std::vector<uint8_t> src = picture(kW * kH * 3 / 2), dst(kDw * kDh * 3 / 2);
    for (auto _ : state) {
        nvcsdk_12_1::ResizeNV12("b", dst.data(), kDw, kDw, kDh, src.data(), kW, kW, kH, nullptr);
        benchmark::DoNotOptimize(dst.data());
    }
}
// Each iteration is one picture, and its time is reported in milliseconds.
BENCHMARK(BM_ResizeNV12)->Unit(benchmark::kMillisecond);

// The per-thread form through the software texture unit, which the launchers' row form replaces.
void BM_ResizeNV12PerThread(benchmark::State& state) {
    std::vector<uint8_t> src = picture(kW * kH * 3 / 2), dst(kDw * kDh * 3 / 2);
    for (auto _ : state) {
        qarn_kernel::qarnResizeYUV420SPCpuGrid<uint8_t>(dst.data(), kDw, kDw, kDh, src.data(), kW, kW, kH,
                                                        nullptr);
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_ResizeNV12PerThread)->Unit(benchmark::kMillisecond);

void BM_ResizeP016(benchmark::State& state) {
    // P016 stores each sample in two bytes, so the buffer sizes and the values passed as 2 * kDw
    // and 2 * kW count bytes, while widths and heights stay in samples. A 720p destination row is
    // 2 * 1280 = 2560 bytes.
    std::vector<uint8_t> src = picture(2 * kW * kH * 3 / 2), dst(2 * kDw * kDh * 3 / 2);
    for (auto _ : state) {
        nvcsdk_12_1::ResizeP016("b", dst.data(), 2 * kDw, kDw, kDh, src.data(), 2 * kW, kW, kH, nullptr);
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_ResizeP016)->Unit(benchmark::kMillisecond);

void BM_NV12toYUV444P(benchmark::State& state) {
    // There is no scaling here: the 4:2:0 source is expanded to three full-size planes, so the
    // output takes kW * kH * 3 bytes at the source size.
    std::vector<uint8_t> src = picture(kW * kH * 3 / 2), dst(kW * kH * 3);
    for (auto _ : state) {
        nvcsdk_12_1::NV12toYUV444P(dst.data(), src.data(), kW, kW, kW, kH, false, nullptr);
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_NV12toYUV444P)->Unit(benchmark::kMillisecond);

void BM_ConvertUInt8ToUInt16(benchmark::State& state) {
    std::vector<uint8_t> src = picture(kW * kH * 3 / 2), dst(2 * kW * kH * 3 / 2);
    for (auto _ : state) {
        // The whole NV12 buffer is converted as one plane of kH * 3 / 2 = 1620 rows, luma and
        // chroma alike. Each 16-bit output sample takes two bytes, which is why the destination is
        // twice the size.
        nvcsdk_12_1::ConvertUInt8ToUInt16(src.data(), reinterpret_cast<uint16_t*>(dst.data()), kW, 2 * kW, kW,
                                          kH * 3 / 2, nullptr);
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_ConvertUInt8ToUInt16)->Unit(benchmark::kMillisecond);

void BM_SmoothResize(benchmark::State& state) {
    std::vector<uint8_t> src = picture(kW * kH * 3 / 2), dst(kDw * kDh * 3 / 2);
    for (auto _ : state) {
        // The 8.2 launchers take the source before the destination, the reverse of the 12.1
        // launchers above.
        nvcsdk_8_2::smoothResize("b", src.data(), kW, kW, kH, dst.data(), kDw, kDw, kDh, nullptr);
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_SmoothResize)->Unit(benchmark::kMillisecond);

// The per-thread form through the software point texture, which the launcher's row form replaces.
void BM_SmoothResizePerThread(benchmark::State& state) {
    std::vector<uint8_t> src = picture(kW * kH * 3 / 2), dst(kDw * kDh * 3 / 2);
    for (auto _ : state) {
        qarn_kernel::qarnSmoothResizeCpuGrid(dst.data(), kDw, kDw, kDh, src.data(), kW, kW, kH);
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_SmoothResizePerThread)->Unit(benchmark::kMillisecond);

void BM_ResizeNV12Batch(benchmark::State& state) {
    std::vector<uint8_t> src = picture(kW * kH * 3 / 2), dst(kDw * kDh * 3 / 2);
    for (auto _ : state) {
        nvcsdk_8_2::resizeNV12Batch("b", src.data(), kW, kW, kH, dst.data(), kDw, kDw, kDh, 1, nullptr);
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_ResizeNV12Batch)->Unit(benchmark::kMillisecond);

// The per-thread form through the software point texture, which the launcher's row form replaces.
void BM_ResizeNV12BatchPerThread(benchmark::State& state) {
    std::vector<uint8_t> src = picture(kW * kH * 3 / 2), dst(kDw * kDh * 3 / 2);
    for (auto _ : state) {
        qarn_kernel::qarnResizeNV12BatchCpuGrid(dst.data(), kDw, kDw, kDh, src.data(), kW, kW, kH, 1);
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_ResizeNV12BatchPerThread)->Unit(benchmark::kMillisecond);

}  // namespace
