/*
 * Implements a software NVDEC decoder object. create checks the creation record against
 * SoftNvdecCaps and allocates pitched output buffers through the soft CUDA allocator.
 * decodePicture does no decoding itself: it resets the target surface and binds it to the soft
 * parser whose decode callback runs on this thread, and that parser later calls deliver with the
 * libavcodec frame. decodeStatus reports each surface's state. map converts a delivered frame into
 * the first free output buffer and returns that buffer's address as the device pointer, which
 * unmap later matches to release it. All instance methods lock _mutex.
 */
#include "SoftVideoDecoder.h"

#include "SoftNvdecCaps.h"
#include "SoftVideoParser.h"

#include <QarnSoftNv.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

extern "C" void* qarnSoftCudaInternalAlloc(size_t bytes);
extern "C" void qarnSoftCudaInternalFree(void* p);

namespace {

// Upper bounds on the surface counts, checked by create and, for decode surfaces, by reconfigure.
constexpr unsigned kMaxDecodeSurfaces = 32;
constexpr unsigned kMaxOutputSurfaces = 64;

// A setting that is zero or negative falls back to 512.
size_t pitchAlignment() {
    int64_t a = qarnSoftSettingInt("QARN_SOFT_CUDA_PITCH_ALIGNMENT", 512);
    return a > 0 ? static_cast<size_t>(a) : 512;
}

// True when the output is a 4:4:4 format exactly when the stream is 4:4:4. For example, a 4:2:0
// stream with NV12 matches, but a 4:4:4 stream with NV12 does not.
bool chromaMatches(cudaVideoChromaFormat chroma, cudaVideoSurfaceFormat out) {
    bool full = out == cudaVideoSurfaceFormat_YUV444 || out == cudaVideoSurfaceFormat_YUV444_16Bit;
    return full == (chroma == cudaVideoChromaFormat_444);
}

// Decode-order numbers (from 0) that QARN_SOFT_NVDEC_CONCEAL reports as concealed errors.
bool concealListed(int64_t n) {
    // The setting is a comma-separated list, and each entry must equal the decimal text of n. "3"
    // matches n=3, but "03" and " 3" do not.
    std::stringstream ss(qarnSoftSetting("QARN_SOFT_NVDEC_CONCEAL", ""));
    std::string entry;
    while (std::getline(ss, entry, ',')) {
        if (!entry.empty() && std::to_string(n) == entry)
            return true;
    }
    return false;
}

}  // namespace

SoftVideoDecoder::SoftVideoDecoder(const CUVIDDECODECREATEINFO& info) : _info(info) {}

