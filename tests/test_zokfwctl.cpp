// zokfwctl run as a process on a simulated chassis: its tables and JSON
// documents, the exit status of every failure class, the password kept out
// of output, argv, environment and log, and the progress display on a
// terminal and through a pipe.
#include "support/ctl_process.h"
#include "support/fetch_servers.h"
#include "support/mounts.h"
#include "support/update_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zokfw::test;
using nlohmann::json;

namespace {

// ---------------------------------------------------------------------------
// The simulated chassis: three server devices on one provider, two chassis
// infrastructure components on another.

const char *const kDevices =
    "component=0x10|1|0|0|0|BIOS.Setup.1-1|159|System BIOS|2.4.1\n"
    "component=0x11|1|0|0|0x1d7a154d1d7a1f63|NIC.Integrated.1-1|25227|Integrated NIC|18.5.17\n"
    "component=0x12|1|6|0x8|0|RAID.Integrated.1-1|20225|KOLV Mini RAID|25.5.9\n";
// Two chassis components of type 9 with flags 0x9 on the second provider; their PCI IDs 0x1 and
// 0x2 are the IDs the chassis package's entries name, and their empty componentID field shows up
// as null in JSON.
const char *const kChassis =
    "component=0x100|1|9|0x9|0x1|System.Chassis.Fan.1||Fan Controller|1.00\n"
    "component=0x101|1|9|0x9|0x2|System.Chassis.PSU.1||Power Supply|1.30\n";
// The platform name must match the chassis package's third metadata field; the failure cases swap
// it to test the other-platform refusal and add a powered blade to test the power check.
const char *const kChassisState = "chassis_power_state=4\nblade_slots=2\nplatform_name=Harvelink T12\n";

class Ctl : public ::testing::Test {
protected:
    // Every test starts with both providers configured and three packages built under pkgs: one
    // for the BIOS only, one for both BIOS and NIC, and a chassis package.
    void SetUp() override
    {
        r.root.set_chassis(kChassisState);
        providers("");
        bios = r.root.path("/pkgs/BIOS_2.5.0.zok");
        multi = r.root.path("/pkgs/Multi_3.0.0.zok");
        chassis = r.root.path("/pkgs/Chassis_3.10.zip");
        ::mkdir(r.root.path("/pkgs").c_str(), 0755);
        make_zok_package(r.root, bios, "2.5.0", {{"159", "System BIOS", ""}},
                         {{"bios.bin", "BIOS image\nversion=2.5.0\n"}});
        // One package for the BIOS and the NIC.
        make_zok_package(r.root, multi, "3.0.0", {{"159", "System BIOS", ""}, {"25227", "Integrated NIC", ""}},
                         {{"fw.bin", "firmware\nversion=3.0.0\n"}});
        // The first metadata line gives package type, version and platform; each further line
        // names a component, its file, its PCI ID and its package version, so the fan goes from
        // 1.00 to 2.10 and the PSU from 1.30 to 1.40.
        make_chassis_package(chassis,
                             "CHASSIS,3.10,Harvelink T12\n"
                             "Fan Controller,fan.bin,0x1,2.10,GT,YES\n"
                             "Power Supply,psu.bin,0x2,1.40,GT,YES\n",
                             {{"fan.bin", "fan\n"}, {"psu.bin", "psu\n"}});
    }

    /* `extra` is added to the device provider's configuration. */
    void providers(const std::string &extra)
    {
        // The same extra text goes into both providers' configurations, so a setting such as
        // fail_oid=0x11 reaches the chassis provider too;
        // AFailureOfTheOwningProviderIsNotTakenByAnother writes its configuration directly for
        // that reason.
        std::string a = r.root.add_provider("devices", std::string(kDevices) + extra);
        std::string b = r.root.add_provider("chassis", std::string(kChassis) + extra);
        r.root.write_ini({a, b});
    }

    // Reads a component's version from list --json; "(none)" marks a component without a version
    // and "(absent)" an FQDD not in the inventory, so neither can pass for a real version.
    std::string version_of(const std::string &fqdd)
    {
        CtlResult l = ctl({"--json", "list"});
        json doc = parse_json(l.out);
        for (const json &c : doc["components"])
            if (c.value("fqdd", "") == fqdd)
                return c.value("version", "(none)");
        return "(absent)";
    }

