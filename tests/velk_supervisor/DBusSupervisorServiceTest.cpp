// The supervisor's D-Bus service as a real client sees it (dbus-send on a
// private bus): configuration lookups, load reports, errors that fail one call
// only, and the introspection data.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "CommandRunner.h"
#include "ServedSupervisor.h"
#include "video/VideoRouter.h"

namespace {
// tv3 has no "velk_config" and the last element's name is the number 7, so this array exercises
// both the missing-config reply and how a name that is not text is matched.
const char kArrayConfig[] = R"([
  {"velk_name_id": "tv1", "velk_config": {"a": 1}},
  {"velk_name_id": "tv2", "velk_config": {"b": [1, 2], "c": "x"}},
  {"velk_name_id": "tv3"},
  {"velk_name_id": 7, "velk_config": {"n": 7}}
])";

// Runs dbus-send on the supervisor's private bus against its object path, with the typed arguments
// (such as "string:tv1") after the method. The result keeps exit status, standard output and
// standard error apart, so a test can tell a failed call from an empty reply.
CommandResult call(const ServedSupervisor& supervisor, const std::string& method,
                   const std::vector<std::string>& args) {
    // --print-reply=literal prints reply values without type annotations, which lets config()
    // compare the raw JSON text.
    std::vector<std::string> argv = {"dbus-send",
                                     "--bus=" + supervisor.address(),
                                     "--print-reply=literal",
                                     "--dest=com.qarn.velk.Supervisor",
                                     "/com/qarn/velk/Supervisor",
                                     method};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv);
}

// The reply text of getJsonVelkConfig; dbus-send prints a string reply as three
// blanks and the raw text.
std::string config(const ServedSupervisor& supervisor, const std::string& name) {
    // A D-Bus error fails the test here but the text is still returned, so an unknown name must
    // come back as an empty string reply and not as an error.
    CommandResult r = call(supervisor, "com.qarn.velk.Supervisor.getJsonVelkConfig", {"string:" + name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 3), "   ");
    // The size check keeps substr in range; output shorter than the prefix is returned unchanged.
    return r.out.size() >= 3 ? r.out.substr(3) : r.out;
}

// Returns each GPU's bus id and final score in the router's ordered index. The router mutex is
// held because the D-Bus calls change the same router.
std::vector<std::pair<std::string, uint64_t>> sums(ServedSupervisor& supervisor) {
    std::lock_guard<std::mutex> lock(supervisor.router().mutex());
    std::vector<std::pair<std::string, uint64_t>> order;
    // The expectations below show the lower sum first: 02:00.0 with 0 comes before 01:00.0 with
    // 100.
    for (const NvidiaVideoEntry& e : supervisor.router().devices().get<NvidiaVideoOrderedTag>())
        order.emplace_back(e.pciBusId, e.finalScore);
    return order;
}
}  // namespace

