// The transcoder's command line as the supervisor builds it:
//   velk --supervisor-config-name=NAME [--syslog] [--log-token=T] --supervisor-dbus
//        [--log-file | --log-file=PATH] [--error-file=PATH] --dbus-address=session|system|ADDRESS
//        [--cuda-version=V] [--nvcsdk-version=V] --nvidia-pci-bus-id=[ID]
#pragma once

#include <string>

class VelkCommandLine {
public:
    std::string name;
    std::string dbusAddress = "session";
    bool syslog = false;
    std::string logToken;
    bool logFile = false;
    std::string logFilePath;  // empty with a bare --log-file: the default path
    std::string errorFilePath;
    std::string cudaVersion;
    std::string nvcsdkVersion;
    std::string pciBusId;
    bool help = false;

    // The engine plug-in's file: SDK 8.2's build for "--nvcsdk-version=8.2", else SDK 12.1's, in the
    // folder named by VELK_ENGINE_DIR or else the installed one.
    std::string enginePluginPath() const;
    bool engineEncodesAv1() const { return nvcsdkVersion != "8.2"; }
    // Where a bare --log-file writes.
    std::string defaultLogFilePath() const;
};

// False with `error` set on an argument it does not know.
bool parseVelkCommandLine(int argc, char** argv, VelkCommandLine& commandLine, std::string& error);

const char* velkUsage();