    UpdateRoot r;
    std::string bios;
    std::string multi;
    std::string chassis;
};

// ---------------------------------------------------------------------------

TEST_F(Ctl, ListPrintsTheInventoryAsTableAndJson)
{
    // The table has a header and one row per component, 6 lines for the five components; flags are
    // shown by name, so 0x8 reads chassis-on, 0x9 reads blades-off,chassis-on, and type 6 reads
    // kolv-rom.
    CtlResult t = ctl({"list"});
    ASSERT_EQ(t.status, 0) << t.err;
    std::vector<std::string> lines = split_lines(t.out);
    ASSERT_EQ(lines.size(), 6u) << t.out;
    EXPECT_EQ(lines[0].find("INDEX"), 0u);
    for (const char *col : {"FQDD", "COMPONENT", "NAME", "VERSION", "TYPE", "FLAGS"})
        EXPECT_NE(lines[0].find(col), std::string::npos) << col;
    // Each row: index, FQDD, componentID, name, version, type, flags decoded.
    EXPECT_NE(lines[1].find("0  "), std::string::npos);
    EXPECT_NE(lines[1].find("BIOS.Setup.1-1"), std::string::npos);
    EXPECT_NE(lines[3].find("kolv-rom"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("chassis-on"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("blades-off,chassis-on"), std::string::npos) << lines[4];
    EXPECT_EQ(lines[4].find("3  "), 0u) << lines[4];

    // The --json option is taken after the command as well as before it.
    CtlResult j = ctl({"list", "--json"});
    ASSERT_EQ(j.status, 0);
    json doc = parse_json(j.out);
    EXPECT_EQ(doc["command"], "list");
    EXPECT_TRUE(doc["ok"].get<bool>());
    EXPECT_EQ(doc["exit_status"], 0);
    EXPECT_EQ(doc["error"].is_null(), true);
    // In JSON the RAID controller at index 2 keeps its numeric type and flags beside their names;
    // the fan's provider is 1, matching the chassis provider's place, second, in the ini file.
    ASSERT_EQ(doc["components"].size(), 5u);
    const json &raid = doc["components"][2];
    EXPECT_EQ(raid["index"], 2);
    EXPECT_EQ(raid["fqdd"], "RAID.Integrated.1-1");
    EXPECT_EQ(raid["component_id"], "20225");
    EXPECT_EQ(raid["version"], "25.5.9");
    EXPECT_EQ(raid["type"], 6);
    EXPECT_EQ(raid["type_name"], "kolv-rom");
    EXPECT_EQ(raid["flags"], 8);
    ASSERT_EQ(raid["flag_names"].size(), 1u);
    EXPECT_EQ(raid["flag_names"][0], "chassis-on");
    const json &fan = doc["components"][3];
    EXPECT_EQ(fan["component_id"].is_null(), true) << "an absent string is null";
    EXPECT_EQ(fan["provider"], 1);
    EXPECT_EQ(fan["pciid"], "0x1");
}

/* Text from a provider, a package URL or an argument reaches the terminal
 * defused (each unsafe byte as \xNN) and the JSON document as valid UTF-8. */
struct UntrustedText {
    const char *name;
    std::string providerName; // a component named so; empty: the usual chassis
    std::vector<std::string> args;
    const char *shown;        // how the terminal shows the text
    const char *jsonName;     // the component's name in the JSON of list, when set
};

// Each case runs once plain, where standard output and error must pass terminal_safe and show the
// text escaped byte by byte, and once with --json, where the document must parse. In JSON the two
// invalid bytes each become a three-byte sequence, while the C1 control, being valid UTF-8, stays
// as it is there yet is still escaped on the terminal.
TEST_F(Ctl, UntrustedTextIsDefusedForTheTerminalAndValidInJson)
{
    const UntrustedText cases[] = {
        {"provider name with escape sequences", "Evil\033[2J\033]0;owned\007 name", {"list"},
         "Evil\\x1b[2J\\x1b]0;owned\\x07 name", "Evil\033[2J\033]0;owned\007 name"},
        {"provider name that is not UTF-8", "Bad\xff\xfe name", {"list"}, "Bad\\xff\\xfe name",
         "Bad\xef\xbf\xbd\xef\xbf\xbd name"},
        {"provider name with a C1 control", "C1\xc2\x9b" "31m name", {"list"}, "C1\\xc2\\x9b31m name",
         "C1\xc2\x9b" "31m name"},
        {"provider name in UTF-8", "Lüfter name", {"list"}, "Lüfter name", "Lüfter name"},
        {"unknown command", "", {"frob\033[2Jnicate\xff"}, "frob\\x1b[2Jnicate\\xff", nullptr},
        {"option", "", {"list", "--x\033[2J"}, "--x\\x1b[2J", nullptr},
        {"URL of a missing file", "", {"check", "file:///nonexistent/\033[2J\xc3(.zok"},
         "\\x1b[2J\\xc3(.zok", nullptr},
        {"FQDD asked about", "", {"status", "--active", "Odd\033[31m.1\x80"}, "Odd\\x1b[31m.1\\x80",
         nullptr},
    };
    for (const UntrustedText &c : cases) {
        SCOPED_TRACE(c.name);
        // The odd provider is written as the only one, so its component is the first in the list
        // and components[0] below is it.
        if (!c.providerName.empty())
            r.root.write_ini({r.root.add_provider(
                "odd", "component=0x20|1|0|0|0|Odd.1|1|" + c.providerName + "|1.0\n")});
        else
            providers("");
        CtlResult t = ctl(c.args);
        EXPECT_TRUE(terminal_safe(t.out)) << t.out;
        EXPECT_TRUE(terminal_safe(t.err)) << t.err;
        EXPECT_NE((t.out + t.err).find(c.shown), std::string::npos) << t.out << t.err;

        std::vector<std::string> jargs = c.args;
        jargs.insert(jargs.begin(), "--json");
        CtlResult j = ctl(jargs);
        json doc = parse_json(j.out); // fails on bytes that are not UTF-8
        EXPECT_TRUE(doc.is_object()) << j.out;
        if (c.jsonName != nullptr) {
            EXPECT_EQ(doc["components"][0]["name"], c.jsonName);
        }
    }
}

/* A password inside the URL is refused like --password, never repeated,
 * and nothing is fetched with it. */
TEST_F(Ctl, PasswordInTheUrlIsRefusedWithoutRepeatingIt)
{
    // The secret is placed as a password in the URL's user part; every command refuses it with
    // status 2 before any request, which the absent server log shows, and both the library log and
    // the BIOS version stay untouched.
    HttpServer http;
    ASSERT_TRUE(http.start(r.root.path("/pkgs"), r.root.path("/http.log")));
    const std::string secret = "s3cr3t-in-url";
    std::string url = http.url("/BIOS_2.5.0.zok");
    url.insert(url.find("://") + 3, "op:" + secret + "@");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"check", url}, std::vector<std::string>{"update", url, "--index", "0"},
          std::vector<std::string>{"--json", "update", url, "--index", "0", "--mode", "fork"}}) {
        CtlResult t = ctl(args);
        EXPECT_EQ(t.status, 2) << t.out << t.err;
        EXPECT_EQ((t.out + t.err).find(secret), std::string::npos) << t.out << t.err;
        EXPECT_NE((t.out + t.err).find("--password-file"), std::string::npos) << t.out << t.err;
    }
    EXPECT_FALSE(exists(r.root.path("/http.log"))) << "nothing was fetched";
    EXPECT_EQ(read_file(r.root.path("/tmp/zokfwup.log")).find(secret), std::string::npos);
    EXPECT_EQ(version_of("BIOS.Setup.1-1"), "2.4.1");
    // A user name alone is no secret: the URL is taken.
    std::string userOnly = http.url("/BIOS_2.5.0.zok");
    // A user name alone, with no colon, is accepted and the check succeeds.
    userOnly.insert(userOnly.find("://") + 3, "op@");
    EXPECT_EQ(ctl({"check", userOnly}).status, 0);
}

TEST_F(Ctl, CheckShowsVersionsAndRequirementsAndKeepsNothing)
{
    // A chassis package shows its version and each component's installed and package versions as
    // old -> new.
    CtlResult t = ctl({"check", "file://" + chassis});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("chassis package, version 3.10"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("1.00 -> 2.10"), std::string::npos) << t.out;
    // PSU's package version 1.40 is greater: blob-marked, not force-only.
    EXPECT_NE(t.out.find("1.30 -> 1.40"), std::string::npos) << t.out;

    // A bare path is reported in JSON as a file URL.
    CtlResult j = ctl({"--json", "check", bios}); // a bare path is a local file
    ASSERT_EQ(j.status, 0) << j.err;
    json doc = parse_json(j.out);
    EXPECT_EQ(doc["command"], "check");
    EXPECT_EQ(doc["url"], "file://" + bios);
    EXPECT_EQ(doc["package"]["format"], "zok");
    EXPECT_EQ(doc["package"]["version"], "2.5.0");
    ASSERT_EQ(doc["applies"].size(), 1u);
    const json &m = doc["applies"][0];
    EXPECT_EQ(m["component"]["fqdd"], "BIOS.Setup.1-1");
    EXPECT_EQ(m["installed_version"], "2.4.1");
    EXPECT_EQ(m["package_version"], "2.5.0");
    EXPECT_TRUE(m["requirements"].empty());

    CtlResult c = ctl({"--json", "check", "file://" + chassis});
    json cd = parse_json(c.out);
    ASSERT_EQ(cd["applies"].size(), 2u);
    const json &fan = cd["applies"][0];
    EXPECT_EQ(fan["component"]["fqdd"], "System.Chassis.Fan.1");
    std::vector<std::string> req;
    for (const json &x : fan["requirements"])
        req.push_back(x.get<std::string>());
    // The fan's requirements come in this order: its two flags by name, then blob.
    EXPECT_EQ(req, (std::vector<std::string>{"blades-off", "chassis-on", "blob"}));

    // Nothing of either package stays behind: no unpacked tree, no copy,
    // and the operator's own files are untouched.
    EXPECT_FALSE(exists(r.root.path("/tmp/zok_dest")));
    EXPECT_FALSE(exists(r.root.path("/fwupd/chassis")));
    EXPECT_EQ(count_temp_copies(r.root), 0);
    EXPECT_TRUE(exists(bios));
    EXPECT_TRUE(exists(chassis));
}

