// One soft NVENC encode session: what a handle from nvEncOpenEncodeSessionEx stands for.
// It keeps NVENC's contract: registered CUDA device-pointer inputs (host memory here) mapped per picture,
// bitstream buffers filled in submission order with pictures in coding order, NV_ENC_ERR_NEED_MORE_INPUT
// while pictures are held, an end-of-stream picture that drains everything. Each picture is encoded
// within nvEncEncodePicture, so a lock never has to wait for the encoder; a lock on a buffer whose picture
// is still held (more input is needed first) fails with NV_ENC_ERR_INVALID_CALL instead of waiting forever.
// All calls on one session are serialised by its mutex.
#ifndef QARN_SOFT_NVENC_SESSION_H
#define QARN_SOFT_NVENC_SESSION_H

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "SoftNvEncBackend.h"
#include "SoftNvEncPresets.h"

namespace softnvenc {

class SoftNvEncSession {
public:
    SoftNvEncSession(void* device, uint32_t apiVersion);
    ~SoftNvEncSession();

    NVENCSTATUS getEncodeCaps(const GUID& codec, NV_ENC_CAPS_PARAM* param, int* value);
    NVENCSTATUS getPresetConfig(const GUID& codec, const GUID& preset, bool withTuning,
                                NV_ENC_TUNING_INFO tuning, NV_ENC_PRESET_CONFIG* config);
    NVENCSTATUS initialize(const NV_ENC_INITIALIZE_PARAMS* params);
    NVENCSTATUS createBitstreamBuffer(NV_ENC_CREATE_BITSTREAM_BUFFER* params);
    NVENCSTATUS destroyBitstreamBuffer(NV_ENC_OUTPUT_PTR buffer);
    NVENCSTATUS registerResource(NV_ENC_REGISTER_RESOURCE* params);
    NVENCSTATUS unregisterResource(NV_ENC_REGISTERED_PTR resource);
    NVENCSTATUS mapInputResource(NV_ENC_MAP_INPUT_RESOURCE* params);
    NVENCSTATUS unmapInputResource(NV_ENC_INPUT_PTR mapped);
    NVENCSTATUS encodePicture(const NV_ENC_PIC_PARAMS* params);
    NVENCSTATUS lockBitstream(NV_ENC_LOCK_BITSTREAM* params);
    NVENCSTATUS unlockBitstream(NV_ENC_OUTPUT_PTR buffer);
    NVENCSTATUS getSequenceParams(NV_ENC_SEQUENCE_PARAM_PAYLOAD* payload);
    NVENCSTATUS setIOCudaStreams(NV_ENC_CUSTREAM_PTR input, NV_ENC_CUSTREAM_PTR output);

    uint32_t apiVersion() const { return _apiVersion; }
    // A client of interface 8.x (major below 10): older presets and structure numbers.
    bool olderInterface() const { return (_apiVersion & 0xff) < 10; }

private:
    // A structure version of the session's interface; any other is refused as the driver refuses it.
    bool structOk(uint32_t version, uint32_t olderExpected, uint32_t expected) const;

    enum class BufferState { Free, Pending, Ready, Locked };
    struct Bitstream {
        BufferState state = BufferState::Free;
        std::vector<uint8_t> data;
        uint64_t timeStamp = 0;
        uint64_t duration = 0;
        uint32_t frameIdx = 0;
        NV_ENC_PIC_TYPE type = NV_ENC_PIC_TYPE_UNKNOWN;
        NV_ENC_PIC_STRUCT pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    };
    struct Registered {
        uint8_t* base = nullptr;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t pitch = 0;
        NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_UNDEFINED;
        void* mapped = nullptr;  // the mapping handle while mapped
    };
    struct Mapped {
        Registered* resource = nullptr;
    };
    struct Picture {
        uint64_t timeStamp = 0;
        uint64_t duration = 0;
        uint32_t frameIdx = 0;
        NV_ENC_PIC_STRUCT pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
        bool withHeaders = false;
    };

    NVENCSTATUS openBackend();
    // Moves every finished packet into the oldest pending buffers.
    NVENCSTATUS collect();
    bool inBandHeaders(const Picture& picture, NV_ENC_PIC_TYPE type) const;
    uint32_t intraRefreshPeriod() const;  // 0 without intra refresh

    std::mutex _mutex;
    const uint32_t _apiVersion;
    bool _initialized = false;
    Codec _codec = Codec::None;
    BackendParams _params;
    std::unique_ptr<SoftNvEncBackend> _backend;  // null after an end of stream until the next picture
    std::map<void*, std::unique_ptr<Bitstream>> _bitstreams;
    std::map<void*, std::unique_ptr<Registered>> _registered;
    std::map<void*, std::unique_ptr<Mapped>> _mapped;
    std::deque<Bitstream*> _pending;     // submitted buffers waiting for their packet, in submission order
    std::map<int64_t, Picture> _inside;  // submitted pictures whose packet has not come out, by order
    int64_t _submitted = 0;
    bool _headersSent = false;
    int64_t _lastIdrOrder = 0;
    bool _echoFrameIdx = false;
};

}  // namespace softnvenc

#endif
