// Runs a program (searched on PATH) and collects its exit status and output.
#pragma once

#include <string>
#include <vector>

struct CommandResult {
    int status = -1;  // the wait status
    std::string out;
    std::string err;
};

CommandResult runCommand(const std::vector<std::string>& argv);