// An http check downloads a temporary copy that must be gone afterwards, and no unpacked tree may
// remain either.
TEST_F(Ctl, CheckOverHttpDeletesTheDownloadedCopy)
{
    HttpServer http;
    ASSERT_TRUE(http.start(r.root.path("/pkgs"), r.root.path("/http.log")));
    CtlResult j = ctl({"--json", "check", http.url("/BIOS_2.5.0.zok")});
    ASSERT_EQ(j.status, 0) << j.out << j.err;
    EXPECT_EQ(parse_json(j.out)["applies"].size(), 1u);
    EXPECT_EQ(count_temp_copies(r.root), 0);
    EXPECT_FALSE(exists(r.root.path("/tmp/zok_dest")));
}

/* Every failure class has its own exit status, a one-line message, and the
 * same class in the JSON error object. */
struct FailureCase {
    const char *name;
    std::vector<std::string> args; // "@BIOS", "@CHASSIS", "@ROOT" expanded
    int status;
    const char *errClass;
    const char *message; // part of the one-line message
};

// Parameterised by an index into failure_cases(), so the test body and the name generator read the
// same list.
class CtlFailures : public Ctl, public ::testing::WithParamInterface<int> {};

// Each class has one exit status: update-failed 1, usage 2, credentials 3, no-component 4, fetch
// 5, package 6, busy 7, power 8, library 9.
std::vector<FailureCase> failure_cases()
{
    return {
        {"unknown command", {"frobnicate"}, 2, "usage", "unknown command"},
        {"update without a target", {"update", "@BIOS"}, 2, "usage", "--index N... or --all"},
        {"index not a number", {"update", "@BIOS", "--index", "1x"}, 2, "usage", "--index takes"},
        {"bad mode", {"update", "@BIOS", "--index", "0", "--mode", "later"}, 2, "usage", "--mode is"},
        {"unknown index", {"update", "@BIOS", "--index", "0,7"}, 4, "no-component",
         "no component with index 7"},
        {"missing file", {"check", "file://@ROOT/pkgs/none.zip"}, 5, "fetch", "no such file"},
        {"unreachable server", {"check", "http://127.0.0.1:1/pkg.zip"}, 5, "fetch", "cannot fetch"},
        {"not a package", {"check", "file://@ROOT/etc/zokfwup.ini"}, 6, "package", "no parser recognises"},
        {"package for another platform", {"check", "@CHASSIS"}, 6, "package", "another platform"},
        {"another update running", {"update", "@BIOS", "--index", "0"}, 7, "busy", "another update"},
        {"check while an update runs", {"check", "@BIOS"}, 7, "busy", "another update"},
        {"blades on", {"update", "@CHASSIS", "--index", "3"}, 8, "power", "not updated"},
        {"provider refuses", {"update", "@BIOS", "--index", "0"}, 1, "update-failed", "1 of 1 component"},
        {"no providers", {"list"}, 9, "library", "cannot read the inventory"},
        {"unreadable password file", {"check", "@BIOS", "--user", "op", "--password-file", "@ROOT/none"}, 3,
         "credentials", "cannot read the password file"},
        {"user without password source", {"check", "@BIOS", "--user", "op"}, 3, "credentials",
         "no terminal to ask on"},
        {"unknown FQDD asked of the providers", {"status", "--active", "Nope.1"}, 4, "no-component",
         "Nope.1"},
    };
}

TEST_P(CtlFailures, ExitStatusAndMessagePerClass)
{
    // failure_cases() is rebuilt on each call, and the case is copied out of it by value.
    const FailureCase fc = failure_cases()[static_cast<size_t>(GetParam())];
    SCOPED_TRACE(fc.name);
    const std::string name = fc.name;
    // Setup is chosen by the case's name, so renaming a case in failure_cases() without changing
    // these comparisons drops its special setup.
    if (name == "package for another platform")
        r.root.set_chassis("chassis_power_state=4\nblade_slots=2\nplatform_name=Harvelink M2000\n");
    if (name == "blades on")
        r.root.set_chassis(std::string(kChassisState) + "blade.1.health=0\nblade.1.power=1\n");
    if (name == "provider refuses")
        providers("fail_oid=0x10\n");
    if (name == "no providers")
        r.root.write_ini({});
    // The two busy cases hold the update semaphore while zokfwctl runs; it is posted again at the
    // end only if it was taken here.
    const bool tookSemaphore =
        (name == "another update running" || name == "check while an update runs") && semaphore_take();
    std::vector<std::string> args;
    for (std::string a : fc.args) {
        for (const auto &sub : {std::make_pair(std::string("@BIOS"), bios),
                                std::make_pair(std::string("@CHASSIS"), "file://" + chassis),
                                std::make_pair(std::string("@ROOT"), r.root.dir())}) {
            size_t at = a.find(sub.first);
            if (at != std::string::npos)
                a.replace(at, sub.first.size(), sub.second);
        }
        args.push_back(a);
    }
    CtlResult t = ctl(args);
    EXPECT_EQ(t.status, fc.status) << t.out << t.err;
    std::vector<std::string> errLines = split_lines(t.err);
    ASSERT_FALSE(errLines.empty());
    // The last line of standard error carries the one-line message, starting with the program
    // name.
    EXPECT_EQ(errLines.back().find("zokfwctl: "), 0u) << t.err;
    EXPECT_NE(errLines.back().find(fc.message), std::string::npos) << t.err;

    std::vector<std::string> jargs = args;
    jargs.insert(jargs.begin(), "--json");
    CtlResult j = ctl(jargs);
    EXPECT_EQ(j.status, fc.status);
    // With --json only the no-component status may still write to standard error; for every other
    // class the error appears only in the document.
    EXPECT_TRUE(j.err.empty() || fc.status == 4) << j.err;
    json doc = parse_json(j.out);
    EXPECT_FALSE(doc["ok"].get<bool>());
    EXPECT_EQ(doc["exit_status"], fc.status);
    EXPECT_EQ(doc["error"]["class"], fc.errClass);
    EXPECT_NE(doc["error"].value("message", "").find(fc.message), std::string::npos) << j.out;
    if (tookSemaphore)
        semaphore_post();
}

