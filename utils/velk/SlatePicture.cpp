/*
 * Builds the slate once. canvas() fills an RGB frame with the colour or with black and, for an
 * image, decodes its first picture with readImage and scales it into the middle. make() converts
 * that frame to YUV 4:2:0, encodes it with H.264 as key pictures only, and records the stream
 * description the engine is given. An image that fails leaves the plain canvas with `error` set,
 * while a failed allocation, conversion or encode makes make() return false.
 */
#include "SlatePicture.h"

#include <algorithm>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "QarnVideoCodec.h"

namespace {

// Key pictures in the stream: two, since H.264 wants consecutive IDR pictures to differ in their id.
constexpr int kPictures = 2;

// Lets unique_ptr release frames with av_frame_free on every return path.
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A frame with its own buffers; null when the frame or its planes cannot be allocated.
FramePtr allocFrame(int width, int height, AVPixelFormat format) {
    FramePtr frame(av_frame_alloc());
    if (!frame) {
        return frame;
    }
    frame->width = width;
    frame->height = height;
    frame->format = format;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        frame.reset();
    }
    return frame;
}

// The first picture of an image file, decoded.
FramePtr readImage(const std::string& path, std::string& error) {
    AVFormatContext* format = nullptr;
    FramePtr picture;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(format, nullptr) < 0) {
        error = "cannot read the slate image \"" + path + "\"";
        avformat_close_input(&format);
        return picture;
    }
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec =
        index >= 0 ? avcodec_find_decoder(format->streams[index]->codecpar->codec_id) : nullptr;
    AVCodecContext* context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* packet = av_packet_alloc();
    if (context != nullptr && packet != nullptr &&
        avcodec_parameters_to_context(context, format->streams[index]->codecpar) >= 0 &&
        avcodec_open2(context, codec, nullptr) >= 0) {
        FramePtr frame(av_frame_alloc());
        // Reads until the image stream gives a decoded picture; packets of other streams are
        // skipped.
        while (frame && av_read_frame(format, packet) >= 0) {
            const bool ours = packet->stream_index == index;
            if (ours && avcodec_send_packet(context, packet) >= 0) {
                // Flushes the decoder right after the packet, so that a one-packet image decodes
                // at once.
                avcodec_send_packet(context, nullptr);
            }
            av_packet_unref(packet);
            if (ours && avcodec_receive_frame(context, frame.get()) >= 0) {
                picture = std::move(frame);
                break;
            }
        }
    }
    // Also covers a missing video stream, decoder or codec context.
    if (!picture) {
        error = "cannot decode the slate image \"" + path + "\"";
    }
    av_packet_free(&packet);
    avcodec_free_context(&context);
    avformat_close_input(&format);
    return picture;
}

// The slate in RGB: the colour, or the image scaled into the middle keeping its proportions.
FramePtr canvas(const VelkSlateConfig& slate, int width, int height, std::string& error) {
    FramePtr rgb = allocFrame(width, height, AV_PIX_FMT_RGB24);
    if (!rgb) {
        return rgb;
    }
    // Fills every pixel: the configured colour, or black for an image slate and for any other
    // kind.
    for (int y = 0; y < height; ++y) {
        uint8_t* row = rgb->data[0] + static_cast<ptrdiff_t>(y) * rgb->linesize[0];
        for (int x = 0; x < width; ++x) {
            row[3 * x] = slate.kind == VelkSlateConfig::Color ? slate.red : 0;
            row[3 * x + 1] = slate.kind == VelkSlateConfig::Color ? slate.green : 0;
            row[3 * x + 2] = slate.kind == VelkSlateConfig::Color ? slate.blue : 0;
        }
    }
    if (slate.kind != VelkSlateConfig::Image) {
        return rgb;
    }
    FramePtr image = readImage(slate.image, error);
    if (!image || image->width <= 0 || image->height <= 0) {
        return rgb;
    }
    // Fitted: the larger of the two scales that keeps the whole image inside, even sizes.
    int fitWidth = width;
    // Example: a 1000x500 image on a 1280x720 canvas is first tried at full width, 1280x640; that
    // fits, so it is centred with 40 black rows above and below.
    int fitHeight = static_cast<int>(static_cast<int64_t>(image->height) * width / image->width);
    if (fitHeight > height) {
        fitHeight = height;
        // Too tall at full width: fitted to the height instead, so a 500x1000 image on 1280x720
        // becomes 360x720.
        fitWidth = static_cast<int>(static_cast<int64_t>(image->width) * height / image->height);
    }
    fitWidth = std::max(2, fitWidth & ~1);
    fitHeight = std::max(2, fitHeight & ~1);
    SwsContext* scaler =
        sws_getContext(image->width, image->height, static_cast<AVPixelFormat>(image->format), fitWidth,
                       fitHeight, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (scaler == nullptr) {
        error = "cannot scale the slate image \"" + slate.image + "\"";
        return rgb;
    }
    const int left = (width - fitWidth) / 2;
    const int top = (height - fitHeight) / 2;
    // Scales straight into the canvas at the centred offset, 3 bytes per RGB pixel, so no copy is
    // needed.
    uint8_t* target[4] = {rgb->data[0] + static_cast<ptrdiff_t>(top) * rgb->linesize[0] + 3 * left, nullptr,
                          nullptr, nullptr};
    int targetPitch[4] = {rgb->linesize[0], 0, 0, 0};
    sws_scale(scaler, image->data, image->linesize, 0, image->height, target, targetPitch);
    sws_freeContext(scaler);
    return rgb;
}

}  // namespace

