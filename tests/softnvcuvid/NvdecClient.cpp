/*
 * Lets a test watch the soft NVDEC parser: the constructor makes a context lock, a stream and a
 * parser whose user data is this object, and feed() hands packets to that parser while _ctx is
 * current. The parser calls the static on* callbacks from inside feed(). They append an Event and
 * forward to sequence(), which creates or reconfigures the decoder, or to display(), which maps
 * each picture, copies it to host memory and appends a Picture. check() records only the first
 * failing result and its call name, so a later failure cannot hide the first cause.
 */
#include "NvdecClient.h"

#include <cstring>

// Failures here are not thrown; they only show up in firstError and firstErrorCall.
NvdecClient::NvdecClient(CUcontext ctx, const Options& options) : _ctx(ctx), _options(options) {
    // The lock is made before the context is pushed, and sequence() later hands it to the decoder
    // as vidLock.
    check(cuvidCtxLockCreate(&_lock, _ctx), "cuvidCtxLockCreate");
    check(cuCtxPushCurrent(_ctx), "cuCtxPushCurrent");
    check(cuStreamCreate(&_stream, CU_STREAM_DEFAULT), "cuStreamCreate");
    CUVIDPARSERPARAMS p;
    std::memset(&p, 0, sizeof(p));
    p.CodecType = options.codec;
    // sequence() returns min + 3 surfaces, and under the NVDEC callback convention a return above
    // 1 replaces this starting count.
    p.ulMaxNumDecodeSurfaces = 1;
    p.ulClockRate = options.clockRate;
    p.ulMaxDisplayDelay = options.maxDisplayDelay;
    // The static callbacks cast this pointer back to the client, so the object must outlive the
    // parser.
    p.pUserData = this;
    p.pfnSequenceCallback = onSequence;
    p.pfnDecodePicture = onDecode;
    p.pfnDisplayPicture = onDisplay;
    p.pfnGetOperatingPoint = onOperatingPoint;
    check(cuvidCreateVideoParser(&_parser, &p), "cuvidCreateVideoParser");
    // Popping here leaves no context current on the caller's thread after construction.
    cuCtxPopCurrent(nullptr);
}

// The parser is destroyed first so that no callback can reach a decoder being torn down. The lock
// goes last, after the pop, because the decoder was created holding it.
NvdecClient::~NvdecClient() {
    cuCtxPushCurrent(_ctx);
    if (_parser)
        cuvidDestroyVideoParser(_parser);
    if (decoder)
        cuvidDestroyDecoder(decoder);
    if (_stream)
        cuStreamDestroy(_stream);
    cuCtxPopCurrent(nullptr);
    if (_lock)
        cuvidCtxLockDestroy(_lock);
}

// Returns whether the call succeeded. Only the first failure is kept, so a failed map followed by
// a failed copy reports the map.
bool NvdecClient::check(CUresult r, const char* call) {
    if (r != CUDA_SUCCESS && firstError == CUDA_SUCCESS) {
        firstError = r;
        firstErrorCall = call;
    }
    return r == CUDA_SUCCESS;
}

// The callbacks run synchronously inside cuvidParseVideoData, which is why the tests can count
// events right after each feed(). The returned value is the parse result only; failures inside
// callbacks appear in firstError.
CUresult NvdecClient::feed(const uint8_t* data, size_t size, int64_t timestamp, unsigned long flags) {
    CUVIDSOURCEDATAPACKET packet;
    std::memset(&packet, 0, sizeof(packet));
    packet.flags = flags;
    packet.payload_size = size;
    packet.payload = data;
    packet.timestamp = timestamp;
    cuCtxPushCurrent(_ctx);
    CUresult r = cuvidParseVideoData(_parser, &packet);
    cuCtxPopCurrent(nullptr);
    return r;
}

int CUDAAPI NvdecClient::onSequence(void* user, CUVIDEOFORMAT* format) {
    return static_cast<NvdecClient*>(user)->sequence(format);
}

int CUDAAPI NvdecClient::onDecode(void* user, CUVIDPICPARAMS* params) {
    auto* self = static_cast<NvdecClient*>(user);
    // The event is recorded before decoding, so the log shows the attempt even when the decode
    // fails. Returning 0 reports the failure to the parser.
    self->events.push_back(Event{Kind::Decode, params->CurrPicIdx, 0, 0, 0, 0});
    return self->check(cuvidDecodePicture(self->decoder, params), "cuvidDecodePicture") ? 1 : 0;
}

// As the engine: no choice for a stream with a single operating point.
int CUDAAPI NvdecClient::onOperatingPoint(void* user, CUVIDOPERATINGPOINTINFO* info) {
    // The index holds the AV1 operating point count, or -1 for other codecs. Returning -1 makes no
    // operating point choice.
    static_cast<NvdecClient*>(user)->events.push_back(
        Event{Kind::OperatingPoint, info->codec == cudaVideoCodec_AV1 ? info->av1.operating_points_cnt : -1,
              0, 0, 0, 0});
    return -1;
}