// Test names come from the case names with every non-alphanumeric character turned into an
// underscore, so "unknown command" becomes unknown_command, as GoogleTest parameter names allow
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Classes, CtlFailures,
                         ::testing::Range(0, static_cast<int>(failure_cases().size())),
                         [](const ::testing::TestParamInfo<int> &info) {
                             std::string n = failure_cases()[static_cast<size_t>(info.param)].name;
                             for (char &c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

/* Failures whose cause lies in the machine or in what a server or an
 * archive did, each with its own exit status and message instead of "no
 * parser recognises the package" or "cannot fetch". The library's /fwupd
 * (downloads, the query's private unpacking) is made full or read-only in a
 * mount namespace of the test's own. */
struct CauseCase {
    const char *name;
    const char *fwupd; // "full", "read-only" or "" (as it is)
    const char *url;   // "@ZOK", "@CHASSIS", "@HTTP", "@REDIRECT", "@SLIP", "@ABSOLUTE"
    int status;
    const char *errClass;
    const char *message;
};

// Each case runs in a mount namespace where fwupd is made full or read-only as the case asks; both
// check and update must exit with the case's status and message, never with the generic no-parser
// message.
TEST_F(Ctl, FailureCausesHaveTheirOwnExitStatus)
{
    const CauseCase cases[] = {
        {"disk full, signed package", "full", "@ZOK", 11, "no-space", "no space left"},
        {"disk full, chassis package", "full", "@CHASSIS", 11, "no-space", "no space left"},
        {"disk full, download", "full", "@HTTP", 11, "no-space", "no space left"},
        {"read-only, signed package", "read-only", "@ZOK", 12, "read-only", "read-only file system"},
        {"read-only, download", "read-only", "@HTTP", 12, "read-only", "read-only file system"},
        {"member outside its directory", "", "@SLIP", 13, "unsafe-package", "refused as unsafe"},
        {"member with an absolute name", "", "@ABSOLUTE", 13, "unsafe-package", "refused as unsafe"},
        {"HTTP redirect", "", "@REDIRECT", 14, "redirect", "with a redirect"},
    };
    // The slip package puts a member named ../escaped.bin beside a valid one; the absolute
    // package, built with Python below, carries a member whose name is an absolute path in the
    // root.
    const std::string slip = r.root.path("/pkgs/Slip.zip");
    const std::string absolute = r.root.path("/pkgs/Absolute.zip");
    const std::string metadata = "CHASSIS,3.10,Harvelink M1000\nFan Controller,fan.bin,0x1,2.10,GT,YES\n";
    make_chassis_package(slip, metadata, {{"fan.bin", "fan\n"}, {"../escaped.bin", "x\n"}});
    // The zip command strips a leading '/', Python's zipfile keeps it.
    ASSERT_EQ(run(python() + " -c \"import sys, zipfile\n"
                  "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                  "z.writestr('metadata.txt', sys.argv[2])\n"
                  "z.writestr('fan.bin', 'fan')\n"
                  "z.writestr(sys.argv[3], 'x')\n\" '" +
                  absolute + "' '" + metadata + "' '" + r.root.path("/absolute.bin") + "'"),
              0);
    for (const CauseCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        // The result tells whether the lambda passed, failed, or could get no namespace, with the
        // reason then in why.
        const NamespaceRun run = run_in_mount_namespace(
            [&] {
                if (std::string(c.fwupd) == "full")
                    mount_full(r.root.path("/fwupd"));
                else if (std::string(c.fwupd) == "read-only")
                    mount_read_only(r.root.path("/fwupd"));
                // When making the mount failed fatally, the rest of the case is not run inside the
                // namespace.
                if (::testing::Test::HasFatalFailure())
                    return;
                // Each case has a server of its own: a port file left by the
                // last one would name a port nobody listens on any more.
                std::remove(r.root.path("/http.log.port").c_str());
                HttpServer http;
                ASSERT_TRUE(http.start(r.root.path("/pkgs"), r.root.path("/http.log")));
                // The redirect URL points the client at the BIOS package on the same server;
                // status 14 and the unchanged BIOS version show the redirect is reported as a
                // failure.
                const std::map<std::string, std::string> urls = {
                    {"@ZOK", "file://" + bios},
                    {"@CHASSIS", "file://" + chassis},
                    {"@HTTP", http.url("/BIOS_2.5.0.zok")},
                    {"@REDIRECT", http.url("/redirect?to=" + http.url("/BIOS_2.5.0.zok"))},
                    {"@SLIP", "file://" + slip},
                    {"@ABSOLUTE", "file://" + absolute},
                };
                const std::string url = urls.at(c.url);
                for (const std::vector<std::string> &args :
                     {std::vector<std::string>{"check", url},
                      std::vector<std::string>{"update", url, "--index", "0"}}) {
                    CtlResult t = ctl(args);
                    EXPECT_EQ(t.status, c.status) << t.out << t.err << r.root.log();
                    EXPECT_NE(t.err.find(c.message), std::string::npos) << t.err;
                    EXPECT_EQ(t.err.find("no parser recognises"), std::string::npos) << t.err;
                }
                CtlResult j = ctl({"--json", "check", url});
                json doc = parse_json(j.out);
                EXPECT_EQ(doc["exit_status"], c.status);
                EXPECT_EQ(doc["error"]["class"], c.errClass);
                // Even a failed download must not leave its temporary copy.
                EXPECT_EQ(count_temp_copies(r.root), 0) << "no download is left behind";
            },
            &why);
        // Without namespace support the whole test is skipped, the remaining cases included.
        if (run == NamespaceRun::Unavailable)
            GTEST_SKIP() << "no private mount namespace here: " << why;
        EXPECT_EQ(run, NamespaceRun::Passed);
    }
    // None of the refused packages wrote outside their directory, and none of the failed updates
    // changed the BIOS.
    EXPECT_FALSE(exists(r.root.path("/escaped.bin")));
    EXPECT_FALSE(exists(r.root.path("/fwupd/escaped.bin")));
    EXPECT_FALSE(exists(r.root.path("/absolute.bin")));
    EXPECT_EQ(version_of("BIOS.Setup.1-1"), "2.4.1");
}

// Both spellings of --password are refused with status 2, with the secret kept out of all output
// and --password-file named on standard error.
TEST_F(Ctl, PasswordOnTheCommandLineIsRefusedWithoutRepeatingIt)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"check", bios, "--password", "hunter2"},
          std::vector<std::string>{"check", bios, "--password=hunter2"}}) {
        CtlResult t = ctl(args);
        EXPECT_EQ(t.status, 2);
        EXPECT_EQ((t.out + t.err).find("hunter2"), std::string::npos) << t.err;
        EXPECT_NE(t.err.find("--password-file"), std::string::npos) << t.err;
    }
}

/* The update in each place the library can run it: the exit status is 0 only
 * when the component was updated, and the inventory shows the new version. */
class CtlModes : public Ctl, public ::testing::WithParamInterface<const char *> {};

