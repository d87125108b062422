// The host side of the media packet: the plug-ins import this constructor from the host program.
#include "QarnMediaPacket.h"

QarnMediaPacket::QarnMediaPacket(const uint8_t* data, size_t size) {
    if (data != nullptr && size > 0) {
        _data.assign(data, data + size);
    }
}
