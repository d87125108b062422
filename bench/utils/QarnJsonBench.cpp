// qarnToJson and qarnToString on an instance statistics document (what every "/stat.json" answer
// parses and writes), against jsoncpp's operator>> and operator<<, which build a new reader or writer
// for every call. Compare the times of each pair as a ratio.
#include <benchmark/benchmark.h>
#include <qarn/QarnJson.h>

#include <sstream>
#include <string>

namespace {

std::string statisticsText() {
    Json::Value stats(Json::objectValue);
    stats["uptime"] = 123456;
    stats["version"] = "1.2.3";
    for (int i = 0; i < 4; ++i) {
        Json::Value output(Json::objectValue);
        output["name"] = "out" + std::to_string(i);
        output["bitrate"] = 4000000 + i;
        output["fps"] = 25.0 + i / 10.0;
        output["frames"] = Json::UInt64(9000000000ull + i);
        output["dropped"] = i;
        output["codec"] = "h264";
        output["url"] = "udp://239.0.0." + std::to_string(i) + ":1234";
        stats["outputs"].append(output);
    }
    stats["input"]["url"] = "udp://239.1.1.1:5000";
    stats["input"]["errors"] = 0;
    stats["input"]["bitrate"] = 12000000;
    return qarnToString(stats);
}

void BM_QarnToJson(benchmark::State& state) {
    const std::string text = statisticsText();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qarnToJson(text));
    }
}
BENCHMARK(BM_QarnToJson);

void BM_StreamOperatorRead(benchmark::State& state) {
    const std::string text = statisticsText();
    for (auto _ : state) {
        std::istringstream in(text);
        Json::Value value;
        in >> value;
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_StreamOperatorRead);

void BM_QarnToString(benchmark::State& state) {
    const Json::Value value = qarnToJson(statisticsText());
    for (auto _ : state) {
        benchmark::DoNotOptimize(qarnToString(value));
    }
}
BENCHMARK(BM_QarnToString);

void BM_StreamOperatorWrite(benchmark::State& state) {
    const Json::Value value = qarnToJson(statisticsText());
    for (auto _ : state) {
        std::ostringstream out;
        out << value;
        benchmark::DoNotOptimize(out.str());
    }
}
BENCHMARK(BM_StreamOperatorWrite);

}  // namespace
