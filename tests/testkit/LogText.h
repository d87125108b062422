// Log text as the tests compare it: the logger's local time in front of each line varies from run to run.
#pragma once

#include <string>

namespace testkit {

// `text` without the "YYYY-MM-DD hh:mm:ss.mmm " that starts each of its lines.
std::string withoutLogTimes(const std::string& text);

}  // namespace testkit
