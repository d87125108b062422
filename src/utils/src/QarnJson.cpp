#include <qarn/QarnJson.h>
#include <qarn/QarnPerThread.h>
#include <qarn/md5.h>

#include <memory>
#include <sstream>

namespace {

// The writer that operator<< would build from the default settings, and a text stream: building the
// writer reads every setting from a JSON object, and a stream sets up its locale.
struct DefaultWriter {
    std::unique_ptr<Json::StreamWriter> writer{Json::StreamWriterBuilder().newStreamWriter()};
    std::ostringstream out;
};

// The reader of a default-configured CharReaderBuilder, which operator>> builds for every call. It
// starts every parse afresh, also after one that threw.
struct DefaultReader {
    std::unique_ptr<Json::CharReader> reader{Json::CharReaderBuilder().newCharReader()};
};

}  // namespace

std::string qarnToString(const Json::Value& value) {
    return QarnPerThread<DefaultWriter>::with([&](DefaultWriter& w) {
        w.out.str(std::string());
        w.out.clear();
        w.writer->write(value, &w.out);
        return w.out.str();
    });
}

Json::Value qarnToJson(const std::string& text) {
    // What operator>> does: the reader over the whole text, its errors thrown as Json::RuntimeError.
    return QarnPerThread<DefaultReader>::with([&](DefaultReader& r) {
        Json::Value value;
        std::string errors;
        if (!r.reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
            Json::throwRuntimeError(errors);
        }
        return value;
    });
}

std::string qarnGetMd5String(const Json::Value& value) {
    return calcMd5String(qarnToString(value));
}

std::string calcMd5String(const std::string& data) {
    static const char kHex[] = "0123456789abcdef";
    md5_state_t state;
    md5_byte_t digest[16];
    md5_init(&state);
    md5_append(&state, reinterpret_cast<const md5_byte_t*>(data.data()), data.size());
    md5_finish(&state, digest);
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return text;
}
