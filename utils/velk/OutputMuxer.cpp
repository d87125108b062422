#include "OutputMuxer.h"

#include <qarn/QarnLogger.h>

#include <algorithm>
#include <chrono>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "QarnVideoCodec.h"

namespace {

// Packets that wait for the header: a few seconds of one output at most.
constexpr size_t kMaxWaiting = 300;
const AVRational kPipelineTimeBase = {1, 90000};
constexpr int64_t kFirstBackoffUs = 1000000;
constexpr int64_t kLastBackoffUs = 10000000;
// Refused writes in a row after which the output is closed and opened again.
constexpr int kMaxWriteErrorsInARow = 25;

int64_t monotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

AVCodecID avCodec(int videoCodec) {
    switch (videoCodec) {
        case QarnVideoCodec_HEVC:
            return AV_CODEC_ID_HEVC;
        case QarnVideoCodec_AV1:
            return AV_CODEC_ID_AV1;
        default:
            return AV_CODEC_ID_H264;
    }
}

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof(text));
    return text;
}

// The parameter sets of a key packet, as the stream's extradata for formats that want them up front.
std::vector<uint8_t> extractExtradata(AVCodecID codec, const AVPacket* packet) {
    std::vector<uint8_t> extradata;
    const AVBitStreamFilter* filter = av_bsf_get_by_name("extract_extradata");
    AVBSFContext* context = nullptr;
    if (filter == nullptr || av_bsf_alloc(filter, &context) < 0) {
        return extradata;
    }
    context->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
    context->par_in->codec_id = codec;
    AVPacket* copy = av_packet_clone(packet);
    if (copy != nullptr && av_bsf_init(context) >= 0 && av_bsf_send_packet(context, copy) >= 0 &&
        av_bsf_receive_packet(context, copy) >= 0) {
        size_t size = 0;
        const uint8_t* data = av_packet_get_side_data(copy, AV_PKT_DATA_NEW_EXTRADATA, &size);
        if (data != nullptr) {
            extradata.assign(data, data + size);
        }
    }
    av_packet_free(&copy);
    av_bsf_free(&context);
    return extradata;
}

// Whether an Annex B packet carries a sequence parameter set (H.264 NAL type 7, HEVC type 33).
bool hasSequenceParameters(AVCodecID codec, const uint8_t* data, int size) {
    for (int i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        const uint8_t header = data[i + 3];
        if ((codec == AV_CODEC_ID_H264 && (header & 0x1F) == 7) ||
            (codec == AV_CODEC_ID_HEVC && ((header >> 1) & 0x3F) == 33)) {
            return true;
        }
    }
    return false;
}

// A key packet that lacks the parameter sets gets them in front, so that a receiver joining a live
// stream at any key picture can decode it; one that has them renews what is put in front.
void keepParameterSets(AVCodecID codec, std::vector<uint8_t>& parameterSets, AVPacket*& packet) {
    if ((packet->flags & AV_PKT_FLAG_KEY) == 0 || (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC)) {
        return;
    }
    if (hasSequenceParameters(codec, packet->data, packet->size)) {
        std::vector<uint8_t> renewed = extractExtradata(codec, packet);
        if (!renewed.empty()) {
            parameterSets.swap(renewed);
        }
        return;
    }
    if (parameterSets.empty()) {
        return;
    }
    AVPacket* joined = av_packet_alloc();
    if (joined == nullptr ||
        av_new_packet(joined, static_cast<int>(parameterSets.size()) + packet->size) < 0 ||
        av_packet_copy_props(joined, packet) < 0) {
        av_packet_free(&joined);
        return;
    }
    std::memcpy(joined->data, parameterSets.data(), parameterSets.size());
    std::memcpy(joined->data + parameterSets.size(), packet->data, static_cast<size_t>(packet->size));
    av_packet_free(&packet);
    packet = joined;
}

}  // namespace

OutputMuxer::OutputMuxer(const VelkMuxerConfig& config, MuxerCounters& counters)
    : _config(config), _counters(counters), _format(velkMuxerFormat(config)) {
    for (const std::string& id : config.outputs) {
        Slot slot;
        slot.id = id;
        _slots.push_back(slot);
    }
}

OutputMuxer::~OutputMuxer() {
    finish();
    avcodec_parameters_free(&_audio);
}

