// The harness's sink: every output's packets go to <dir>/<name>.<ext>, one line per packet to
// <dir>/<name>.csv ("pts,dts,key,size"). Bytes are written straight to the files, so whatever an
// engine delivered before ending the process is on disk.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "EngineOutputSink.h"

class EngineHostSink : public EngineOutputSink {
public:
    explicit EngineHostSink(std::string outputDir);
    ~EngineHostSink() override;
    EngineHostSink(const EngineHostSink&) = delete;
    EngineHostSink& operator=(const EngineHostSink&) = delete;

    // Creates (truncates) the two files of an output. Outputs that share a name share the files.
    bool openOutput(const VelkProcessorOutput& output, std::string& error);

    uint64_t packetCount(const std::string& outputName) const;
    // healthy(): false once a write failed or a packet arrived for an output that was never opened.

private:
    class Files {
    public:
        int data = -1;
        int csv = -1;
        uint64_t packets = 0;
    };

    std::string _outputDir;
    void write(Files& files, const QarnMediaPacket& packet, const VelkProcessorOutput& output);

    std::map<std::string, Files> _files;
};
