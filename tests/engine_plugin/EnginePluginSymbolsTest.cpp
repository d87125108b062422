// Both builds of the plug-in export qarnCreateNvidiaEngine alone and take exactly the logger and the
// packet constructor from the host; everything else comes from the libraries they link.
#include <gtest/gtest.h>

#include <set>

#include "EnginePluginSupport.h"

namespace engine_plugin_test {
namespace {

// Symbol names from `nm -D` output: the last field of each line of the wanted kinds.
std::set<std::string> symbols(const std::string& nmOutput, const std::string& kinds) {
    std::set<std::string> names;
    for (const std::string& line : split(nmOutput, '\n')) {
        const std::vector<std::string> fields = split(line, ' ');
        std::vector<std::string> words;
        for (const std::string& field : fields) {
            if (!field.empty()) {
                words.push_back(field);
            }
        }
        if (words.size() >= 2 && kinds.find(words[words.size() - 2]) != std::string::npos) {
            names.insert(words.back());
        }
    }
    return names;
}

std::string nm(const std::string& dir, const std::string& option, const std::string& library) {
    const RunResult result = run(dir, {NM_PATH, "-D", option, library});
    EXPECT_EQ(0, result.status) << result.err;
    return result.out;
}

// `hostImports`: what the plug-in takes from the host beyond the logger and the packet constructor.
void checkPlugin(const std::string& plugin, const std::set<std::string>& hostImports = {}) {
    SCOPED_TRACE(plugin);
    TempDir dir;
    EXPECT_EQ(std::set<std::string>{"qarnCreateNvidiaEngine"},
              symbols(nm(dir.path(), "--defined-only", plugin), "TDBRVWiu"));

    std::set<std::string> platform;
    for (const char* library :
         {"libcuda.so.1", "libnvcuvid.so.1", "libnvidia-encode.so.1", "libqarnsoftcudart.so"}) {
        const std::set<std::string> defined =
            symbols(nm(dir.path(), "--defined-only", std::string(SOFTNV_DIR) + "/" + library), "TDBRVWiu");
        platform.insert(defined.begin(), defined.end());
    }
    std::set<std::string> fromHost;
    for (const std::string& name : symbols(nm(dir.path(), "--undefined-only", plugin), "U")) {
        // Versioned names come from the C and C++ runtimes.
        if (name.find('@') == std::string::npos && platform.count(name) == 0) {
            fromHost.insert(name);
        }
    }
    std::set<std::string> expected = {"_ZN15QarnMediaPacketC1EPKhm", "qarnErrorFileDescriptor",
                                      "qarnLoggerFileDescriptor", "qarnLoggerPuts"};
    expected.insert(hostImports.begin(), hostImports.end());
    EXPECT_EQ(expected, fromHost);

    // The logger comes from the host, never from a linked libqarnutils.
    const RunResult dynamic = run(dir.path(), {READELF_PATH, "-d", plugin});
    EXPECT_EQ(0, dynamic.status) << dynamic.err;
    EXPECT_NE(std::string::npos, dynamic.out.find("[libcuda.so.1]"));
    EXPECT_EQ(std::string::npos, dynamic.out.find("qarnutils"));
    // The SDK 8.2 build opens NVENC at run time instead of linking it.
    EXPECT_EQ(hostImports.empty(), dynamic.out.find("[libnvidia-encode.so.1]") != std::string::npos);
}

TEST(EnginePluginSymbolsTest, SoftBuildExportsTheEntryPointAloneAndImportsOnlyTheHostSymbols) {
    checkPlugin(ENGINE_PLUGIN_SOFT_PATH);
}

TEST(EnginePluginSymbolsTest, GpuBuildExportsTheEntryPointAloneAndImportsOnlyTheHostSymbols) {
    if (std::string(ENGINE_PLUGIN_GPU_PATH).empty()) {
        GTEST_SKIP() << "no CUDA toolkit: the GPU build is not made";
    }
    checkPlugin(ENGINE_PLUGIN_GPU_PATH);
}

// The SDK 8.2 build also takes QarnRational::rescale from the host, and opens NVENC itself.
const std::set<std::string> kRescale = {"_ZN12QarnRational7rescaleElRKS_S1_"};

TEST(EnginePluginSymbolsTest, Sdk82SoftBuildExportsTheEntryPointAloneAndImportsOnlyTheHostSymbols) {
    checkPlugin(ENGINE_PLUGIN_8_2_SOFT_PATH, kRescale);
}

TEST(EnginePluginSymbolsTest, Sdk82GpuBuildExportsTheEntryPointAloneAndImportsOnlyTheHostSymbols) {
    if (std::string(ENGINE_PLUGIN_8_2_GPU_PATH).empty()) {
        GTEST_SKIP() << "no CUDA toolkit: the GPU build is not made";
    }
    checkPlugin(ENGINE_PLUGIN_8_2_GPU_PATH, kRescale);
}

}  // namespace
}  // namespace engine_plugin_test