// Runs for inline, thread and fork: status 0 with the component updated, the request complete, the
// before, package and after versions reported, the package file kept and the semaphore back at 1.
TEST_P(CtlModes, UpdateByIndexSucceeds)
{
    CtlResult t = ctl({"--json", "update", "file://" + bios, "--index", "0", "--mode", GetParam()});
    ASSERT_EQ(t.status, 0) << t.out << t.err;
    json doc = parse_json(t.out);
    EXPECT_TRUE(doc["ok"].get<bool>());
    EXPECT_EQ(doc["mode"], GetParam());
    EXPECT_EQ(doc["request"]["status_name"], "complete");
    ASSERT_EQ(doc["components"].size(), 1u);
    const json &c = doc["components"][0];
    EXPECT_TRUE(c["updated"].get<bool>());
    EXPECT_EQ(c["fqdd"], "BIOS.Setup.1-1");
    EXPECT_EQ(c["version_before"], "2.4.1");
    EXPECT_EQ(c["package_version"], "2.5.0");
    EXPECT_EQ(c["version_after"], "2.5.0");
    EXPECT_EQ(version_of("BIOS.Setup.1-1"), "2.5.0");
    EXPECT_TRUE(exists(bios)) << "the operator's own package file is kept";
    EXPECT_FALSE(exists(r.root.path("/tmp/zok_dest"))) << "nothing unpacked stays";
    EXPECT_EQ(semaphore_value(), 1) << "the update lock is free again";
}

INSTANTIATE_TEST_SUITE_P(Modes, CtlModes, ::testing::Values("inline", "thread", "fork"));

// providers() gives fail_oid=0x11 to both providers; the BIOS at index 0 still updates, the NIC at
// index 1 fails, and the run exits 1 with class update-failed.
TEST_F(Ctl, PartialFailureExitsNonZeroAndNamesTheComponent)
{
    // The NIC's provider refuses; BIOS and NIC are asked for, BIOS passes.
    providers("fail_oid=0x11\n");
    CtlResult t = ctl({"--json", "update", "file://" + multi, "--index", "0,1"});
    EXPECT_EQ(t.status, 1) << t.out;
    json doc = parse_json(t.out);
    ASSERT_EQ(doc["components"].size(), 2u);
    EXPECT_TRUE(doc["components"][0]["updated"].get<bool>());
    EXPECT_FALSE(doc["components"][1]["updated"].get<bool>());
    EXPECT_EQ(doc["components"][1]["status_name"], "failed");
    EXPECT_EQ(doc["error"]["class"], "update-failed");
}

// Only the NIC's own provider refuses: the walk goes on to the chassis
// provider, which does not serve the NIC either, so the update failed and
// must be reported so, in the exit status and the history.
TEST_F(Ctl, AFailureOfTheOwningProviderIsNotTakenByAnother)
{
    // Only the devices provider is told to fail the NIC; the chassis provider gets a configuration
    // without fail_oid.
    r.root.write_ini({r.root.add_provider("devices", std::string(kDevices) + "fail_oid=0x11\n"),
                      r.root.add_provider("chassis", kChassis)});
    CtlResult t = ctl({"--json", "update", "file://" + multi, "--index", "1"});
    EXPECT_EQ(t.status, 1) << t.out;
    json doc = parse_json(t.out);
    ASSERT_EQ(doc["components"].size(), 1u);
    EXPECT_FALSE(doc["components"][0]["updated"].get<bool>()) << t.out;
    EXPECT_EQ(version_of("NIC.Integrated.1-1"), "18.5.17");
    // The history's latest record must say failed as well.
    json history = parse_json(ctl({"--json", "history"}).out);
    ASSERT_FALSE(history["records"].empty());
    EXPECT_EQ(history["records"].back()["outcome"], "failed") << history.dump();
}

TEST_F(Ctl, ChassisPackageUpdatesEveryRequestedChassisComponentInOneRequest)
{
    // Indexes 3 and 4 are the fan and the PSU, both chassis components, updated in fork mode.
    CtlResult t = ctl({"--json", "update", "file://" + chassis, "--index", "3,4", "--mode", "fork"});
    ASSERT_EQ(t.status, 0) << t.out << t.err;
    json doc = parse_json(t.out);
    ASSERT_EQ(doc["components"].size(), 2u);
    EXPECT_TRUE(doc["components"][0]["updated"].get<bool>());
    EXPECT_TRUE(doc["components"][1]["updated"].get<bool>()) << t.out;
    EXPECT_EQ(version_of("System.Chassis.PSU.1"), "1.40");
    // Counting journal lines that start with "blob " checks that the chassis provider got one blob
    // request for both components.
    int blobs = 0;
    for (const std::string &l : r.root.provider_journal("chassis"))
        blobs += l.compare(0, 5, "blob ") == 0;
    EXPECT_EQ(blobs, 1);
}