int CUDAAPI NvdecClient::onDisplay(void* user, CUVIDPARSERDISPINFO* info) {
    return static_cast<NvdecClient*>(user)->display(info);
}

// Returns the number of decode surfaces, or 0 on failure. For example, min_num_decode_surfaces 4
// gives 7. Every announced format is recorded before any step can fail.
int NvdecClient::sequence(CUVIDEOFORMAT* format) {
    events.push_back(Event{Kind::Sequence, -1, 0, format->progressive_sequence, 0, 0});
    formats.push_back(*format);
    int surfaces = format->min_num_decode_surfaces + 3;
    CUVIDDECODECAPS c;
    std::memset(&c, 0, sizeof(c));
    c.eCodecType = format->codec;
    c.eChromaFormat = format->chroma_format;
    c.nBitDepthMinus8 = format->bit_depth_luma_minus8;
    // bIsSupported is not examined here; an unsupported decoder is left for cuvidCreateDecoder to
    // refuse.
    if (!check(cuvidGetDecoderCaps(&c), "cuvidGetDecoderCaps"))
        return 0;
    caps.push_back(c);
    // The size comes from the display area, not the coded size. For example, left 0 and right 176
    // give 176.
    unsigned width = static_cast<unsigned>(format->display_area.right - format->display_area.left);
    unsigned height = static_cast<unsigned>(format->display_area.bottom - format->display_area.top);
    // A later sequence reuses the existing decoder. This path always targets the new display size
    // made even (e.g. 127 becomes 128) and ignores the target size and display area in _options.
    if (decoder) {
        CUVIDRECONFIGUREDECODERINFO r;
        std::memset(&r, 0, sizeof(r));
        r.ulWidth = format->coded_width;
        r.ulHeight = format->coded_height;
        r.ulTargetWidth = (width + 1) & ~1u;
        r.ulTargetHeight = (height + 1) & ~1u;
        r.ulNumDecodeSurfaces = static_cast<unsigned>(surfaces);
        if (!check(cuvidReconfigureDecoder(decoder, &r), "cuvidReconfigureDecoder"))
            return 0;
        _format = *format;
        // The new target size is copied into createInfo, because display() sizes each Picture from
        // createInfo.
        createInfo.ulTargetWidth = r.ulTargetWidth;
        createInfo.ulTargetHeight = r.ulTargetHeight;
        return surfaces;
    }
    _format = *format;
    // Any depth above 8 bits picks a 16-bit surface. 4:4:4 maps to YUV444 or YUV444_16Bit, and
    // every other chroma format to NV12 or P016.
    bool high = format->bit_depth_luma_minus8 > 0;
    cudaVideoSurfaceFormat out =
        format->chroma_format == cudaVideoChromaFormat_444
            ? (high ? cudaVideoSurfaceFormat_YUV444_16Bit : cudaVideoSurfaceFormat_YUV444)
            : (high ? cudaVideoSurfaceFormat_P016 : cudaVideoSurfaceFormat_NV12);
    std::memset(&createInfo, 0, sizeof(createInfo));
    createInfo.ulWidth = format->coded_width;
    createInfo.ulHeight = format->coded_height;
    createInfo.ulNumDecodeSurfaces = static_cast<unsigned>(surfaces);
    createInfo.CodecType = format->codec;
    createInfo.ChromaFormat = format->chroma_format;
    createInfo.ulCreationFlags = cudaVideoCreate_PreferCUVID;
    createInfo.bitDepthMinus8 = format->bit_depth_luma_minus8;
    createInfo.ulMaxWidth = format->coded_width;
    createInfo.ulMaxHeight = format->coded_height;
    createInfo.OutputFormat = out;
    // A progressive sequence is always woven, whatever deinterlace mode the options ask for.
    createInfo.DeinterlaceMode =
        format->progressive_sequence ? cudaVideoDeinterlaceMode_Weave : _options.deinterlace;
    // A zero option means the display size rounded up to even, e.g. 175 becomes 176.
    createInfo.ulTargetWidth = _options.targetWidth ? _options.targetWidth : (width + 1) & ~1u;
    createInfo.ulTargetHeight = _options.targetHeight ? _options.targetHeight : (height + 1) & ~1u;
    createInfo.display_area.left = _options.displayArea[0];
    createInfo.display_area.top = _options.displayArea[1];
    createInfo.display_area.right = _options.displayArea[2];
    createInfo.display_area.bottom = _options.displayArea[3];
    createInfo.ulNumOutputSurfaces = 1;
    createInfo.vidLock = _lock;
    cuCtxPushCurrent(_ctx);
    bool ok = check(cuvidCreateDecoder(&decoder, &createInfo), "cuvidCreateDecoder");
    cuCtxPopCurrent(nullptr);
    // On failure 0 is returned, and decoder may still be null, so the destructor skips it.
    return ok ? surfaces : 0;
}

