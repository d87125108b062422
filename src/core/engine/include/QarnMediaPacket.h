// One compressed packet, owned by the transcoder's media layer. The plug-ins create packets with
// the constructor, which they import from the host program; everything else is inline so that host
// and plug-in share one virtual table layout and the plug-in needs no other host symbol.
// The virtual slot order is part of the host/plug-in interface: append, never reorder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "QarnRational.h"

class QarnMediaPacket {
public:
    static constexpr int64_t kNoTimestamp = INT64_MIN;

    // Copies `size` bytes from `data`. Defined by the host program.
    QarnMediaPacket(const uint8_t* data, size_t size);
    virtual ~QarnMediaPacket() {}

    // Host hook called on every packet an engine creates, before anything else.
    virtual void prepare() {}
    virtual int64_t pts() const { return _pts; }
    virtual void setPts(int64_t pts, int /*reserved*/) { _pts = pts; }
    virtual int64_t dts() const { return _dts; }
    virtual void setDts(int64_t dts, int /*reserved*/) { _dts = dts; }
    virtual const uint8_t* dataPointer() const { return _data.data(); }
    virtual int dataSize() const { return static_cast<int>(_data.size()); }
    virtual const QarnRational& timeBase() const { return _timeBase; }
    virtual void setTimeBase(const QarnRational& timeBase) { _timeBase = timeBase; }
    virtual bool isKeyFrame() const { return _keyFrame; }
    virtual void setKeyFrame(bool keyFrame) { _keyFrame = keyFrame; }

protected:
    std::vector<uint8_t> _data;
    int64_t _pts = kNoTimestamp;
    int64_t _dts = kNoTimestamp;
    QarnRational _timeBase;
    bool _keyFrame = false;
};