CUresult SoftVideoDecoder::create(const CUVIDDECODECREATEINFO& info, SoftVideoDecoder** out) {
    // The range checks rely on enum order: DeinterlaceMode from Weave to Adaptive, and
    // OutputFormat from NV12 to YUV444_16Bit.
    if (info.ulNumDecodeSurfaces == 0 || info.ulNumDecodeSurfaces > kMaxDecodeSurfaces ||
        info.ulNumOutputSurfaces == 0 || info.ulNumOutputSurfaces > kMaxOutputSurfaces || info.ulWidth == 0 ||
        info.ulHeight == 0 || info.DeinterlaceMode < cudaVideoDeinterlaceMode_Weave ||
        info.DeinterlaceMode > cudaVideoDeinterlaceMode_Adaptive ||
        info.OutputFormat < cudaVideoSurfaceFormat_NV12 ||
        info.OutputFormat > cudaVideoSurfaceFormat_YUV444_16Bit)
        return CUDA_ERROR_INVALID_VALUE;
    // The record is zeroed so that query sees only codec, chroma and bit depth as inputs.
    CUVIDDECODECAPS caps;
    std::memset(&caps, 0, sizeof(caps));
    caps.eCodecType = info.CodecType;
    caps.eChromaFormat = info.ChromaFormat;
    caps.nBitDepthMinus8 = static_cast<unsigned>(info.bitDepthMinus8);
    SoftNvdecCaps::query(&caps);
    // The max size is at least the initial size, so a zero ulMaxWidth or ulMaxHeight leaves no
    // room for reconfigure to grow.
    unsigned long maxW = std::max(info.ulMaxWidth, info.ulWidth);
    unsigned long maxH = std::max(info.ulMaxHeight, info.ulHeight);
    // The macroblock limit uses 16-pixel units rounded up: 1920x1080 gives 120*68 = 8160. The
    // output format mask is indexed by the format enum value.
    if (!caps.bIsSupported || maxW > caps.nMaxWidth || maxH > caps.nMaxHeight ||
        info.ulWidth < caps.nMinWidth || info.ulHeight < caps.nMinHeight ||
        ((info.ulWidth + 15) / 16) * ((info.ulHeight + 15) / 16) > caps.nMaxMBCount ||
        !(caps.nOutputFormatMask & (1u << info.OutputFormat)))
        return CUDA_ERROR_NOT_SUPPORTED;
    // 4:2:2 pictures come out as 4:2:0; otherwise the surface keeps the stream's chroma layout.
    if (info.ChromaFormat != cudaVideoChromaFormat_422 &&
        info.ChromaFormat != cudaVideoChromaFormat_Monochrome &&
        !chromaMatches(info.ChromaFormat, info.OutputFormat))
        return CUDA_ERROR_NOT_SUPPORTED;
    // A zero target size defaults to the coded size. The widened max size is stored so that
    // reconfigure can check new sizes against it.
    SoftVideoDecoder* d = new SoftVideoDecoder(info);
    if (d->_info.ulTargetWidth == 0)
        d->_info.ulTargetWidth = info.ulWidth;
    if (d->_info.ulTargetHeight == 0)
        d->_info.ulTargetHeight = info.ulHeight;
    d->_info.ulMaxWidth = maxW;
    d->_info.ulMaxHeight = maxH;
    d->_surfaces.resize(info.ulNumDecodeSurfaces);
    // On failure allocateOutputs has already freed its buffers, so deleting d releases only the
    // surfaces.
    CUresult r = d->allocateOutputs();
    if (r != CUDA_SUCCESS) {
        delete d;
        return r;
    }
    *out = d;
    return CUDA_SUCCESS;
}

SoftVideoDecoder::~SoftVideoDecoder() {
    freeOutputs();
    for (Surface& s : _surfaces)
        av_frame_free(&s.frame);
}

CUresult SoftVideoDecoder::allocateOutputs() {
    size_t bpp = SoftFrameConverter::bytesPerSample(_info.OutputFormat);
    size_t align = pitchAlignment();
    // Rounds width*bpp+1 up to a multiple of align. With width 1920, bpp 1 and align 512, 1921
    // becomes 2048; with width 1024, 1025 becomes 1536.
    _pitch = (_info.ulTargetWidth * bpp + 1 + align - 1) / align * align;
    // One buffer holds pitch times the row count that the converter gives for the format and
    // target height.
    size_t bytes = _pitch * SoftFrameConverter::surfaceRows(_info.OutputFormat,
                                                            static_cast<unsigned>(_info.ulTargetHeight));
    _outputs.resize(_info.ulNumOutputSurfaces);
    for (Output& o : _outputs) {
        // Each output gets its own allocation. If one fails, all are freed and _outputs is left
        // empty.
        o.memory = static_cast<uint8_t*>(qarnSoftCudaInternalAlloc(bytes));
        if (!o.memory) {
            freeOutputs();
            return CUDA_ERROR_OUT_OF_MEMORY;
        }
        qarnSoftCounterAdd("nvdec.surfaces.allocs", 1);
    }
    return CUDA_SUCCESS;
}

void SoftVideoDecoder::freeOutputs() {
    for (Output& o : _outputs) {
        if (o.memory) {
            qarnSoftCudaInternalFree(o.memory);
            qarnSoftCounterAdd("nvdec.surfaces.frees", 1);
        }
    }
    // Clearing the vector means the next allocateOutputs starts from fresh entries with mapped
    // false.
    _outputs.clear();
}

