#include "helpers/CompactJson.h"

#include <qarn/QarnPerThread.h>

#include <memory>
#include <sstream>

namespace {

// Building a writer reads every setting from a JSON object: done once per thread.
struct CompactWriter {
    std::unique_ptr<Json::StreamWriter> writer{[] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["commentStyle"] = "None";
        return builder.newStreamWriter();
    }()};
    std::ostringstream out;
};

}  // namespace

std::string qarnToCompactString(const Json::Value& value) {
    return QarnPerThread<CompactWriter>::with([&](CompactWriter& w) {
        w.out.str(std::string());
        w.out.clear();
        w.writer->write(value, &w.out);
        w.out << '\n';
        return w.out.str();
    });
}
