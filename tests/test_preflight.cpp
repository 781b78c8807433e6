// zokfwctl check --preflight on a simulated chassis: a table of chassis and
// package states with the verdict and the reason each must give, the state
// of a running and of a dead update, a full disk; and never a request to a
// provider or to the chassis's power lock.
#include "support/ctl_process.h"
#include "support/fetch_servers.h"
#include "support/mounts.h"
#include "support/update_env.h"

#include <zokfw.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace zokfw::test;
using nlohmann::json;

namespace {

const char *const kDevices =
    "component=0x10|1|0|0|0|BIOS.Setup.1-1|159|System BIOS|2.4.1\n"
    "component=0x11|1|0|0|0x1d7a154d1d7a1f63|NIC.Integrated.1-1|25227|Integrated NIC|18.5.17\n";
// Chassis components for the "chassis" provider. Their fifth fields, 0x1 and 0x2, are the IDs in
// the third column of the chassis package rows, and their installed versions 1.00 and 1.30 are
// what the package versions 2.10, 1.40 and 1.20 are compared with.
const char *const kChassis =
    "component=0x100|1|9|0x9|0x1|System.Chassis.Fan.1||Fan Controller|1.00\n"
    "component=0x101|1|9|0x9|0x2|System.Chassis.PSU.1||Power Supply|1.30\n";
// Base chassis state every case starts from; its platform_name matches the header row of both
// chassis packages. Cases append lines to it, and the "chassis off" case appends
// chassis_power_state=1 after the base value yet expects the chassis reported off.
const std::string kChassisState = "chassis_power_state=4\nblade_slots=2\nplatform_name=Harvelink T12\n";

class Preflight : public ::testing::Test {
protected:
    // Builds one provider config and five packages under the root. Tests look packages up by key
    // in pkgs, so a key missing here makes pkgs.at throw in the table test.
    void SetUp() override
    {
        r.root.set_chassis(kChassisState);
        r.root.write_ini({r.root.add_provider("devices", kDevices),
                          r.root.add_provider("chassis", kChassis)});
        ::mkdir(r.root.path("/pkgs").c_str(), 0755);
        // @BIOS names only component ID 159, the BIOS record in kDevices, so the NIC and the
        // chassis components report that the package does not apply to them.
        pkgs["@BIOS"] = r.root.path("/pkgs/BIOS_2.5.0.zok");
        make_zok_package(r.root, pkgs["@BIOS"], "2.5.0", {{"159", "System BIOS", ""}},
                         {{"bios.bin", "BIOS image\nversion=2.5.0\n"}});
        // @ABSENT names component ID 4242, which no provider lists, so the whole package applies
        // to no installed component.
        pkgs["@ABSENT"] = r.root.path("/pkgs/Disk_1.0.zok");
        make_zok_package(r.root, pkgs["@ABSENT"], "1.0", {{"4242", "Disk", ""}},
                         {{"disk.bin", "disk\n"}});
        // Built like a signed package, but nobody signed it.
        pkgs["@UNSIGNED"] = r.root.path("/pkgs/Unsigned.zok");
        // Built with make_zip and a bare manifest instead of make_zok_package, so the archive has
        // the package layout but no signature; ASSERT_TRUE ends SetUp if the zip cannot be
        // written.
        ASSERT_TRUE(make_zip(pkgs["@UNSIGNED"],
                             {{"package.xml", zok_manifest("2.6.0", {{"159", "System BIOS", ""}})},
                              {"payload/bios.bin", "BIOS\n"}}));
        // The first row gives format, version and platform; each further row gives name, file, ID,
        // version, policy and a last column. Fan 2.10 over 1.00 and PSU 1.40 over 1.30 are both
        // newer.
        pkgs["@CHASSIS"] = r.root.path("/pkgs/Chassis_3.10.zip");
        make_chassis_package(pkgs["@CHASSIS"],
                             "CHASSIS,3.10,Harvelink T12\n"
                             "Fan Controller,fan.bin,0x1,2.10,GT,YES\n"
                             "Power Supply,psu.bin,0x2,1.40,GT,YES\n",
                             {{"fan.bin", "fan\n"}, {"psu.bin", "psu\n"}});
        // The PSU's 1.20 is older than the installed 1.30: its GT policy
        // makes the entry force-only.
        pkgs["@OLDPSU"] = r.root.path("/pkgs/Chassis_3.11.zip");
        make_chassis_package(pkgs["@OLDPSU"],
                             "CHASSIS,3.11,Harvelink T12\n"
                             "Fan Controller,fan.bin,0x1,2.10,GT,YES\n"
                             "Power Supply,psu.bin,0x2,1.20,GT,YES\n",
                             {{"fan.bin", "fan\n"}, {"psu.bin", "psu\n"}});
    }

