// What the stand-in was given and what happened to it, one compact JSON object
// per line in "<VELK_STANDIN_REPORT_DIR>/<instance name>.jsonl" (appended, so a
// restarted instance adds to the same file). Without the variable nothing is
// written. Lines are written whole with one write, also from signal-free
// threads; the file is opened close-on-exec.
#pragma once

#include <json/json.h>

#include <string>

class StandinReport {
public:
    explicit StandinReport(const std::string& instanceName);
    ~StandinReport();

    // Adds "event" and "pid" to `line` and appends it.
    void write(const std::string& event, Json::Value line = Json::Value(Json::objectValue));

private:
    int _fd = -1;
};
