#include "helpers/CompactJson.h"

#include <memory>
#include <sstream>

std::string qarnToCompactString(const Json::Value& value) {
    // Built once per thread: building a writer reads every setting from a JSON object.
    thread_local const std::unique_ptr<Json::StreamWriter> writer([] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["commentStyle"] = "None";
        return builder.newStreamWriter();
    }());
    thread_local std::ostringstream out;
    out.str(std::string());
    out.clear();
    writer->write(value, &out);
    out << '\n';
    return out.str();
}
