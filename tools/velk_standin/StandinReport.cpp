/*
 * Appends one JSON object per event to a report file chosen by environment variable. Without the
 * variable the descriptor stays -1 and write does nothing.
 */
#include "StandinReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

StandinReport::StandinReport(const std::string& instanceName) {
    const char* dir = getenv("VELK_STANDIN_REPORT_DIR");
    if (!dir || !*dir)
        return;
    // An empty instance name writes to "_.jsonl".
    const std::string path = std::string(dir) + "/" + (instanceName.empty() ? "_" : instanceName) + ".jsonl";
    _fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

StandinReport::~StandinReport() {
    if (_fd >= 0)
        close(_fd);
}

void StandinReport::write(const std::string& event, Json::Value line) {
    if (_fd < 0)
        return;
    line["event"] = event;
    line["pid"] = static_cast<Json::Int>(getpid());
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    const std::string text = Json::writeString(builder, line) + "\n";
    // Each line goes out in a single write, so a short or failed write is not retried.
    ssize_t ignored = ::write(_fd, text.data(), text.size());
    (void)ignored;
}