int OutputMuxer::slotOf(const std::string& outputId) const {
    // The slots follow the configuration's order, which never changes.
    for (size_t i = 0; i < _config.outputs.size(); ++i) {
        if (_config.outputs[i] == outputId) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void OutputMuxer::describeVideo(int slot, int videoCodec, int width, int height,
                                const QarnRational& frameRate) {
    QarnLock lock(_mutex);
    Slot& described = _slots.at(static_cast<size_t>(slot));
    described.videoCodec = videoCodec;
    described.width = width;
    described.height = height;
    described.frameRate = frameRate;
}

void OutputMuxer::describeAudio(const AVCodecParameters* parameters, const QarnRational& timeBase) {
    QarnLock lock(_mutex);
    if (!_config.audio || parameters == nullptr || _audio != nullptr || _headerWritten) {
        return;
    }
    _audio = avcodec_parameters_alloc();
    if (_audio != nullptr && avcodec_parameters_copy(_audio, parameters) < 0) {
        avcodec_parameters_free(&_audio);
    }
    _audioTimeBase = timeBase;
}

void OutputMuxer::fail(const char* what, int code) {
    _backoffUs = _backoffUs == 0 ? kFirstBackoffUs : std::min(_backoffUs * 2, kLastBackoffUs);
    QARN_ERR("Muxer \"%s\": %s: %s; trying again in %d s", _config.url.c_str(), what, avError(code).c_str(),
             static_cast<int>(_backoffUs / 1000000));
    ++_counters.errors;
    _failed = true;
    _retryAtUs = monotonicUs() + _backoffUs;
    close();
}

void OutputMuxer::close() {
    if (_context != nullptr) {
        if ((_context->oformat->flags & AVFMT_NOFILE) == 0) {
            avio_closep(&_context->pb);
        }
        avformat_free_context(_context);
        _context = nullptr;
    }
    _headerWritten = false;
    _audioLastDts = INT64_MIN;
    _writeErrorsInARow = 0;
    for (Slot& slot : _slots) {
        for (AVPacket* waiting : slot.waiting) {
            av_packet_free(&waiting);
        }
        slot.waiting.clear();
        slot.lastDts = INT64_MIN;
    }
}

bool OutputMuxer::retryDue() {
    if (!_failed || monotonicUs() < _retryAtUs) {
        return !_failed;
    }
    _failed = false;
    return true;
}

bool OutputMuxer::readyForHeader() const {
    for (const Slot& slot : _slots) {
        if (slot.waiting.empty()) {
            return false;
        }
    }
    return true;
}

bool OutputMuxer::writeHeader() {
    int result = avformat_alloc_output_context2(&_context, nullptr, _format.c_str(), _config.url.c_str());
    if (result < 0) {
        fail("cannot set up the muxer", result);
        return false;
    }
    for (Slot& slot : _slots) {
        AVStream* stream = avformat_new_stream(_context, nullptr);
        if (stream == nullptr) {
            fail("cannot add a stream", AVERROR(ENOMEM));
            return false;
        }
        AVCodecParameters* parameters = stream->codecpar;
        parameters->codec_type = AVMEDIA_TYPE_VIDEO;
        parameters->codec_id = avCodec(slot.videoCodec);
        parameters->width = slot.width;
        parameters->height = slot.height;
        stream->time_base = kPipelineTimeBase;
        if (slot.frameRate.num > 0 && slot.frameRate.den > 0) {
            stream->avg_frame_rate = AVRational{slot.frameRate.num, slot.frameRate.den};
            stream->r_frame_rate = stream->avg_frame_rate;
        }
        slot.extradata = extractExtradata(parameters->codec_id, slot.waiting.front());
        if (!slot.extradata.empty()) {
            parameters->extradata =
                static_cast<uint8_t*>(av_mallocz(slot.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (parameters->extradata != nullptr) {
                std::memcpy(parameters->extradata, slot.extradata.data(), slot.extradata.size());
                parameters->extradata_size = static_cast<int>(slot.extradata.size());
            }
        }
    }
    if (_audio != nullptr) {
        AVStream* stream = avformat_new_stream(_context, nullptr);
        if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, _audio) < 0) {
            fail("cannot add the audio stream", AVERROR(ENOMEM));
            return false;
        }
        stream->codecpar->codec_tag = 0;
        stream->time_base = AVRational{_audioTimeBase.num, _audioTimeBase.den};
    }
    // Live outputs: do not hold one stream back for long waiting for another.
    _context->max_interleave_delta = 2000000;

    AVDictionary* options = nullptr;
    if (_format == "hls") {
        av_dict_set(&options, "hls_time", "2", 0);
        av_dict_set(&options, "hls_list_size", "6", 0);
        av_dict_set(&options, "hls_flags", "delete_segments", 0);
    }
    for (const auto& entry : _config.options) {
        av_dict_set(&options, entry.first.c_str(), entry.second.c_str(), 0);
    }
    if ((_context->oformat->flags & AVFMT_NOFILE) == 0) {
        AVDictionary* ioOptions = nullptr;
        if (_config.url.rfind("udp://", 0) == 0) {
            av_dict_set(&ioOptions, "pkt_size", "1316", 0);  // seven transport packets per datagram
        }
        result = avio_open2(&_context->pb, _config.url.c_str(), AVIO_FLAG_WRITE, nullptr, &ioOptions);
        av_dict_free(&ioOptions);
        if (result < 0) {
            av_dict_free(&options);
            fail("cannot open", result);
            return false;
        }
    }
    result = avformat_write_header(_context, &options);
    av_dict_free(&options);
    if (result < 0) {
        fail("cannot write the header", result);
        return false;
    }
    _headerWritten = true;
    QARN_INF("Muxer \"%s\": writing %s with %zu video stream(s)%s", _config.url.c_str(), _format.c_str(),
             _slots.size(), _audio != nullptr ? " and audio" : "");
    for (size_t i = 0; i < _slots.size(); ++i) {
        // Taken out first: a failing write closes the output, which empties the slots.
        std::vector<AVPacket*> waiting;
        waiting.swap(_slots[i].waiting);
        for (AVPacket* packet : waiting) {
            if (_context != nullptr) {
                write(packet, static_cast<int>(i), _slots[i].lastDts);
            }
            av_packet_free(&packet);
        }
    }
    return _context != nullptr;
}

bool OutputMuxer::write(AVPacket* packet, int streamIndex, int64_t& lastDts) {
    if (_context == nullptr) {
        return false;
    }
    AVStream* stream = _context->streams[streamIndex];
    packet->stream_index = streamIndex;
    av_packet_rescale_ts(packet, kPipelineTimeBase, stream->time_base);
    if (packet->dts == AV_NOPTS_VALUE) {
        packet->dts = packet->pts;
    }
    // Every stream's time stamps must rise; a packet that runs back is not written.
    if (packet->dts == AV_NOPTS_VALUE || (lastDts != INT64_MIN && packet->dts <= lastDts)) {
        return false;
    }
    if (packet->pts != AV_NOPTS_VALUE && packet->pts < packet->dts) {
        packet->pts = packet->dts;
    }
    lastDts = packet->dts;
    const int size = packet->size;
    const int result = av_interleaved_write_frame(_context, packet);
    if (result < 0) {
        ++_counters.errors;
        if (++_writeErrorsInARow >= kMaxWriteErrorsInARow) {
            fail("cannot write", result);
        }
        return false;
    }
    _writeErrorsInARow = 0;
    _backoffUs = 0;
    _counters.bytes += static_cast<uint64_t>(size);
    return true;
}

bool OutputMuxer::writeVideo(int slotIndex, const QarnMediaPacket& packet) {
    AVPacket* copy = av_packet_alloc();
    if (copy == nullptr || av_new_packet(copy, packet.dataSize()) < 0) {
        av_packet_free(&copy);
        return false;
    }
    std::memcpy(copy->data, packet.dataPointer(), static_cast<size_t>(packet.dataSize()));
    const QarnRational timeBase = packet.timeBase();
    const AVRational from =
        timeBase.num > 0 && timeBase.den > 0 ? AVRational{timeBase.num, timeBase.den} : kPipelineTimeBase;
    copy->pts =
        packet.pts() == INT64_MIN ? AV_NOPTS_VALUE : av_rescale_q(packet.pts(), from, kPipelineTimeBase);
    copy->dts =
        packet.dts() == INT64_MIN ? AV_NOPTS_VALUE : av_rescale_q(packet.dts(), from, kPipelineTimeBase);
    if (packet.isKeyFrame()) {
        copy->flags |= AV_PKT_FLAG_KEY;
    }

    QarnLock lock(_mutex);
    Slot& slot = _slots.at(static_cast<size_t>(slotIndex));
    if (_finished || !retryDue()) {
        av_packet_free(&copy);
        return false;
    }
    if (!_headerWritten) {
        // A stream starts with a key packet; what comes before the header waits for it.
        if ((slot.waiting.empty() && !packet.isKeyFrame()) || slot.waiting.size() >= kMaxWaiting) {
            av_packet_free(&copy);
            return false;
        }
        slot.waiting.push_back(copy);
        if (readyForHeader()) {
            return writeHeader();
        }
        return true;
    }
    keepParameterSets(avCodec(slot.videoCodec), slot.extradata, copy);
    const bool written = write(copy, slotIndex, slot.lastDts);
    av_packet_free(&copy);
    return written;
}

void OutputMuxer::writeAudio(const EngineDemuxer::Packet& packet) {
    QarnLock lock(_mutex);
    if (!_headerWritten || _failed || _finished || _audio == nullptr) {
        return;
    }
    AVPacket* copy = av_packet_alloc();
    if (copy == nullptr || av_new_packet(copy, static_cast<int>(packet.data.size())) < 0) {
        av_packet_free(&copy);
        return;
    }
    std::memcpy(copy->data, packet.data.data(), packet.data.size());
    copy->pts = packet.pts == INT64_MIN ? AV_NOPTS_VALUE : packet.pts;
    copy->dts = packet.dts == INT64_MIN ? AV_NOPTS_VALUE : packet.dts;
    copy->duration = packet.duration;
    copy->flags |= AV_PKT_FLAG_KEY;
    write(copy, static_cast<int>(_slots.size()), _audioLastDts);
    av_packet_free(&copy);
}

bool OutputMuxer::finish() {
    QarnLock lock(_mutex);
    if (_finished) {
        return true;
    }
    _finished = true;
    bool complete = true;
    if (_headerWritten) {
        int result = av_write_trailer(_context);
        // Closing flushes what is still buffered: its failure loses the end of the output as well.
        if (result >= 0 && (_context->oformat->flags & AVFMT_NOFILE) == 0) {
            result = avio_closep(&_context->pb);
        }
        if (result < 0) {
            QARN_WRN("Muxer \"%s\": cannot write the trailer: %s", _config.url.c_str(),
                     avError(result).c_str());
            ++_counters.errors;
            complete = false;
        }
    }
    close();
    return complete;
}