TEST_F(Ctl, UpdateAllFollowsEveryComponentThePackageAppliesTo)
{
    CtlResult t = ctl({"update", "file://" + bios, "--all"});
    ASSERT_EQ(t.status, 0) << t.out << t.err;
    EXPECT_NE(t.out.find("BIOS.Setup.1-1 [0]: done"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("1 of 1 component updated."), std::string::npos) << t.out;
}

// A chassis package's one request carries its force-only entries only when
// forced: --all follows what the library sends, nothing it leaves out.
TEST_F(Ctl, UpdateAllOfAChassisPackageFollowsWhatItsOneRequestCarries)
{
    // Same platform and fan entry, but the PSU's package version 1.20 is lower than the installed
    // 1.30, so its entry needs --force.
    const std::string older = r.root.path("/pkgs/Chassis_3.11.zip");
    make_chassis_package(older,
                         "CHASSIS,3.11,Harvelink T12\n"
                         "Fan Controller,fan.bin,0x1,2.10,GT,YES\n"
                         "Power Supply,psu.bin,0x2,1.20,GT,YES\n",
                         {{"fan.bin", "fan\n"}, {"psu.bin", "psu\n"}});
    // followed is the FQDD order expected in the JSON; psuAfter is the PSU's version afterwards,
    // unchanged without force and lowered to 1.20 with it.
    const struct {
        const char *name;
        std::vector<std::string> extra;
        std::vector<std::string> followed;
        const char *psuAfter;
    } cases[] = {
        {"not forced: the older PSU entry stays behind", {}, {"System.Chassis.Fan.1"}, "1.30"},
        {"forced", {"--force"}, {"System.Chassis.Fan.1", "System.Chassis.PSU.1"}, "1.20"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The provider configuration is rewritten before each case.
        providers("");
        std::vector<std::string> args = {"--json", "update", "file://" + older, "--all"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CtlResult t = ctl(args);
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        json doc = parse_json(t.out);
        std::vector<std::string> followed;
        for (const json &comp : doc["components"]) {
            followed.push_back(comp.value("fqdd", ""));
            EXPECT_TRUE(comp["updated"].get<bool>()) << comp.dump();
        }
        EXPECT_EQ(followed, c.followed) << t.out;
        EXPECT_EQ(version_of("System.Chassis.PSU.1"), c.psuAfter);
    }
}

// After updating BIOS and NIC from one package, status shows the current step, the power lock, one
// more line, then ten slot lines, 13 in all; lines[3] is the first slot, holding the BIOS.
TEST_F(Ctl, StatusShowsTheCurrentStepAndTheTenSlots)
{
    ASSERT_EQ(ctl({"update", "file://" + multi, "--index", "0,1"}).status, 0);
    CtlResult t = ctl({"status"});
    ASSERT_EQ(t.status, 0) << t.err;
    std::vector<std::string> lines = split_lines(t.out);
    ASSERT_EQ(lines.size(), 13u) << t.out;
    EXPECT_EQ(lines[0], "Current step: complete (index -, ALL)");
    EXPECT_EQ(lines[1], "Power locked: no");
    EXPECT_NE(lines[3].find("BIOS.Setup.1-1"), std::string::npos);
    EXPECT_NE(lines[3].find("complete"), std::string::npos);

    json doc = parse_json(ctl({"--json", "status"}).out);
    // The index shown as "-" in the table is null in JSON; slot 1 holds the NIC, the second index
    // updated, and slot 9, unused, has a null FQDD.
    EXPECT_EQ(doc["current"]["index"].is_null(), true);
    EXPECT_EQ(doc["current"]["fqdd"], "ALL");
    EXPECT_EQ(doc["current"]["status_name"], "complete");
    ASSERT_EQ(doc["slots"].size(), 10u);
    EXPECT_EQ(doc["slots"][1]["fqdd"], "NIC.Integrated.1-1");
    EXPECT_EQ(doc["slots"][1]["status"], 4);
    EXPECT_EQ(doc["slots"][9]["fqdd"].is_null(), true);

    // Status for named FQDDs answers each one with found, including an FQDD the library does not
    // know.
    json one = parse_json(ctl({"--json", "status", "NIC.Integrated.1-1", "Unknown.1"}).out);
    ASSERT_EQ(one["components"].size(), 2u);
    EXPECT_TRUE(one["components"][0]["found"].get<bool>());
    EXPECT_EQ(one["components"][0]["status_name"], "complete");
    EXPECT_FALSE(one["components"][1]["found"].get<bool>());

    // The providers' own answer: status 1 maps to in progress.
    providers("status.0x11=1\n");
    // --active asks the providers themselves, as the source field shows, and their status 1 is
    // named in-progress.
    json active = parse_json(ctl({"--json", "status", "--active", "NIC.Integrated.1-1"}).out);
    EXPECT_EQ(active["components"][0]["source"], "provider");
    EXPECT_EQ(active["components"][0]["status_name"], "in-progress");
}

/* The password reaches the fetch and nothing else: not the output, not the
 * command line or environment of the running process, not the log. */
TEST_F(Ctl, PasswordNeverShows)
{
    // The provider's 1500 ms delay keeps each update running long enough to read the process's
    // command line and environment from /proc; the server accepts only user op with this password.
    const std::string secret = "s3cr3t-Pa55";
    providers("update_delay_ms=1500\n");
    HttpServer http;
    ASSERT_TRUE(http.start(r.root.path("/pkgs"), r.root.path("/http.log"), "op", secret.c_str()));
    const std::string url = http.url("/BIOS_2.5.0.zok");
    const std::string pwFile = r.root.path("/pw");
    write_file(pwFile, secret + "\n");
    ::chmod(pwFile.c_str(), 0600);

    struct Source {
        const char *name;
        std::vector<std::string> extraArgs;
        std::map<std::string, std::string> env;
    };
    const Source sources[] = {
        {"file", {"--password-file", pwFile}, {}},
        {"environment", {}, {{"ZOKFW_PASSWORD", secret}}},
    };
    for (const Source &s : sources) {
        SCOPED_TRACE(s.name);
        std::vector<std::string> args = {"update", url, "--index", "0", "--user", "op"};
        args.insert(args.end(), s.extraArgs.begin(), s.extraArgs.end());
        // zokfwctl runs as a separate process so its /proc entries can be read while it works.
        CtlProcess p(args, s.env, {"ZOKFW_PASSWORD"});
        // While the update runs, the process shows it nowhere.
        ASSERT_TRUE(wait_for([&] {
            return read_file(r.root.path("/tmp/zokfwup.log")).find("Updating with filename") !=
                   std::string::npos;
        }));
        EXPECT_EQ(slurp_proc(p.pid(), "cmdline").find(secret), std::string::npos);
        // Even when the password came in ZOKFW_PASSWORD, the environment /proc shows for the
        // process must no longer contain it.
        EXPECT_EQ(slurp_proc(p.pid(), "environ").find(secret), std::string::npos);
        CtlResult t = p.finish();
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        EXPECT_EQ((t.out + t.err).find(secret), std::string::npos);
        EXPECT_EQ(read_file(r.root.path("/tmp/zokfwup.log")).find(secret), std::string::npos);
        EXPECT_EQ(count_temp_copies(r.root), 0) << "the downloaded copy goes after the update";
        // The log is removed so the next source's wait cannot match this run's line.
        std::remove(r.root.path("/tmp/zokfwup.log").c_str());
    }
    // The server did get it: the credentials went where they belong.
    EXPECT_NE(read_file(r.root.path("/http.log")).find(secret), std::string::npos);

    // Typed at the prompt: not echoed on the terminal.
    CtlResult t = ctl_tty({"check", url, "--user", "op"}, secret);
    // The secret is typed at the terminal prompt; the prompt appears but the typed password is not
    // echoed.
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("Password for op: "), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find(secret), std::string::npos) << t.out;
    EXPECT_EQ(read_file(r.root.path("/tmp/zokfwup.log")).find(secret), std::string::npos);
}

/* A slow provider: on a terminal the lines are redrawn with bar and
 * spinner through the steps; through a pipe each step is one plain line. */
TEST_F(Ctl, ProgressOnATerminalAndThroughAPipe)
{
    // On a terminal each component's line is redrawn in place with a 20-cell bar, a spinner while
    // a step runs and done at the end; the cursor moves up three lines to redraw them.
    providers("update_delay_ms=1200\n");
    CtlResult tty = ctl_tty({"update", "file://" + multi, "--index", "0,1"});
    ASSERT_EQ(tty.status, 0) << tty.out;
    EXPECT_NE(tty.out.find("\033[2K"), std::string::npos) << "lines are redrawn";
    EXPECT_NE(tty.out.find("\033[3A"), std::string::npos) << "the cursor goes back over 3 lines";
    EXPECT_NE(tty.out.find("[##########>>>>>.....]"), std::string::npos) << "bar at the third step";
    EXPECT_NE(tty.out.find("in progress"), std::string::npos);
    EXPECT_NE(tty.out.find("[####################]   done"), std::string::npos) << tty.out;
    bool spun = false;
    for (const char *s : {"] | in progress", "] / in progress", "] - in progress", "] \\ in progress"})
        spun = spun || tty.out.find(s) != std::string::npos;
    EXPECT_TRUE(spun) << "a spinner turns while a step runs";

    // Through a pipe, with the NIC failing, output has no escape byte and each step is one plain
    // line per component, printed once.
    providers("update_delay_ms=1200\nfail_oid=0x11\n");
    CtlResult piped = ctl({"update", "file://" + multi, "--index", "0,1"});
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.out.find('\033'), std::string::npos) << "no terminal controls in a pipe";
    std::vector<std::string> lines = split_lines(piped.out);
    auto has = [&](const std::string &l) {
        return std::find(lines.begin(), lines.end(), l) != lines.end();
    };
    EXPECT_TRUE(has("BIOS.Setup.1-1 [0]: in progress")) << piped.out;
    EXPECT_TRUE(has("BIOS.Setup.1-1 [0]: done")) << piped.out;
    EXPECT_TRUE(has("NIC.Integrated.1-1 [1]: failed: provider refused the update")) << piped.out;
    // Each step is printed once per component.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "BIOS.Setup.1-1 [0]: done"), 1);
}

/* An interrupt never cuts an update off half-way: in a thread of zokfwctl
 * the update runs to its end; a forked back end goes on alone while
 * zokfwctl stops following it. */
TEST_F(Ctl, InterruptWhileUpdating)
{
    // In thread mode SIGINT is answered with a message and the update runs to completion with exit
    // 0; in fork mode zokfwctl exits 10 while the back end finishes alone. Either way the
    // semaphore returns to 1 and the BIOS reaches 2.5.0.
    struct Case {
        const char *mode;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"thread", 0, "cannot be stopped safely"},
        {"fork", 10, "the update goes on"},
    };
    providers("update_delay_ms=1500\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        std::remove(r.root.path("/tmp/zokfwup.log").c_str());
        // The provider forgets what earlier updates gave it.
        std::remove(r.root.path("/providers/devices.so.state").c_str());
        // The BIOS must be back at 2.4.1 before each case, which removing the provider's state
        // file achieves.
        ASSERT_EQ(version_of("BIOS.Setup.1-1"), "2.4.1");
        CtlProcess p({"update", "file://" + bios, "--index", "0", "--mode", c.mode});
        // SIGINT is sent only once the log shows the update started, so it lands on a running
        // update rather than on the setup.
        ASSERT_TRUE(wait_for([&] {
            return read_file(r.root.path("/tmp/zokfwup.log")).find("Updating with filename") !=
                   std::string::npos;
        }));
        ::kill(p.pid(), SIGINT);
        CtlResult t = p.finish();
        EXPECT_EQ(t.status, c.status) << t.out << t.err;
        EXPECT_NE(t.err.find(c.message), std::string::npos) << t.err;
        // Either way the update ends and gives the lock back.
        EXPECT_TRUE(wait_for([&] { return semaphore_value() == 1; }));
        EXPECT_TRUE(wait_for([&] { return version_of("BIOS.Setup.1-1") == "2.5.0"; }));
    }
}

