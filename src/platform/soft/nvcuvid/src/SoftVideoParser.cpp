/*
 * Splits the caller's bitstream into pictures with a libavcodec parser, decodes each picture with
 * libavcodec, and drives the client callbacks: sequence when the format changes, decode for each
 * picture, and display after a delay. Each picture gets a token that travels through libavcodec as
 * the packet pts. _pending maps that token to a surface index, the caller's timestamp, and the
 * decoder that bind attaches during the decode callback. Frames leaving libavcodec are delivered
 * to that decoder and queued in _display. displayFront calls the display callback and frees the
 * surface slot in _busy. A thread-local pointer, set around the decode callback, lets
 * SoftVideoDecoder::decodePicture find the parser.
 */
#include "SoftVideoParser.h"

#include "SoftNvcuvidRegistry.h"
#include "SoftNvdecCaps.h"
#include "SoftSequenceInfo.h"

#include <QarnSoftNv.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>

namespace {
// Each thread has its own pointer. CurrentParser restores the previous value, so nested callbacks
// unwind correctly.
thread_local SoftVideoParser* tCurrent = nullptr;

// Marks the parser whose callback runs on this thread.
class CurrentParser {
public:
    explicit CurrentParser(SoftVideoParser* p) : _previous(tCurrent) { tCurrent = p; }
    ~CurrentParser() { tCurrent = _previous; }

private:
    SoftVideoParser* _previous;
};

bool sameFormat(const CUVIDEOFORMATEX& a, const CUVIDEOFORMATEX& b) {
    // Only the CUVIDEOFORMAT part is compared, byte by byte. Both records are zeroed before
    // filling, so padding compares equal.
    return std::memcmp(&a.format, &b.format, sizeof(CUVIDEOFORMAT)) == 0;
}

}  // namespace

SoftVideoParser* SoftVideoParser::current() {
    return tCurrent;
}

SoftVideoParser::SoftVideoParser(const CUVIDPARSERPARAMS& params) : _params(params) {
    std::memset(&_format, 0, sizeof(_format));
    std::memset(&_picParams, 0, sizeof(_picParams));
}

