// The transcoder's command line built from an instance object and the options.
#include "process/StartupList.h"

#include <gtest/gtest.h>
#include <qarn/QarnJson.h>

#include "SupervisorTestKit.h"
#include "video/VideoRouter.h"

namespace {

// The argument list is the first member of the pair that createProcessStartupList returns.
typedef std::vector<std::string> Args;

// Builds with a fresh router that has no devices and keeps only the arguments.
Args build(const std::string& instance, const SupervisorOptions& options = SupervisorOptions()) {
    VideoRouter router;
    return createProcessStartupList(qarnToJson(instance), options, router).first;
}

TEST(StartupListTest, MinimalInstance) {
    StartupListType list;
    VideoRouter router;
    list = createProcessStartupList(qarnToJson("{\"velk_name_id\": \"tv1\", \"velk_config\": {}}"),
                                    SupervisorOptions(), router);
    // Without a GPU argument, the list ends with an empty string, and the pair's second member
    // stays empty.
    EXPECT_EQ(list.first, (Args{"velk", "--supervisor-config-name=tv1", "--supervisor-dbus",
                                "--dbus-address=session", ""}));
    EXPECT_TRUE(list.second.empty());
}

// The argument order is fixed whatever the key order: name, syslog, log token, bus flag, log file,
// error file, bus address, CUDA, NVCSDK, PCI bus id; with a GPU argument last, there is no
// trailing empty string.
TEST(StartupListTest, EveryElementInOrder) {
    SupervisorOptions options;
    options.dbusAddress = "unix:path=/run/bus";
    // Keys deliberately listed in another order than the elements.
    EXPECT_EQ(build("{\"velk_nvidia_pci_bus_id\": \"0000:02:00.0\", \"velk_nvcsdk_version\": \"12.1\","
                    " \"velk_cuda_version\": \"12.0\", \"velk_error_file_path\": \"/e\", "
                    "\"velk_log_file_path\": \"/l\","
                    " \"velk_log_file_enable\": true, \"velk_log_token\": \"tok\", \"velk_syslog\": true,"
                    " \"velk_name_id\": \"n\"}",
                    options),
              (Args{"velk", "--supervisor-config-name=n", "--syslog", "--log-token=tok", "--supervisor-dbus",
                    "--log-file=/l", "--error-file=/e", "--dbus-address=unix:path=/run/bus",
                    "--cuda-version=12.0", "--nvcsdk-version=12.1", "--nvidia-pci-bus-id=0000:02:00.0"}));
}

// The supervisor's log file, error file and syslog apply unless the instance overrides them:
// log_file_enable true gives the bare --log-file, syslog false drops --syslog, and an instance
// error path wins over the supervisor's.
TEST(StartupListTest, LogErrorAndSyslogRules) {
    SupervisorOptions options;
    options.logFile = "/sv/log";
    options.errorFile = "/sv/err";
    options.syslog = true;
    struct Case {
        const char* instance;
        Args expected;
    } cases[] = {
        {"{\"velk_name_id\": \"a\", \"velk_log_file_enable\": false}",
         {"velk", "--supervisor-config-name=a", "--syslog", "--supervisor-dbus", "--log-file=/sv/log",
          "--error-file=/sv/err", "--dbus-address=session", ""}},
        {"{\"velk_name_id\": \"a\", \"velk_log_file_enable\": true, \"velk_syslog\": false,"
         " \"velk_error_file_path\": \"/own/err\"}",
         {"velk", "--supervisor-config-name=a", "--supervisor-dbus", "--log-file", "--error-file=/own/err",
          "--dbus-address=session", ""}},
        {"{\"velk_name_id\": 7}",
         {"velk", "--supervisor-config-name=7", "--syslog", "--supervisor-dbus", "--log-file=/sv/log",
          "--error-file=/sv/err", "--dbus-address=session", ""}},
    };
    // The case with a numeric name shows that 7 is written as "7" rather than rejected.
    for (const auto& c : cases) {
        EXPECT_EQ(build(c.instance, options), c.expected) << c.instance;
    }
    // With no name and default options, the name argument is empty after "=".
    EXPECT_EQ(build("{}"),
              (Args{"velk", "--supervisor-config-name=", "--supervisor-dbus", "--dbus-address=session", ""}));
}

// The PCI bus id is chosen first from the instance key, then from the option, and only then from
// the router.
TEST(StartupListTest, GpuArgument) {
    SupervisorOptions options;
    options.nvidiaPciBusId = "0000:05:00.0";
    options.nvidiaBalancing = true;
    VideoRouter router;
    router.addDevice("00000000:01:00.0");
    auto list = createProcessStartupList(qarnToJson("{\"velk_name_id\": \"a\"}"), options, router);
    EXPECT_EQ(list.first.back(), "--nvidia-pci-bus-id=0000:05:00.0");
    EXPECT_TRUE(router.assignments().empty());  // the option wins, the router is not asked

    list = createProcessStartupList(
        qarnToJson("{\"velk_name_id\": \"a\", \"velk_nvidia_pci_bus_id\": \"0000:09:00.0\"}"), options,
        router);
    EXPECT_EQ(list.first.back(), "--nvidia-pci-bus-id=0000:09:00.0");

    // Clearing the option with balancing on makes the router choose, here its only device.
    options.nvidiaPciBusId.clear();
    const char* balanced = "{\"velk_name_id\": \"a\", \"velk_config\": {}}";
    auto first = createProcessStartupList(qarnToJson(balanced), options, router);
    EXPECT_EQ(first.first.back(), "--nvidia-pci-bus-id=00000000:01:00.0");
    // The build records an assignment for "a" in the router.
    EXPECT_EQ(router.assignments().count("a"), 1u);
    // A second build re-attaches the same device: the lists are equal.
    EXPECT_EQ(createProcessStartupList(qarnToJson(balanced), options, router), first);
}

// Balancing with no devices throws, and the failure leaves no assignment behind.
TEST(StartupListTest, BalancingWithoutGpusFails) {
    SupervisorOptions options;
    options.nvidiaBalancing = true;
    VideoRouter router;
    try {
        createProcessStartupList(qarnToJson("{\"velk_name_id\": \"a\", \"velk_config\": {}}"), options,
                                 router);
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "There are not any nvidia cards to attach config name in Video Router");
    }
    EXPECT_TRUE(router.assignments().empty());
}

// Keys of the wrong JSON type raise Json::Exception instead of falling back to a default.
TEST(StartupListTest, WrongKeyTypesRaiseTheJsonError) {
    for (const char* instance :
         {"{\"velk_name_id\": {}}", "{\"velk_syslog\": \"yes\"}", "{\"velk_log_token\": []}"}) {
        EXPECT_THROW(build(instance), Json::Exception) << instance;
    }
}

}  // namespace
