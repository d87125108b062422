#include <qarn/QarnJson.h>
#include <qarn/md5.h>

#include <memory>
#include <sstream>

std::string qarnToString(const Json::Value& value) {
    // The writer that operator<< would build from the default settings, and a text stream, built
    // once per thread: building the writer reads every setting from a JSON object, and a stream
    // sets up its locale.
    thread_local const std::unique_ptr<Json::StreamWriter> writer(
        Json::StreamWriterBuilder().newStreamWriter());
    thread_local std::ostringstream out;
    out.str(std::string());
    out.clear();
    writer->write(value, &out);
    return out.str();
}

Json::Value qarnToJson(const std::string& text) {
    // What operator>> does (a default-configured CharReaderBuilder's reader over the whole text, its
    // errors thrown as Json::RuntimeError), with the reader built once per thread. The reader starts
    // every parse afresh, also after one that threw.
    thread_local const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        Json::throwRuntimeError(errors);
    }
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