TEST(DBusSupervisorService, GetJsonVelkConfigOnAnArray) {
    ServedSupervisor supervisor{std::string(kArrayConfig)};
    struct Case {
        const char* name;
        // The exact text after the three-blank prefix: tab-indented JSON, the literal null when
        // "velk_config" is absent, and an empty string when no element has that name.
        const char* reply;
    } cases[] = {
        {"", "{\n\t\"a\" : 1\n}"},  // empty name: the first instance
        {"tv1", "{\n\t\"a\" : 1\n}"},
        {"tv2", "{\n\t\"b\" : \n\t[\n\t\t1,\n\t\t2\n\t],\n\t\"c\" : \"x\"\n}"},
        {"tv3", "null"},             // no "velk_config"
        {"7", "{\n\t\"n\" : 7\n}"},  // a numeric name compares as text
        {"unknown", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(config(supervisor, c.name), c.reply) << "name \"" << c.name << "\"";
}

TEST(DBusSupervisorService, GetJsonVelkConfigOnOtherRoots) {
    {
        // A single object root is returned whole, leading comment kept, whatever name is asked
        // for.
        ServedSupervisor supervisor{std::string("// single instance\n{\"x\": 1, \"y\": {\"z\": true}}")};
        const std::string whole =
            "// single instance\n{\n\t\"x\" : 1,\n\t\"y\" : \n\t{\n\t\t\"z\" : true\n\t}\n}";
        EXPECT_EQ(config(supervisor, ""), whole);
        EXPECT_EQ(config(supervisor, "anything"), whole);
    }
    {
        // A scalar root and an empty array both have no element to return, so even the empty name
        // gets an empty reply.
        ServedSupervisor supervisor{std::string("42")};
        EXPECT_EQ(config(supervisor, ""), "");
    }
    {
        ServedSupervisor supervisor{std::string("[]")};
        EXPECT_EQ(config(supervisor, ""), "");
    }
    {
        ServedSupervisor supervisor{std::nullopt};  // no file: empty store
        EXPECT_EQ(config(supervisor, "tv1"), "");
    }
}

TEST(DBusSupervisorService, ElementsWithoutAReadableNameAreSkipped) {
    ServedSupervisor supervisor{
        std::string(R"([{"velk_name_id": {"not": "text"}, "velk_config": {}}, 5, [1], {"velk_name_id": [2]},)"
                    R"( {"velk_name_id": "tv1", "velk_config": {"a": 1}}])")};
    // Matching by name passes over the object name, the number 5, the array [1] and the array name
    // [2], and finds tv1 as the fifth element.
    EXPECT_EQ(config(supervisor, "tv1"), "{\n\t\"a\" : 1\n}");
    EXPECT_EQ(config(supervisor, "tv2"), "");
    // The empty name does not look at names.
    EXPECT_EQ(config(supervisor, ""), "{}");
}

TEST(DBusSupervisorService, AnErrorFailsOnlyThatCall) {
    ServedSupervisor supervisor{std::string(R"([{"velk_name_id": "tv1", "velk_config": {}}])")};
    // Load report without any GPU: the router's refusal, as that call's error.
    CommandResult r =
        call(supervisor, "com.qarn.velk.Supervisor.setDeviceLoad", {"string:tv1", "uint64:5", "int32:1"});
    // dbus-send exits non-zero on an error reply and prints the error name and message on standard
    // error.
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(
        r.err,
        "Error org.freedesktop.DBus.Error.Failed: There are not any nvidia cards to attach config name in "
        "Video Router\n");
    // After the failed call the service still answers, here with the only element's empty config.
    EXPECT_EQ(config(supervisor, ""), "{}");
}

TEST(DBusSupervisorService, SetDeviceLoadTypes) {
    ServedSupervisor supervisor{std::string(kArrayConfig)};
    {
        // Two GPUs and tv1 at load 100 are set up directly on the router, under its mutex, before
        // any D-Bus call. The sums below show tv1 on 01:00.0.
        std::lock_guard<std::mutex> lock(supervisor.router().mutex());
        supervisor.router().addDevice("00000000:01:00.0");
        supervisor.router().addDevice("00000000:02:00.0");
        supervisor.router().nvidiaAttach("tv1", 100);
    }
    // Each report must succeed with no output, whatever its type, because setDeviceLoad has no out
    // argument.
    auto report = [&](const char* name, const char* value, const char* type) {
        CommandResult r = call(
            supervisor, "com.qarn.velk.Supervisor.setDeviceLoad",
            {std::string("string:") + name, std::string("uint64:") + value, std::string("int32:") + type});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");  // an empty reply
    };
    typedef std::vector<std::pair<std::string, uint64_t>> Sums;
    // Type 0 and type 2 reports for tv1, and a type 0 report for the unknown tv9, leave the sums
    // at 0 and 100.
    report("tv1", "500", "0");
    report("tv1", "500", "2");
    report("tv9", "500", "0");
    EXPECT_EQ(sums(supervisor), (Sums{{"00000000:02:00.0", 0}, {"00000000:01:00.0", 100}}));
    // Type 1: the instance stays on its GPU, whose sum changes by the difference.
    report("tv1", "30", "1");
    // tv1's 100 is replaced by 30, a difference of -70, and 01:00.0 drops from 100 to 30.
    EXPECT_EQ(sums(supervisor), (Sums{{"00000000:02:00.0", 0}, {"00000000:01:00.0", 30}}));
    // An instance the router does not know gets the least loaded GPU.
    report("tv9", "7", "1");
    // tv9 with 7 goes to 02:00.0, which was at 0, and 02:00.0 stays first in the order.
    EXPECT_EQ(sums(supervisor), (Sums{{"00000000:02:00.0", 7}, {"00000000:01:00.0", 30}}));
    std::lock_guard<std::mutex> lock(supervisor.router().mutex());
    // at() throws if tv9 was never assigned, which fails the test.
    EXPECT_EQ(supervisor.router().assignments().at("tv9").pciBusId, "00000000:02:00.0");
}

TEST(DBusSupervisorService, Introspection) {
    // No configuration is needed, since introspection only describes the interface.
    ServedSupervisor supervisor{std::nullopt};
    CommandResult r = runCommand({"dbus-send", "--bus=" + supervisor.address(), "--print-reply=literal",
                                  "--dest=com.qarn.velk.Supervisor", "/com/qarn/velk/Supervisor",
                                  "org.freedesktop.DBus.Introspectable.Introspect"});
    // ASSERT stops here, because the text comparison below means nothing once the call has failed.
    ASSERT_EQ(r.status, 0) << r.err;
    // The interface table in declaration order (no signals, no properties), then the standard interface.
    EXPECT_EQ(r.out,
              "   "
              R"(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node name="/com/qarn/velk/Supervisor">
	<interface name="com.qarn.velk.Supervisor">
		<method name="getJsonVelkConfig">
			<arg direction="out" type="s" name="result"/>
			<arg direction="in" type="s" name="name_id"/>
		</method>
		<method name="setDeviceLoad">
			<arg direction="in" type="s" name="name_id"/>
			<arg direction="in" type="t" name="value"/>
			<arg direction="in" type="i" name="type"/>
		</method>
	</interface>
	<interface name="org.freedesktop.DBus.Introspectable">
		<method name="Introspect">
			<arg direction="out" type="s" name="data"/>
		</method>
	</interface>
</node>)");
}