/* An interrupt while the package downloads stops zokfwctl at once and
 * leaves no partial copy behind, for check and for update alike. */
TEST_F(Ctl, InterruptDuringAFetchLeavesNoTemporaryFile)
{
    // The server's /stall answer sends some bytes and then nothing; once a temporary copy exists
    // and 300 ms have passed, SIGINT must end zokfwctl within five seconds with status 10, and the
    // partial copy must be gone.
    HttpServer http;
    ASSERT_TRUE(http.start(r.root.path("/pkgs"), r.root.path("/http.log")));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"check", http.url("/stall")},
          std::vector<std::string>{"update", http.url("/stall"), "--index", "0"},
          std::vector<std::string>{"--json", "check", http.url("/stall")}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        CtlProcess p(args);
        // The server has sent the first bytes and stalls.
        ASSERT_TRUE(wait_for([&] { return count_temp_copies(r.root) == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto sent = std::chrono::steady_clock::now();
        ::kill(p.pid(), SIGINT);
        // The 20-second wait only bounds the test; the 5-second check below is the one that
        // matters.
        CtlResult t = p.finish(std::chrono::seconds(20));
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5))
            << "the interrupt does not wait for the stalled server";
        EXPECT_EQ(t.status, 10) << t.out << t.err;
        EXPECT_NE((t.out + t.err).find("interrupted while fetching"), std::string::npos)
            << t.out << t.err;
        EXPECT_EQ(count_temp_copies(r.root), 0) << "the partial download is removed";
    }
    // After all three runs, the update included, the semaphore is free.
    EXPECT_EQ(semaphore_value(), 1);
}

/* Over http from a server that cuts the connection at 30 and 70 % of the
 * package: check and update download it whole, resuming twice; with --json
 * the progress comes as JSON lines on standard error beside the one
 * document on standard output; the downloaded copy is gone afterwards. */
TEST_F(Ctl, DownloadResumesAfterTheConnectionBreaks)
{
    HttpServer http;
    ASSERT_TRUE(http.start(r.root.path("/pkgs"), r.root.path("/http.log")));
    // The 50 ms back-off keeps the pauses between retries short.
    const std::map<std::string, std::string> env = {{"ZOKFW_FETCH_BACKOFF_MS", "50"}};
    struct Case {
        const char *name;
        std::vector<std::string> args; // @URL expanded
        bool json;
    };
    const Case cases[] = {
        {"check", {"--json", "check", "@URL"}, true},
        {"update", {"update", "@URL", "--index", "0"}, false},
    };
    // The size as text is compared with the dumped form of the JSON numbers.
    const std::string size = std::to_string(read_file(bios).size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each path with its query is a server state of its own.
        const std::string path = std::string("/BIOS_2.5.0.zok?drop=30,70&for=") + c.name;
        // Each case has its own query, so the server's drops start fresh; with cuts at 30 and 70 %
        // the copy takes three requests, the second and third asking for a range.
        std::vector<std::string> args = c.args;
        for (std::string &a : args)
            if (a == "@URL")
                a = http.url(path);
        CtlResult t = ctl(args, env);
        ASSERT_EQ(t.status, 0) << t.out << t.err;
        EXPECT_EQ(count_temp_copies(r.root), 0) << "the downloaded copy is removed";

        size_t asked = 0, ranges = 0;
        for (const std::string &line : split_lines(read_file(r.root.path("/http.log"))))
            if (line.rfind(path + " ", 0) == 0) {
                ++asked;
                ranges += line.find(" range=") != std::string::npos ? 1 : 0;
            }
        EXPECT_EQ(asked, 3u);
        EXPECT_EQ(ranges, 2u) << "the second and third requests ask for the rest";

        if (c.json) {
            EXPECT_EQ(parse_json(t.out)["applies"].size(), 1u);
            unsigned lastAttempt = 0;
            json last;
            // With --json every line of standard error is one JSON download event for this URL;
            // the last is attempt 3, done, with received and total both equal to the file's size.
            for (const std::string &line : split_lines(t.err)) {
                json e = parse_json(line);
                EXPECT_EQ(e.value("event", ""), "download") << line;
                EXPECT_EQ(e.value("url", ""), http.url(path));
                lastAttempt = std::max(lastAttempt, e.value("attempt", 0u));
                last = e;
            }
            EXPECT_EQ(lastAttempt, 3u) << t.err;
            EXPECT_TRUE(last.value("done", false)) << t.err;
            EXPECT_EQ(last["received"].dump(), size);
            EXPECT_EQ(last["total"].dump(), size);
        } else {
            // The update case checks the new version, that history records the server's URL and
            // not the local copy, and the messages about the broken transfer.
            EXPECT_EQ(version_of("BIOS.Setup.1-1"), "2.5.0");
            // The history names the server's URL, not the local copy.
            json history = parse_json(ctl({"--json", "history"}).out);
            ASSERT_FALSE(history["records"].empty()) << history.dump();
            EXPECT_EQ(history["records"].back()["url"], http.url(path)) << history.dump();
            EXPECT_NE(t.err.find("zokfwctl: the transfer broke after "), std::string::npos) << t.err;
            EXPECT_NE(t.err.find("attempt 3 resumes it"), std::string::npos) << t.err;
        }
    }
}