bool SlatePicture::make(const VelkSlateConfig& slate, int width, int height, const QarnRational& frameRate,
                        std::string& error) {
    // Even sizes of at least 16, as 4:2:0 halves both dimensions; a request of 721x9 becomes
    // 720x16.
    width = std::max(16, width & ~1);
    height = std::max(16, height & ~1);
    FramePtr rgb = canvas(slate, width, height, error);
    FramePtr yuv = allocFrame(width, height, AV_PIX_FMT_YUV420P);
    // A null canvas can only come from allocation, since image failures still return the coloured
    // frame.
    if (!rgb || !yuv) {
        error = "out of memory";
        return false;
    }
    SwsContext* converter = sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_YUV420P,
                                           SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (converter == nullptr) {
        error = "cannot convert the slate";
        return false;
    }
    sws_scale(converter, rgb->data, rgb->linesize, 0, height, yuv->data, yuv->linesize);
    sws_freeContext(converter);

    // Prefers libx264 by name, to which the private options below apply; otherwise any H.264
    // encoder.
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    }
    AVCodecContext* context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* packet = av_packet_alloc();
    bool made = false;
    if (context != nullptr && packet != nullptr) {
        context->width = width;
        context->height = height;
        context->pix_fmt = AV_PIX_FMT_YUV420P;
        context->time_base = AVRational{1, 25};
        // Every picture is a key picture and none is a B picture, so each packet decodes on its
        // own.
        context->gop_size = 1;
        context->max_b_frames = 0;
        av_opt_set(context->priv_data, "preset", "veryfast", 0);
        av_opt_set(context->priv_data, "tune", "stillimage", 0);
        av_opt_set_int(context->priv_data, "crf", 18, 0);
        if (avcodec_open2(context, codec, nullptr) >= 0) {
            _pictures.clear();
            // Sends kPictures frames and then a null frame to flush, collecting every packet; the
            // result counts only when exactly kPictures packets came out.
            for (int i = 0; i <= kPictures; ++i) {
                if (i < kPictures) {
                    yuv->pts = i;
                    yuv->pict_type = AV_PICTURE_TYPE_I;
                }
                if (avcodec_send_frame(context, i < kPictures ? yuv.get() : nullptr) < 0) {
                    break;
                }
                while (avcodec_receive_packet(context, packet) >= 0) {
                    _pictures.emplace_back(packet->data, packet->data + packet->size);
                    av_packet_unref(packet);
                }
            }
            made = static_cast<int>(_pictures.size()) == kPictures;
        }
    }
    av_packet_free(&packet);
    avcodec_free_context(&context);
    if (!made) {
        error = "cannot encode the slate";
        return false;
    }
    // A fresh description, then H.264 at the encoded size, progressive 4:2:0, with the caller's
    // frame rate.
    _input = VelkProcessorInput();
    _input.stream.mediaType = 0;
    _input.stream.timeBase = QarnRational(1, 90000);
    _input.stream.video.videoCodec = QarnVideoCodec_H264;
    _input.stream.video.width = width;
    _input.stream.video.height = height;
    _input.stream.video.progressive = 1;
    _input.stream.video.pixelFormat = AV_PIX_FMT_YUV420P;
    _input.stream.video.frameRate = frameRate;
    return true;
}