// Maps one picture on each pass. There is one pass for progressive sequences or Weave, and two for
// interlaced Bob or Adaptive, pass 0 giving the first field and pass 1 the second.
int NvdecClient::display(CUVIDPARSERDISPINFO* info) {
    events.push_back(Event{Kind::Display, info->picture_index, info->timestamp, info->progressive_frame,
                           info->top_field_first, info->repeat_first_field});
    bool interlaced = !_format.progressive_sequence;
    // For example, an interlaced clip with Bob gives passes = 2, so 10 frames become 20 Pictures;
    // with Weave they stay 10.
    int passes = (interlaced && createInfo.DeinterlaceMode != cudaVideoDeinterlaceMode_Weave) ? 2 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        CUVIDPROCPARAMS vpp;
        std::memset(&vpp, 0, sizeof(vpp));
        vpp.progressive_frame = _format.progressive_sequence;
        vpp.second_field = pass;
        vpp.top_field_first = info->top_field_first;
        // A negative repeat_first_field marks a field without a partner.
        vpp.unpaired_field = info->repeat_first_field < 0;
        vpp.output_stream = _stream;
        unsigned long long src = 0;
        unsigned pitch = 0;
        cuCtxPushCurrent(_ctx);
        bool ok = check(cuvidMapVideoFrame64(decoder, info->picture_index, &src, &pitch, &vpp),
                        "cuvidMapVideoFrame64");
        CUVIDGETDECODESTATUS status;
        std::memset(&status, 0, sizeof(status));
        // The status is only queried after a successful map; otherwise it stays zeroed.
        if (ok)
            check(cuvidGetDecodeStatus(decoder, info->picture_index, &status), "cuvidGetDecodeStatus");
        // The size and format come from createInfo, so pictures after a reconfiguration carry the
        // new size.
        Picture pic{info->timestamp,
                    pass,
                    static_cast<unsigned>(createInfo.ulTargetWidth),
                    static_cast<unsigned>(createInfo.ulTargetHeight),
                    createInfo.OutputFormat,
                    status.decodeStatus,
                    {}};
        if (ok) {
            bool wide = pic.format == cudaVideoSurfaceFormat_P016 ||
                        pic.format == cudaVideoSurfaceFormat_YUV444_16Bit;
            bool full = pic.format == cudaVideoSurfaceFormat_YUV444 ||
                        pic.format == cudaVideoSurfaceFormat_YUV444_16Bit;
            // Host layout with unpadded rows. NV12 at 176x144 gives 176 * (144 + 72) = 38016
            // bytes, P016 gives 352 * 216 = 76032, and YUV444 gives 176 * (144 + 2 * 144) = 76032.
            size_t rowBytes = pic.width * (wide ? 2 : 1);
            size_t chromaRows = full ? pic.height : (pic.height + 1) / 2;
            int chromaPlanes = full ? 2 : 1;
            pic.bytes.resize(rowBytes * (pic.height + chromaRows * chromaPlanes));
            CUDA_MEMCPY2D m;
            std::memset(&m, 0, sizeof(m));
            m.srcMemoryType = CU_MEMORYTYPE_DEVICE;
            m.srcDevice = src;
            m.srcPitch = pitch;
            m.dstMemoryType = CU_MEMORYTYPE_HOST;
            m.dstHost = pic.bytes.data();
            m.dstPitch = rowBytes;
            m.WidthInBytes = rowBytes;
            m.Height = pic.height;
            check(cuMemcpy2DAsync(&m, _stream), "cuMemcpy2DAsync");
            // The chroma planes sit below the luma in the mapped surface at the same pitch, plane
            // p starting at row height * (p + 1). For 4:2:0 the single interleaved UV plane has
            // chromaRows rows.
            for (int p = 0; p < chromaPlanes; ++p) {
                m.srcY = pic.height * static_cast<size_t>(p + 1);
                m.dstHost = pic.bytes.data() + rowBytes * (pic.height + chromaRows * p);
                m.Height = chromaRows;
                check(cuMemcpy2DAsync(&m, _stream), "cuMemcpy2DAsync");
            }
            // The copies are asynchronous on _stream, so the stream must finish before the frame
            // is unmapped and before pic.bytes is read.
            check(cuStreamSynchronize(_stream), "cuStreamSynchronize");
            check(cuvidUnmapVideoFrame64(decoder, src), "cuvidUnmapVideoFrame64");
        }
        cuCtxPopCurrent(nullptr);
        // A Picture is kept even when mapping failed, with empty bytes, and returning 0 then stops
        // the parser.
        pictures.push_back(std::move(pic));
        if (!ok)
            return 0;
    }
    return 1;
}
