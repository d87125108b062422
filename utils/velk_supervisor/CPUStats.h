// Statistics of the host, its GPUs and every running instance. The process
// manager registers each started instance and removes each forgotten one while
// holding its own lock; this class's lock guards only the instance map.
#pragma once

#include <qarn/ProcInfo.h>
#include <sys/types.h>

#include <mutex>
#include <string>
#include <unordered_map>

struct VelkStats {
    pid_t pid = 0;
    ProcStatus status;
};

class CPUStats {
public:
    // Records the instance with this pid and a zero status, replacing an older record.
    void addVelk(const std::string& name, pid_t pid);
    void eraseVelk(const std::string& name);

    // Copy of the record; false when the name is not registered.
    bool velkStats(const std::string& name, VelkStats& out);

private:
    std::mutex _mutex;
    std::unordered_map<std::string, VelkStats> _instances;  // guarded by _mutex
};
