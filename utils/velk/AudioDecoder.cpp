/*
 * Wraps a libavcodec decoder around one source's audio. open() builds a context from the demuxer's
 * codec parameters. decode() copies each pipeline packet into a reused AVPacket, sends it, and
 * passes every frame the decoder then has ready to the handler. The packet and frame are allocated
 * once and kept across opens; only the context is rebuilt. Every failed open leaves the context
 * null, and then decode() does nothing.
 */
#include "AudioDecoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

AudioDecoder::~AudioDecoder() {
    avcodec_free_context(&_context);
    av_packet_free(&_packet);
    av_frame_free(&_frame);
}

bool AudioDecoder::open(const AVCodecParameters* parameters) {
    avcodec_free_context(&_context);
    if (parameters == nullptr) {
        return false;
    }
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (codec == nullptr) {
        return false;
    }
    _context = avcodec_alloc_context3(codec);
    if (_packet == nullptr) {
        _packet = av_packet_alloc();
    }
    if (_frame == nullptr) {
        _frame = av_frame_alloc();
    }
    if (_context == nullptr || _packet == nullptr || _frame == nullptr ||
        avcodec_parameters_to_context(_context, parameters) < 0) {
        avcodec_free_context(&_context);
        return false;
    }
    // Packet stamps arrive in 1/90000, so the decoder's packet time base is set to that same scale
    // before the codec is opened.
    _context->pkt_timebase = AVRational{1, 90000};
    if (avcodec_open2(_context, codec, nullptr) < 0) {
        avcodec_free_context(&_context);
        return false;
    }
    return true;
}

void AudioDecoder::decode(const EngineDemuxer::Packet& packet, const FrameHandler& handler) {
    if (_context == nullptr || av_new_packet(_packet, static_cast<int>(packet.data.size())) < 0) {
        return;
    }
    std::memcpy(_packet->data, packet.data.data(), packet.data.size());
    _packet->pts = packet.pts == INT64_MIN ? AV_NOPTS_VALUE : packet.pts;
    _packet->dts = packet.dts == INT64_MIN ? AV_NOPTS_VALUE : packet.dts;
    const int sent = avcodec_send_packet(_context, _packet);
    av_packet_unref(_packet);
    if (sent < 0) {
        return;  // a damaged packet: the next one decodes again
    }
    while (avcodec_receive_frame(_context, _frame) >= 0) {
        handler(*_frame, _frame->pts == AV_NOPTS_VALUE ? INT64_MIN : _frame->pts);
        av_frame_unref(_frame);
    }
}