CUresult SoftVideoDecoder::decodePicture(const CUVIDPICPARAMS* params) {
    SoftVideoParser* parser = SoftVideoParser::current();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!params || params->CurrPicIdx < 0 || params->CurrPicIdx >= static_cast<int>(_surfaces.size()))
            return CUDA_ERROR_INVALID_VALUE;
        // Only pictures announced by a soft parser can be decoded: the bitstream alone is not enough.
        if (!parser)
            return CUDA_ERROR_NOT_SUPPORTED;
        Surface& s = _surfaces[static_cast<size_t>(params->CurrPicIdx)];
        // Only the first field resets the surface and takes a decode-order number, so a field pair
        // counts as one picture. With QARN_SOFT_NVDEC_CONCEAL="0,2", the first and third pictures
        // report concealed errors.
        if (!params->second_field) {
            av_frame_free(&s.frame);
            s.status = cuvidDecodeStatus_InProgress;
            s.concealNext = concealListed(_decodeCount);
            ++_decodeCount;
        }
    }
    // This counter also counts second fields.
    qarnSoftCounterAdd("nvdec.pictures.decoded", 1);
    // This runs after the lock is released: bind may deliver a frame at once, and deliver takes
    // the same non-recursive mutex. A second field keeps the binding of its first field.
    if (!params->second_field)
        parser->bind(this, params->CurrPicIdx);
    return CUDA_SUCCESS;
}

void SoftVideoDecoder::deliver(int index, const AVFrame* frame, bool concealed) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (index < 0 || index >= static_cast<int>(_surfaces.size()))
        return;
    Surface& s = _surfaces[static_cast<size_t>(index)];
    av_frame_free(&s.frame);
    // The surface holds its own clone of the frame. Any earlier frame is freed first.
    s.frame = av_frame_clone(frame);
    // The surface is marked concealed when libavcodec flagged the frame or when decodePicture
    // found its number in the conceal list.
    s.status = (concealed || s.concealNext) ? cuvidDecodeStatus_Error_Concealed : cuvidDecodeStatus_Success;
}

CUresult SoftVideoDecoder::decodeStatus(int index, CUVIDGETDECODESTATUS* status) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!status || index < 0 || index >= static_cast<int>(_surfaces.size()))
        return CUDA_ERROR_INVALID_VALUE;
    // Only decodeStatus is filled in. It reads Invalid before any decode, InProgress until
    // deliver, then Success or Error_Concealed.
    std::memset(status, 0, sizeof(*status));
    status->decodeStatus = _surfaces[static_cast<size_t>(index)].status;
    return CUDA_SUCCESS;
}

CUresult SoftVideoDecoder::reconfigure(const CUVIDRECONFIGUREDECODERINFO* info) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!info || info->ulWidth == 0 || info->ulHeight == 0 || info->ulWidth > _info.ulMaxWidth ||
        info->ulHeight > _info.ulMaxHeight || info->ulNumDecodeSurfaces == 0 ||
        info->ulNumDecodeSurfaces > kMaxDecodeSurfaces)
        return CUDA_ERROR_INVALID_VALUE;
    // Reconfiguring while any output is mapped would change buffers the caller still reads.
    for (const Output& o : _outputs) {
        if (o.mapped)
            return CUDA_ERROR_ILLEGAL_STATE;
    }
    _info.ulWidth = info->ulWidth;
    _info.ulHeight = info->ulHeight;
    _info.display_area.left = info->display_area.left;
    _info.display_area.top = info->display_area.top;
    _info.display_area.right = info->display_area.right;
    _info.display_area.bottom = info->display_area.bottom;
    _info.target_rect.left = info->target_rect.left;
    _info.target_rect.top = info->target_rect.top;
    _info.target_rect.right = info->target_rect.right;
    _info.target_rect.bottom = info->target_rect.bottom;
    // All decoded content is dropped, and surfaces kept by the resize stay Invalid until they are
    // decoded again.
    for (Surface& s : _surfaces) {
        av_frame_free(&s.frame);
        s.status = cuvidDecodeStatus_Invalid;
    }
    _surfaces.resize(info->ulNumDecodeSurfaces);
    unsigned long tw = info->ulTargetWidth ? info->ulTargetWidth : info->ulWidth;
    unsigned long th = info->ulTargetHeight ? info->ulTargetHeight : info->ulHeight;
    // Output buffers and pitch are rebuilt only when the target size changes; otherwise the
    // existing ones are reused.
    if (tw != _info.ulTargetWidth || th != _info.ulTargetHeight) {
        freeOutputs();
        _info.ulTargetWidth = tw;
        _info.ulTargetHeight = th;
        return allocateOutputs();
    }
    return CUDA_SUCCESS;
}