CUresult SoftVideoParser::create(const CUVIDPARSERPARAMS& params, SoftVideoParser** out) {
    // A codec id of 0 means the codec type has no libavcodec counterpart.
    int id = SoftNvdecCaps::avCodecId(params.CodecType);
    const AVCodec* codec = id ? avcodec_find_decoder(static_cast<AVCodecID>(id)) : nullptr;
    if (!codec)
        return CUDA_ERROR_NOT_SUPPORTED;
    SoftVideoParser* p = new SoftVideoParser(params);
    p->_avctx = avcodec_alloc_context3(codec);
    p->_packet = av_packet_alloc();
    p->_frame = av_frame_alloc();
    if (!p->_avctx || !p->_packet || !p->_frame) {
        delete p;
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    // One thread: the decoder's state (and its output) follows each packet at once.
    p->_avctx->thread_count = 1;
    // Cropping is left to map, which reads the crop fields from the full coded frame.
    p->_avctx->apply_cropping = 0;
    // Packet pts values are tokens, not times.
    p->_avctx->pkt_timebase = AVRational{1, 1};
    if (avcodec_open2(p->_avctx, codec, nullptr) < 0) {
        delete p;
        return CUDA_ERROR_NOT_SUPPORTED;
    }
    // _split may be null; each packet is then handled as one whole picture.
    p->_split = av_parser_init(id);
    // A count of zero falls back to 1. The sequence callback can change it later.
    p->setSurfaceCount(params.ulMaxNumDecodeSurfaces > 0 ? static_cast<int>(params.ulMaxNumDecodeSurfaces)
                                                         : 1);
    *out = p;
    return CUDA_SUCCESS;
}

SoftVideoParser::~SoftVideoParser() {
    for (Waiting& w : _display)
        av_frame_free(&w.frame);
    for (auto& e : _arrivedEarly)
        av_frame_free(&e.second);
    if (_split)
        av_parser_close(_split);
    avcodec_free_context(&_avctx);
    av_packet_free(&_packet);
    av_frame_free(&_frame);
}

void SoftVideoParser::setSurfaceCount(int count) {
    // Keeps 1..64 slots. Added slots start free, and kept slots keep their busy state.
    if (count < 1)
        count = 1;
    if (count > 64)
        count = 64;
    _busy.resize(static_cast<size_t>(count), false);
    if (static_cast<size_t>(count) < _busy.size())
        _busy.resize(static_cast<size_t>(count));
}

CUresult SoftVideoParser::parse(const CUVIDSOURCEDATAPACKET* packet) {
    if (!packet || (packet->payload_size > 0 && !packet->payload))
        return CUDA_ERROR_INVALID_VALUE;
    int size = static_cast<int>(packet->payload_size);
    // libavcodec reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end of its input; the caller's
    // packet has no such padding, so it is parsed from a padded copy.
    _input.assign(packet->payload, packet->payload + size);
    _input.resize(static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t* data = _input.data();
    // The timestamp applies only when the caller sets CUVID_PKT_TIMESTAMP.
    int64_t pts = (packet->flags & CUVID_PKT_TIMESTAMP) ? packet->timestamp : AV_NOPTS_VALUE;
    CUresult result = CUDA_SUCCESS;
    // After a discontinuity, the next field never pairs with an earlier one.
    if (packet->flags & CUVID_PKT_DISCONTINUITY)
        _fieldIndex = -1;
    if (_split) {
        // With ENDOFPICTURE, the libavcodec parser treats each input as complete frames and emits
        // them without waiting for the next start code.
        if (packet->flags & CUVID_PKT_ENDOFPICTURE)
            _split->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        else
            _split->flags &= ~PARSER_FLAG_COMPLETE_FRAMES;
    }
    // Each pass the parser consumes used bytes and may emit one picture. Without a parser, used
    // equals size, so the loop runs once.
    while (size > 0) {
        uint8_t* out = nullptr;
        int outSize = 0;
        int used = size;
        int64_t outPts = pts;
        if (_split) {
            used = av_parser_parse2(_split, _avctx, &out, &outSize, data, size, pts, AV_NOPTS_VALUE, 0);
            outPts = _split->pts;
            pts = AV_NOPTS_VALUE;  // the time stamp belongs to the picture that starts in this packet
        } else {
            out = const_cast<uint8_t*>(data);
            outSize = size;
        }
        // Stops when the parser neither consumed input nor emitted a picture.
        if (used <= 0 && outSize == 0)
            break;
        data += used;
        size -= used;
        if (outSize > 0) {
            CUresult r = handlePicture(out, outSize, outPts);
            if (r != CUDA_SUCCESS)
                result = r;
        }
    }
    if (packet->flags & CUVID_PKT_ENDOFSTREAM) {
        if (_split) {
            uint8_t* out = nullptr;
            int outSize = 0;
            // Null input drains the last buffered picture out of the parser.
            av_parser_parse2(_split, _avctx, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (outSize > 0) {
                CUresult r = handlePicture(out, outSize, _split->pts);
                if (r != CUDA_SUCCESS)
                    result = r;
            }
            // A fresh parser keeps state from the ended stream out of the next one.
            av_parser_close(_split);
            _split = av_parser_init(SoftNvdecCaps::avCodecId(_params.CodecType));
        }
        flushDecoder();
    }
    return result;
}

void SoftVideoParser::flushDecoder() {
    std::vector<AVFrame*> arrived;
    // A null packet puts libavcodec into draining so it returns every frame it still holds.
    if (avcodec_send_packet(_avctx, nullptr) == 0)
        collectFrames(&arrived);
    for (AVFrame* f : arrived)
        enqueue(f);
    // Every waiting picture is displayed before the state is cleared.
    displayDown(0);
    // After draining, libavcodec accepts new packets only once its buffers are flushed.
    avcodec_flush_buffers(_avctx);
    for (auto& e : _arrivedEarly)
        av_frame_free(&e.second);
    _arrivedEarly.clear();
    // Pending entries and busy slots are dropped, so frames still out for these tokens would later
    // be freed unannounced.
    _pending.clear();
    std::fill(_busy.begin(), _busy.end(), false);
    _fieldIndex = -1;
}

void SoftVideoParser::collectFrames(std::vector<AVFrame*>* arrived) {
    while (avcodec_receive_frame(_avctx, _frame) == 0) {
        // The frame is cloned so that _frame can be reused for the next receive.
        arrived->push_back(av_frame_clone(_frame));
        av_frame_unref(_frame);
    }
}

CUresult SoftVideoParser::handlePicture(const uint8_t* data, int size, int64_t pts) {
    // Each picture gets a new token that is returned as the frame's pts, which ties output frames
    // back to their pictures.
    const int64_t token = _nextToken++;
    int progressive = SoftSequenceInfo::progressiveFlag(_params.CodecType, data, static_cast<size_t>(size));
    // The progressive flag persists: pictures with no sequence header keep the last value seen.
    if (progressive >= 0)
        _progressive = progressive;
    // Without a split parser, the structure is assumed to be a frame and the key and type fields
    // are 0.
    int structure = _split ? _split->picture_structure : AV_PICTURE_STRUCTURE_FRAME;
    int keyFrame = _split ? _split->key_frame : 0;
    int pictType = _split ? _split->pict_type : 0;

    if (av_new_packet(_packet, size) < 0)
        return CUDA_ERROR_OUT_OF_MEMORY;
    std::memcpy(_packet->data, data, static_cast<size_t>(size));
    _packet->pts = token;
    _packet->dts = AV_NOPTS_VALUE;
    avcodec_send_packet(_avctx, _packet);  // decode errors show up as damaged or missing pictures
    av_packet_unref(_packet);
    std::vector<AVFrame*> arrived;
    collectFrames(&arrived);

    CUVIDEOFORMATEX format;
    std::memset(&format, 0, sizeof(format));
    if (!SoftSequenceInfo::build(_params.CodecType, _avctx, _progressive != 0, &format)) {
        for (AVFrame* f : arrived)
            av_frame_free(&f);
        return CUDA_SUCCESS;  // nothing can be decoded before a sequence header
    }
    CUresult result = CUDA_SUCCESS;
    if (!_haveSequence || !sameFormat(format, _format)) {
        // Pictures of the previous sequence are shown before the new one is announced.
        std::vector<AVFrame*> later;
        // Frames of earlier pictures are queued and displayed before the new sequence is
        // announced; only the current picture's frame is held back.
        for (AVFrame* f : arrived) {
            if (f->pts == token)
                later.push_back(f);
            else
                enqueue(f);
        }
        arrived.swap(later);
        displayDown(0);
        _format = format;
        _haveSequence = true;
        if (_params.CodecType == cudaVideoCodec_AV1 && _params.pfnGetOperatingPoint) {
            // libavcodec decodes the default operating point of a single-layer stream only.
            CUVIDOPERATINGPOINTINFO op;
            std::memset(&op, 0, sizeof(op));
            op.codec = cudaVideoCodec_AV1;
            op.av1.operating_points_cnt = 1;
            _params.pfnGetOperatingPoint(_params.pUserData, &op);
        }
        qarnSoftCounterAdd("nvdec.sequences", 1);
        // The callback's return value decides what happens next. 0 marks failure, more than 1
        // becomes the new surface count (8 gives eight slots), and 1 keeps the count. Without a
        // callback, 1 is assumed.
        int r =
            _params.pfnSequenceCallback ? _params.pfnSequenceCallback(_params.pUserData, &_format.format) : 1;
        // _failed stays set until the next format change, so every picture until then is dropped,
        // and its later frames are freed in enqueue.
        _failed = r == 0;
        if (r > 1)
            setSurfaceCount(r);
        if (_failed)
            result = CUDA_ERROR_UNKNOWN;
    }
    if (_failed) {
        for (AVFrame* f : arrived)
            av_frame_free(&f);
        return result;
    }

    // A second field shares its first field's surface.
    int index;
    bool secondField = false;
    bool field =
        structure == AV_PICTURE_STRUCTURE_TOP_FIELD || structure == AV_PICTURE_STRUCTURE_BOTTOM_FIELD;
    // A field pairs with the open first field only if its parity differs. Top then bottom share
    // one surface; top then top takes a new one.
    if (field && _fieldIndex >= 0 && _fieldStructure != structure) {
        index = _fieldIndex;
        secondField = true;
        _fieldIndex = -1;
    } else {
        index = takeSurface();
        _fieldIndex = field ? index : -1;
        _fieldStructure = structure;
    }
    if (!secondField)
        _pending[token] = Pending{index, pts == AV_NOPTS_VALUE ? 0 : pts, nullptr, false};

    std::memset(&_picParams, 0, sizeof(_picParams));
    // Sizes are counted in 16-pixel macroblocks, rounded up: 1920x1080 gives 120 by 68.
    _picParams.PicWidthInMbs = static_cast<int>((_format.format.coded_width + 15) / 16);
    _picParams.FrameHeightInMbs = static_cast<int>((_format.format.coded_height + 15) / 16);
    _picParams.CurrPicIdx = index;
    _picParams.field_pic_flag = field ? 1 : 0;
    _picParams.bottom_field_flag = structure == AV_PICTURE_STRUCTURE_BOTTOM_FIELD ? 1 : 0;
    _picParams.second_field = secondField ? 1 : 0;
    _picParams.nBitstreamDataLen = static_cast<unsigned>(size);
    _picParams.pBitstreamData = data;
    // The offset is static, so the pointer stays valid after this function returns. The whole
    // picture is given as one slice at offset 0.
    static const unsigned kNoOffset = 0;
    _picParams.nNumSlices = 1;
    _picParams.pSliceDataOffsets = &kNoOffset;
    _picParams.ref_pic_flag = pictType == AV_PICTURE_TYPE_B ? 0 : 1;
    _picParams.intra_pic_flag = (keyFrame == 1 || pictType == AV_PICTURE_TYPE_I) ? 1 : 0;

    // Pictures that left libavcodec already (no reordering) wait for their decode callback.
    for (auto it = arrived.begin(); it != arrived.end();) {
        if ((*it)->pts == token) {
            // Held here, the frame can be handed over by bind during the decode callback, once the
            // decoder is known.
            _arrivedEarly[token] = *it;
            it = arrived.erase(it);
        } else {
            ++it;
        }
    }
    // Second fields carry -1 instead of the token. SoftVideoDecoder also skips bind for second
    // fields.
    _currentToken = secondField ? -1 : token;
    if (_params.pfnDecodePicture) {
        // The scope guard makes current() return this parser only while the callback runs.
        CurrentParser mark(this);
        _params.pfnDecodePicture(_params.pUserData, &_picParams);
    }
    _currentToken = -1;
    qarnSoftCounterAdd("nvdec.pictures.parsed", 1);

    // These frames belong to earlier pictures whose decoders are already bound, so enqueue can
    // deliver them.
    for (AVFrame* f : arrived)
        enqueue(f);
    // If bind already delivered this frame, the delivered flag stops a second delivery. It is
    // still queued for display.
    auto early = _arrivedEarly.find(token);
    if (early != _arrivedEarly.end()) {
        AVFrame* f = early->second;
        _arrivedEarly.erase(early);
        enqueue(f);
    }
    // Up to ulMaxDisplayDelay pictures stay queued; a delay of 0 displays at once.
    displayDown(_params.ulMaxDisplayDelay);
    return result;
}

void SoftVideoParser::bind(SoftVideoDecoder* decoder, int index) {
    auto it = _pending.find(_currentToken);
    // Binding happens only for the picture whose decode callback is running, and only for the
    // surface index the parser chose.
    if (it == _pending.end() || it->second.index != index)
        return;
    it->second.decoder = decoder;
    auto early = _arrivedEarly.find(_currentToken);
    if (early != _arrivedEarly.end())
        deliver(it->second, early->second);
}

void SoftVideoParser::forget(SoftVideoDecoder* decoder) {
    // Drops pointers to the decoder so that later frames skip delivery to it.
    for (auto& p : _pending) {
        if (p.second.decoder == decoder)
            p.second.decoder = nullptr;
    }
}

void SoftVideoParser::deliver(Pending& p, const AVFrame* frame) {
    // Each picture is delivered at most once, and only to a bound decoder.
    if (p.delivered || !p.decoder)
        return;
    bool concealed = frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT);
    softNvcuvidDeliver(p.decoder, p.index, frame, concealed);
    p.delivered = true;
}

void SoftVideoParser::enqueue(AVFrame* frame) {
    // The frame's pts is the token given in handlePicture.
    auto it = _pending.find(frame->pts);
    if (it == _pending.end()) {
        av_frame_free(&frame);  // its picture was never announced (refused sequence)
        return;
    }
    deliver(it->second, frame);
    // Frames are queued in decode-output order, which is libavcodec's display order.
    _display.push_back(Waiting{frame->pts, frame});
}

void SoftVideoParser::displayDown(size_t keep) {
    while (_display.size() > keep)
        displayFront();
}

void SoftVideoParser::displayFront() {
    // The oldest picture is taken from the front of the display queue.
    Waiting w = _display.front();
    _display.pop_front();
    auto it = _pending.find(w.token);
    if (it != _pending.end()) {
        CUVIDPARSERDISPINFO info;
        std::memset(&info, 0, sizeof(info));
        info.picture_index = it->second.index;
        info.progressive_frame = w.frame->interlaced_frame ? 0 : 1;
        info.top_field_first = w.frame->top_field_first ? 1 : 0;
        info.repeat_first_field = w.frame->repeat_pict;
        info.timestamp = it->second.timestamp;
        int index = it->second.index;
        // The pending entry is erased before the callback, and the surface slot is freed only
        // after it returns.
        _pending.erase(it);
        if (_params.pfnDisplayPicture)
            _params.pfnDisplayPicture(_params.pUserData, &info);
        qarnSoftCounterAdd("nvdec.pictures.displayed", 1);
        if (index >= 0 && index < static_cast<int>(_busy.size()))
            _busy[static_cast<size_t>(index)] = false;
    }
    av_frame_free(&w.frame);
}

// Searches round-robin starting after _lastIndex: with n=4 and _lastIndex=2 it tries 3, 0, 1, 2.
int SoftVideoParser::takeSurface() {
    const int n = static_cast<int>(_busy.size());
    for (int pass = 0; pass < 2; ++pass) {
        for (int k = 1; k <= n; ++k) {
            int i = (_lastIndex + k) % n;
            if (!_busy[static_cast<size_t>(i)]) {
                _busy[static_cast<size_t>(i)] = true;
                _lastIndex = i;
                return i;
            }
        }
        // All surfaces wait: show the oldest picture early, as a decoder short of surfaces must.
        if (_display.empty())
            break;
        // Decrementing pass keeps the loop on its first pass, so it retries after each early
        // display until a slot frees or the queue empties.
        displayFront();
        --pass;
    }
    // Every surface holds a picture that libavcodec still keeps for reordering: too few surfaces.
    qarnSoftCounterAdd("nvdec.surfaces.overrun", 1);
    // Reuses the next surface even though it is still busy.
    _lastIndex = (_lastIndex + 1) % n;
    return _lastIndex;
}