    /* What reaches a component or the power lock: provider update and blob
     * requests, the platform's power lock calls. */
    std::vector<std::string> writes() const
    {
        // Only journal lines starting with "update" or "blob" count; any other provider journal
        // line is ignored. Each kept line is prefixed with its provider's name so a failure shows
        // where it went.
        std::vector<std::string> out;
        for (const char *p : {"devices", "chassis"})
            for (const std::string &l : r.root.provider_journal(p))
                if (l.compare(0, 6, "update") == 0 || l.compare(0, 4, "blob") == 0)
                    out.push_back(std::string(p) + ": " + l);
        // Both substrings are searched because "power_unlock" does not contain "power_lock".
        for (const std::string &l : r.root.platform_journal())
            if (l.find("power_lock") != std::string::npos || l.find("power_unlock") != std::string::npos)
                out.push_back("platform: " + l);
        return out;
    }

    // Linear search for an exact FQDD match. The returned pointer points into doc and is valid
    // only while doc lives; nullptr when no component matches.
    static const json *component(const json &doc, const std::string &fqdd)
    {
        for (const json &c : doc["components"])
            if (c["component"]["fqdd"] == fqdd)
                return &c;
        return nullptr;
    }

    // Substring match, so case rows can give only part of a reason. An empty list yields false,
    // and an element that is not a JSON string makes get<std::string> throw.
    static bool any_contains(const json &list, const std::string &text)
    {
        for (const json &x : list)
            if (x.get<std::string>().find(text) != std::string::npos)
                return true;
        return false;
    }

