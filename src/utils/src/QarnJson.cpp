#include <qarn/QarnJson.h>
#include <qarn/md5.h>

#include <memory>
#include <sstream>

std::string qarnToString(const Json::Value& value) {
    // The writer that operator<< would build from the default settings, built
    // once per thread: building it reads every setting from a JSON object.
    thread_local const std::unique_ptr<Json::StreamWriter> writer(
        Json::StreamWriterBuilder().newStreamWriter());
    std::ostringstream out;
    writer->write(value, &out);
    return out.str();
}

Json::Value qarnToJson(const std::string& text) {
    std::istringstream in(text);
    Json::Value value;
    in >> value;
    return value;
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