CUresult SoftVideoDecoder::map(int index, unsigned long long* devPtr, unsigned int* pitch,
                               const CUVIDPROCPARAMS* vpp) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!devPtr || !pitch || !vpp || index < 0 || index >= static_cast<int>(_surfaces.size()))
        return CUDA_ERROR_INVALID_VALUE;
    Surface& s = _surfaces[static_cast<size_t>(index)];
    // A surface can be mapped only after a frame has been delivered into it.
    if (!s.frame)
        return CUDA_ERROR_INVALID_VALUE;
    // The first unmapped output is taken; when all are mapped, map fails.
    Output* out = nullptr;
    for (Output& o : _outputs) {
        if (!o.mapped) {
            out = &o;
            break;
        }
    }
    if (!out)
        return CUDA_ERROR_MAP_FAILED;

    // Source area: the configured display area, else the picture's own display window.
    const AVFrame* f = s.frame;
    // The parser turns cropping off, so the frame keeps its full coded size and crop fields. A
    // 1920x1088 frame with crop_bottom 8 gives the rectangle 0,0,1920,1080.
    SoftFrameConverter::Rect rect{static_cast<int>(f->crop_left), static_cast<int>(f->crop_top),
                                  f->width - static_cast<int>(f->crop_right),
                                  f->height - static_cast<int>(f->crop_bottom)};
    const auto& da = _info.display_area;
    // An all-zero display area counts as unset.
    if (da.left || da.top || da.right || da.bottom)
        rect = SoftFrameConverter::Rect{da.left, da.top, da.right, da.bottom};
    // The clamp keeps the rectangle inside the frame with right >= left and bottom >= top, so bad
    // values give an empty area, never an inverted one.
    rect.left = std::max(0, std::min(rect.left, f->width));
    rect.right = std::max(rect.left, std::min(rect.right, f->width));
    rect.top = std::max(0, std::min(rect.top, f->height));
    rect.bottom = std::max(rect.top, std::min(rect.bottom, f->height));

    // Bob and adaptive deinterlacing both show the requested field stretched to full height.
    int field = -1;
    if (!vpp->progressive_frame && _info.DeinterlaceMode != cudaVideoDeinterlaceMode_Weave) {
        // The top field is shown when top_field_first differs from second_field. tff=1, second=0
        // gives top (0); tff=1, second=1 gives bottom (1). Progressive frames and Weave keep field
        // -1, which means the whole frame.
        bool top = (vpp->top_field_first != 0) != (vpp->second_field != 0);
        field = top ? 0 : 1;
    }
    if (!_converter.convert(f, rect, field, _info.OutputFormat, static_cast<unsigned>(_info.ulTargetWidth),
                            static_cast<unsigned>(_info.ulTargetHeight), out->memory, _pitch))
        return CUDA_ERROR_MAP_FAILED;
    out->mapped = true;
    *devPtr = reinterpret_cast<uintptr_t>(out->memory);
    *pitch = static_cast<unsigned int>(_pitch);
    qarnSoftCounterAdd("nvdec.frames.mapped", 1);
    return CUDA_SUCCESS;
}

CUresult SoftVideoDecoder::unmap(unsigned long long devPtr) {
    std::lock_guard<std::mutex> lock(_mutex);
    for (Output& o : _outputs) {
        if (reinterpret_cast<uintptr_t>(o.memory) == devPtr && o.mapped) {
            o.mapped = false;
            qarnSoftCounterAdd("nvdec.frames.unmapped", 1);
            return CUDA_SUCCESS;
        }
    }
    // Fails when the pointer is unknown or the buffer is not mapped.
    return CUDA_ERROR_INVALID_VALUE;
}
