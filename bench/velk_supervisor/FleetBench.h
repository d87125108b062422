// Benchmarks of the velk_supervisor program with a fleet of stand-in
// instances on a private bus:
//   stat            - "/stat.json" latency with 10, 50 and 200 instances
//   restart-polled  - restart latency of crashed instances among 200 others,
//                     with "/stat.json" polled continuously against not
//                     polled, alternating blocks in one run
//   stat-stopped    - 10 parallel "/stat.json" with one of 10 instances
//                     stopped, and "/metrics" meanwhile
#pragma once

#include <string>

void benchStat(const std::string& dir);
void benchRestartPolled(const std::string& dir);
void benchStatStopped(const std::string& dir);