    // Simulated root holding the provider config, chassis state and the journals that writes()
    // reads.
    UpdateRoot r;
    // Package key such as "@BIOS" mapped to the package's path under the root.
    std::map<std::string, std::string> pkgs;
};

// One table row: chassis lines to append, package key, extra flags, the expected overall verdict
// and reason, and the expected verdict, reason and policy of one component.
struct Case {
    const char *name;
    const char *chassis; // lines added to the simulated chassis
    const char *package;
    std::vector<std::string> flags;
    const char *verdict;
    const char *reason; // part of an overall reason; "" for none
    const char *fqdd;   // a component to look at
    const char *componentVerdict;
    const char *componentReason; // part of its reasons; "" for none
    const char *policy;          // its version policy; nullptr when it does not apply
};

TEST_F(Preflight, VerdictAndReasonPerChassisAndPackageState)
{
    // Rows run in order against the same root. Each row resets the chassis state, so only provider
    // journals and files carry over between rows, and those are checked once after the loop.
    const Case cases[] = {
        {"signed package, everything ready", "", "@BIOS", {}, "go", "", "BIOS.Setup.1-1", "go", "",
         "newer"},
        {"a component the package does not name", "", "@BIOS", {}, "go", "", "NIC.Integrated.1-1",
         "no-go", "no record of the package has its component ID 25227", nullptr},
        {"a device package on a chassis component", "", "@BIOS", {}, "go", "",
         "System.Chassis.Fan.1", "no-go", "the package does not apply", nullptr},
        {"a package for nothing installed", "", "@ABSENT", {}, "no-go",
         "applies to no installed component", "BIOS.Setup.1-1", "no-go", "does not apply", nullptr},
        {"not signed", "", "@UNSIGNED", {}, "no-go", "signature: the package is refused", "", "",
         "", nullptr},
        {"chassis package, blades off", "", "@CHASSIS", {}, "go", "", "System.Chassis.PSU.1", "go",
         "", "newer"},
        {"chassis package, blade 2 on", "blade.2.power=1\n", "@CHASSIS", {}, "no-go",
         "blade 2 is on", "System.Chassis.Fan.1", "no-go", "blade 2 is on", "newer"},
        {"blade 1 starting (health)", "blade.1.health=0x200\n", "@CHASSIS", {}, "no-go",
         "blade 1 is on", "System.Chassis.Fan.1", "no-go", "needs the blades off", "newer"},
        {"blade on, power override", "blade.1.power=1\n", "@CHASSIS", {"--override-power"}, "go",
         "", "System.Chassis.Fan.1", "go", "", "newer"},
        {"blade on, device package without power needs", "blade.1.power=1\n", "@BIOS", {}, "go", "",
         "BIOS.Setup.1-1", "go", "", "newer"},
        {"chassis off, chassis package", "chassis_power_state=1\n", "@CHASSIS", {}, "no-go",
         "needs the chassis on and it is off", "System.Chassis.PSU.1", "no-go", "chassis on",
         "newer"},
        {"older version under a GT policy", "", "@OLDPSU", {}, "go", "", "System.Chassis.PSU.1",
         "no-go", "force-only", "force-only"},
        {"older version, forced", "", "@OLDPSU", {"--force"}, "go", "", "System.Chassis.PSU.1", "go",
         "", "force-only"},
        {"the newer entry of the same package", "", "@OLDPSU", {}, "go", "", "System.Chassis.Fan.1",
         "go", "", "newer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Appending to the base state rather than replacing it keeps the platform name and slot
        // count in every row.
        r.root.set_chassis(kChassisState + c.chassis);
        std::vector<std::string> args = {"--json", "check", pkgs.at(c.package), "--preflight"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        // The JSON run comes first: exit status 0 for go and 15 for no-go, and "ok" must mirror
        // the verdict.
        CtlResult j = ctl(args);
        const bool go = std::string(c.verdict) == "go";
        EXPECT_EQ(j.status, go ? 0 : 15) << j.out << j.err;
        json doc = parse_json(j.out);
        EXPECT_EQ(doc["verdict"], c.verdict) << j.out;
        EXPECT_EQ(doc["ok"], go);
        // An empty expected reason means the reasons list must be empty, not just free of some
        // text; the same holds for componentReason below.
        if (*c.reason != '\0')
            EXPECT_TRUE(any_contains(doc["reasons"], c.reason)) << doc["reasons"].dump();
        else
            EXPECT_TRUE(doc["reasons"].empty()) << doc["reasons"].dump();
        // The unsigned row gives no FQDD, so no component is checked for it.
        if (*c.fqdd != '\0') {
            const json *comp = component(doc, c.fqdd);
            ASSERT_NE(comp, nullptr) << j.out;
            EXPECT_EQ((*comp)["verdict"], c.componentVerdict) << comp->dump();
            if (*c.componentReason != '\0')
                EXPECT_TRUE(any_contains((*comp)["reasons"], c.componentReason)) << comp->dump();
            else
                EXPECT_TRUE((*comp)["reasons"].empty()) << comp->dump();
            // A row without a policy is one where the package does not apply, and the component
            // must then report applies false. Every checked component must still show a provider.
            if (c.policy != nullptr)
                EXPECT_EQ((*comp)["policy"], c.policy) << comp->dump();
            else
                EXPECT_FALSE((*comp)["applies"].get<bool>()) << comp->dump();
            EXPECT_TRUE((*comp)["provider"].get<bool>());
        }
        // The text report says the same.
        std::vector<std::string> textArgs(args.begin() + 1, args.end());
        CtlResult t = ctl(textArgs);
        EXPECT_EQ(t.status, j.status);
        EXPECT_NE(t.out.find(std::string("Verdict: ") + c.verdict + "\n"), std::string::npos) << t.out;
        EXPECT_TRUE(terminal_safe(t.out));
    }
    // Checked once after all rows: no row may leave a provider write, a temporary copy, or the
    // /fwupd/chassis and /tmp/zok_dest paths.
    EXPECT_EQ(writes(), std::vector<std::string>{}) << "a pre-flight writes to no component";
    EXPECT_EQ(count_temp_copies(r.root), 0);
    EXPECT_FALSE(exists(r.root.path("/fwupd/chassis")));
    EXPECT_FALSE(exists(r.root.path("/tmp/zok_dest")));
}

TEST_F(Preflight, ReportsSignaturePowerSpaceAndProviders)
{
    // Blade 1 is powered, and blade 2 has only a health_rc line, which the report must show as
    // slot 2 "empty".
    r.root.set_chassis(kChassisState + "blade.1.power=1\nblade.2.health_rc=0x5202\n");
    CtlResult j = ctl({"--json", "check", pkgs["@CHASSIS"], "--preflight"});
    json doc = parse_json(j.out);
    // The chassis package was built without signing, so its signature state is "unsigned"; the
    // table test still expects go for it with the blades off.
    EXPECT_EQ(doc["package"]["format"], "chassis");
    EXPECT_EQ(doc["package"]["signature"]["state"], "unsigned");
    EXPECT_EQ(doc["power"]["chassis_on"], true);
    EXPECT_EQ(doc["power"]["needs_blades_off"], true);
    EXPECT_EQ(doc["power"]["blades"],
              json::parse(R"([{"slot":1,"state":"on"},{"slot":2,"state":"empty"}])"));
    EXPECT_EQ(doc["providers"], 2);
    EXPECT_EQ(doc["update_running"]["state"], "none");
    // The declared sizes of fan.bin, psu.bin and metadata.txt.
    EXPECT_GT(doc["space"]["needed"].get<uint64_t>(), 8u);
    EXPECT_GT(doc["space"]["available"].get<uint64_t>(), doc["space"]["needed"].get<uint64_t>());
    // Scratch space for the chassis package is measured in /fwupd, while for the .zok package
    // below it is measured in /tmp.
    EXPECT_EQ(doc["space"]["directory"], r.root.path("/fwupd"));
    EXPECT_EQ(doc["space"]["fits"], true);

    CtlResult z = ctl({"--json", "check", pkgs["@BIOS"], "--preflight"});
    json zd = parse_json(z.out);
    EXPECT_EQ(zd["package"]["signature"]["state"], "valid");
    EXPECT_EQ(zd["space"]["directory"], r.root.path("/tmp"));
    EXPECT_EQ(zd["package"]["version"], "2.5.0");
    EXPECT_EQ(writes(), std::vector<std::string>{});
}

TEST_F(Preflight, UpdateOptionsNeedPreflightAndHelpNamesIt)
{
    // --force applies only to the pre-flight; without --preflight the command is a usage error
    // with exit status 2.
    CtlResult t = ctl({"check", pkgs["@BIOS"], "--force"});
    EXPECT_EQ(t.status, 2) << t.err;
    CtlResult h = ctl({"--help"});
    // The help text must show the pre-flight syntax and the exit code 15 line.
    for (const char *word : {"check URL --preflight", " 15  check --preflight: no-go"})
        EXPECT_NE(h.out.find(word), std::string::npos) << word;
}

// An update holding the semaphore is reported with its process and start;
// once that process is killed outright, as a dead holder that the next
// update recovers, which stops nothing.
TEST_F(Preflight, RunningAndDeadUpdateHolder)
{
    // The pipe lets the child report that it holds the semaphore before the parent runs ctl;
    // without it the check could run before the lock is taken and see no holder.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child returns 1 if it cannot take the semaphore or signal; otherwise pause keeps it
    // alive, still holding the semaphore, until it is killed.
    Child holder([&] {
        if (getNamedSemaphoreAndLock() != 0)
            return 1;
        char c = 'x';
        if (::write(ready[1], &c, 1) != 1)
            return 1;
        ::pause();
        return 0;
    });
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    // While the semaphore is held, the check is no-go (15), names the holder's pid in its reason,
    // and marks the component no-go too.
    CtlResult j = ctl({"--json", "check", pkgs["@BIOS"], "--preflight"});
    EXPECT_EQ(j.status, 15) << j.out << j.err;
    json doc = parse_json(j.out);
    EXPECT_EQ(doc["update_running"]["state"], "running");
    EXPECT_EQ(doc["update_running"]["pid"], holder.pid());
    EXPECT_TRUE(doc["update_running"]["since"].is_string());
    EXPECT_TRUE(any_contains(doc["reasons"], "another update is running (process " +
                                                 std::to_string(holder.pid())))
        << doc["reasons"].dump();
    EXPECT_EQ(component(doc, "BIOS.Setup.1-1")->at("verdict"), "no-go");

    EXPECT_EQ(writes(), std::vector<std::string>{});

    const pid_t dead = holder.pid();
    // SIGKILL gives the holder no chance to release the semaphore, so it stays held by a process
    // that no longer runs; wait then reaps the child.
    ASSERT_EQ(::kill(dead, SIGKILL), 0);
    int status = 0;
    ASSERT_TRUE(holder.wait(status));
    // A dead holder does not block the check: exit status 0, state "dead" with the old pid, and a
    // note that the next update recovers it.
    CtlResult d = ctl({"--json", "check", pkgs["@BIOS"], "--preflight"});
    EXPECT_EQ(d.status, 0) << d.out << d.err;
    json dd = parse_json(d.out);
    EXPECT_EQ(dd["update_running"]["state"], "dead");
    EXPECT_TRUE(any_contains(dd["notes"], "recovers it before the next update")) << dd["notes"].dump();
    EXPECT_EQ(dd["update_running"]["pid"], dead);
}

TEST_F(Preflight, FullScratchDiskIsANoGo)
{
    std::string why;
    // The callback runs in a private mount namespace so mount_full can fill /fwupd without
    // touching the host. The test passes only on Passed and is skipped on Unavailable, with why
    // giving the cause.
    const NamespaceRun run = run_in_mount_namespace(
        [&] {
            mount_full(r.root.path("/fwupd"));
            // If mount_full failed fatally, ctl is not run, since its result would not reflect a
            // full disk.
            if (::testing::Test::HasFatalFailure())
                return;
            // @CHASSIS is used because its scratch directory is /fwupd, the one just filled.
            CtlResult j = ctl({"--json", "check", pkgs["@CHASSIS"], "--preflight"});
            EXPECT_EQ(j.status, 15) << j.out << j.err;
            json doc = parse_json(j.out);
            EXPECT_EQ(doc["verdict"], "no-go");
            EXPECT_TRUE(any_contains(doc["reasons"], "space: no space left")) << j.out;
        },
        &why);
    if (run == NamespaceRun::Unavailable)
        GTEST_SKIP() << "no private mount namespace here: " << why;
    EXPECT_EQ(run, NamespaceRun::Passed);
}

// Revoking the key that signed a package stops it at the pre-flight and at
// the update alike, although the key's file is still among the trusted keys.
TEST_F(Preflight, PackageOfARevokedKeyIsANoGoAndIsNotInstalled)
{
    // The root starts with exactly one trusted key, not yet revoked; its fingerprint is what the
    // revocation file will list.
    CtlResult k = ctl({"--json", "keys"});
    ASSERT_EQ(k.status, 0) << k.err;
    json keys = parse_json(k.out)["keys"];
    ASSERT_EQ(keys.size(), 1u) << k.out;
    ASSERT_EQ(keys[0]["revoked"], false);
    const std::string fp = keys[0]["fingerprint"];
    // The revocation file has a comment line before the fingerprint, and the key's file stays
    // among the trusted keys.
    write_file(r.root.path("/etc/zokfw/keys.revoked"), "# retired\n" + fp + "\n");

    k = ctl({"--json", "keys"});
    EXPECT_EQ(parse_json(k.out)["keys"][0]["revoked"], true) << k.out;
    CtlResult j = ctl({"--json", "check", pkgs["@BIOS"], "--preflight"});
    EXPECT_EQ(j.status, 15) << j.out << j.err;
    json doc = parse_json(j.out);
    EXPECT_EQ(doc["package"]["signature"]["state"], "revoked") << j.out;
    EXPECT_EQ(doc["package"]["signature"]["fingerprint"], fp) << j.out;
    EXPECT_EQ(doc["verdict"], "no-go");

    // The update itself must also fail and, as writes() checks, reach no provider or power lock.
    CtlResult u = ctl({"update", pkgs["@BIOS"], "--index", "0"});
    EXPECT_NE(u.status, 0) << u.out << u.err;
    EXPECT_EQ(writes(), std::vector<std::string>{}) << "a revoked key's package reached a component";
}

} // namespace