/* On a terminal the download is one line on standard error, redrawn in
 * place with the bytes, the rate and the time left; through a pipe no such
 * line and no terminal control. */
TEST_F(Ctl, DownloadProgressOnATerminalOnly)
{
    HttpServer http;
    ASSERT_TRUE(http.start(r.root.path("/pkgs"), r.root.path("/http.log")));
    // About three seconds for the package, so that a rate is measured.
    const size_t rate = read_file(bios).size() / 3 + 1;
    // The rate is a third of the size plus one byte per second, so the download takes just under
    // three seconds; 30000 bytes, for example, give 10001 bytes per second.
    const std::string url = http.url("/BIOS_2.5.0.zok?rate=" + std::to_string(rate));
    CtlResult tty = ctl_tty({"check", url});
    ASSERT_EQ(tty.status, 0) << tty.out;
    EXPECT_NE(tty.out.find("\rDownloading: "), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("\x1b[K"), std::string::npos) << "the line is redrawn in place";
    // "0:0" matches a minutes:seconds time under ten seconds, for the time left and, after
    // "Downloaded", for the total.
    EXPECT_NE(tty.out.find("/s, 0:0"), std::string::npos) << "rate and time left:\n" << tty.out;
    const size_t done = tty.out.find("\rDownloaded ");
    ASSERT_NE(done, std::string::npos) << "the line ends with the whole:\n" << tty.out;
    EXPECT_NE(tty.out.find(" in 0:0", done), std::string::npos) << tty.out;

    // The piped run at twice the rate shows neither the progress line nor any escape byte.
    CtlResult piped = ctl({"check", http.url("/BIOS_2.5.0.zok?rate=" + std::to_string(rate * 2))});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err.find("Downloading"), std::string::npos) << piped.err;
    EXPECT_EQ((piped.out + piped.err).find('\033'), std::string::npos);
}

/* Failed downloads say why, in the fetch class: missing, stalled, broken
 * on every attempt. Nothing is left behind. */
TEST_F(Ctl, FailedDownloadsSayWhy)
{
    HttpServer http;
    ASSERT_TRUE(http.start(r.root.path("/pkgs"), r.root.path("/http.log")));
    // Two retries mean three attempts in all, as the third message counts; the two-second stall
    // timeout ends the stalled download.
    const std::map<std::string, std::string> env = {{"ZOKFW_FETCH_BACKOFF_MS", "50"},
                                                    {"ZOKFW_FETCH_RETRIES", "2"},
                                                    {"ZOKFW_FETCH_STALL_TIMEOUT", "2"}};
    struct Case {
        const char *path;
        const char *message;
    };
    const Case cases[] = {
        {"/none.zok", "the server has no such file (not found)"},
        {"/BIOS_2.5.0.zok?stall=50", "the download stalled after "},
        {"/BIOS_2.5.0.zok?drop=10,20,30", "the transfer broke on every one of 3 attempts"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        for (const char *command : {"check", "update"}) {
            // Each path with its query is a server state of its own.
            const std::string path = std::string(c.path) +
                                     (std::strchr(c.path, '?') != nullptr ? "&for=" : "?for=") +
                                     command;
            // Each command adds its own for= parameter, with & or ? depending on whether the path
            // already has a query, so the two commands never share server state.
            std::vector<std::string> args = {command, http.url(path)};
            if (std::string(command) == "update")
                args.insert(args.end(), {"--index", "0"});
            CtlResult t = ctl(args, env);
            EXPECT_EQ(t.status, 5) << t.err;
            const std::vector<std::string> lines = split_lines(t.err);
            ASSERT_FALSE(lines.empty());
            // The last line must start with the URL and then give the reason.
            EXPECT_EQ(lines.back().rfind("zokfwctl: cannot fetch " + http.url(path) + ": ", 0), 0u)
                << t.err;
            EXPECT_NE(lines.back().find(c.message), std::string::npos) << t.err;
            EXPECT_EQ(count_temp_copies(r.root), 0);
        }
    }
    // Since every download failed, the BIOS is unchanged.
    EXPECT_EQ(version_of("BIOS.Setup.1-1"), "2.4.1");
}

/* libcurl is loaded by a download only: showing the version or listing
 * the inventory never maps it. */
TEST_F(Ctl, OnlyADownloadLoadsLibcurl)
{
    HttpServer http;
    ASSERT_TRUE(http.start(r.root.path("/pkgs"), r.root.path("/http.log")));
    // LD_DEBUG=libs makes the glibc dynamic loader report library loading on standard error;
    // seeing libzokfw there proves the report is on, so the absence of libcurl means it was not
    // loaded.
    const std::map<std::string, std::string> env = {{"LD_DEBUG", "libs"}};
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--version"}, std::vector<std::string>{"list"}}) {
        CtlResult t = ctl(args, env);
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_NE(t.err.find("libzokfw"), std::string::npos) << "the loader reports its work";
        EXPECT_EQ(t.err.find("libcurl"), std::string::npos) << args[0];
    }
    // A check over http does load libcurl.
    CtlResult t = ctl({"check", http.url("/BIOS_2.5.0.zok")}, env);
    EXPECT_EQ(t.status, 0);
    EXPECT_NE(t.err.find("libcurl"), std::string::npos);
}

TEST_F(Ctl, HelpAndVersion)
{
    CtlResult h = ctl({"--help"});
    EXPECT_EQ(h.status, 0);
    // Help must list the commands, the password option and variable, and the exit statuses with
    // their meanings.
    for (const char *word : {"list", "check URL", "update URL", "status", "--json", "--password-file",
                             "ZOKFW_PASSWORD", "Exit status:", " 7  another update is running",
                             " 11  no space left", " 12  the library's files are on a read-only",
                             " 13  the package was refused", " 14  the server answered with a redirect"})
        EXPECT_NE(h.out.find(word), std::string::npos) << word;
    // No arguments at all is a usage error, status 2.
    CtlResult none = ctl({});
    EXPECT_EQ(none.status, 2);
    CtlResult v = ctl({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.find("zokfwctl (libzokfw) "), 0u);
}

} // namespace
