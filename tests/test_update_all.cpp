/*
 * Tests for updateAllComponents and zokfw_record_applies. Each UpdateAll test first gives
 * provider() an inventory and option text such as fail_oid or update_delay_ms, then builds a
 * package with zok_package or chassis_package and makes the call. It checks the return code
 * together with what the call leaves behind: overall and per-FQDD status slots, the update and
 * blob lines in journal(), the power lock and unlock lines in the platform journal, the semaphore
 * value and log lines. Background thread and fork cases follow the back end with wait_for,
 * wait_child and child_pid_from_log.
 */
#include "support/update_scenario.h"

#include "core/record.h"
#include "update/update_ops.h"
#include "zokfw/provider.h"
#include "zokfw/update.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using namespace zokfw::test;

namespace {

// Adds updates(), a view of journal() that keeps only single-file update calls.
class UpdateAll : public UpdateScenario {
protected:
    std::vector<std::string> updates()
    {
        std::vector<std::string> out;
        // A line starting "update oid=0x10 " is cut at the first space after the 11-character
        // prefix, giving "update oid=0x10", so comparisons ignore the rest of the line.
        for (const std::string &l : journal())
            if (l.compare(0, 11, "update oid=") == 0)
                out.push_back(l.substr(0, l.find(' ', 11)));
        return out;
    }
};

} // namespace

TEST(Applicability, OneRuleForDeviceAndChassisPackages)
{
    // Records from new_record are released with std::free, so the unique_ptr uses this deleter.
    struct Free {
        void operator()(ZokFWUpComponent *r) const { std::free(r); }
    };
    using Rec = std::unique_ptr<ZokFWUpComponent, Free>;
    // Builds a record with the given componentID (comp) and name; type is set after creation, with
    // 0 for device records.
    auto rec = [](uint8_t type, const char *comp, const char *name) {
        zokfw::RecordStrings s;
        s.comp = comp;
        s.name = name;
        Rec r(zokfw::new_record(s));
        r->type = type;
        return r;
    };
    const Rec deviceHead = rec(0, "100", "Alpha fw");
    const Rec anyDevice = rec(0, nullptr, "Any fw");
    const Rec chassisHead = rec(COMP_TYPE_CHASSIS, nullptr, "Chassis Infrastructure");
    const Rec fanEntry = rec(COMP_TYPE_CHASSIS, nullptr, "fan");
    const Rec alpha = rec(0, "100", "Alpha");
    const Rec noId = rec(0, nullptr, "Nameless");
    const Rec fan = rec(COMP_TYPE_CHASSIS, "FAN", "fan");
    const Rec psu = rec(COMP_TYPE_CHASSIS, "PSU", "psu");
    const Rec alphaNamedFan = rec(0, "100", "fan");
    // head is the package's first record, record the one being matched and comp the inventory
    // component. Under a device head the IDs must match, unless the record has none; then it
    // applies even to the fan. A chassis head applies to chassis components but not devices. A
    // chassis entry without ID matches only a chassis component of the same name. A null record or
    // component never applies.
    struct Case {
        const char *name;
        const ZokFWUpComponent *head, *record, *comp;
        int applies;
    } cases[] = {
        {"same componentID", deviceHead.get(), deviceHead.get(), alpha.get(), 1},
        {"other componentID", deviceHead.get(), deviceHead.get(), fan.get(), 0},
        {"component without ID", deviceHead.get(), deviceHead.get(), noId.get(), 0},
        {"record without ID", deviceHead.get(), anyDevice.get(), fan.get(), 1},
        {"no head: device rule", nullptr, anyDevice.get(), alpha.get(), 1},
        {"chassis head to chassis", chassisHead.get(), chassisHead.get(), psu.get(), 1},
        {"chassis head to device", chassisHead.get(), chassisHead.get(), alpha.get(), 0},
        {"entry by name", chassisHead.get(), fanEntry.get(), fan.get(), 1},
        {"entry, other name", chassisHead.get(), fanEntry.get(), psu.get(), 0},
        {"entry, device of that name", chassisHead.get(), fanEntry.get(), alphaNamedFan.get(), 0},
        {"no record", deviceHead.get(), nullptr, alpha.get(), 0},
        {"no component", deviceHead.get(), deviceHead.get(), nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.applies, zokfw_record_applies(c.head, c.record, c.comp)) << c.name;
}

TEST_F(UpdateAll, RequestEndsByWhatWasUpdated)
{
    // slotA and slotB are the slots of FQDD.A and FQDD.B, which the fail_oid cases pair with oid
    // 0x10 and 0x11; kNoSlot is expected where no component was tried.
    struct Case {
        const char *name;
        const char *extra;
        std::vector<ManifestDevice> devices;
        int rc;
        uint32_t current;
        uint32_t slotA, slotB;
    } cases[] = {
        {"all updated", "", kAlphaBeta, 0, UPD_STATUS_COMPLETE, UPD_STATUS_COMPLETE,
         UPD_STATUS_COMPLETE},
        // Some updated, some failed: partial, not complete.
        {"one fails", "fail_oid=0x11\n", kAlphaBeta, 0, UPD_STATUS_ERR_PARTIAL, UPD_STATUS_COMPLETE,
         UPD_STATUS_ERR_FAILED},
        // Nothing updated: failed, not complete.
        {"all fail", "fail_oid=0x10,0x11\n", kAlphaBeta, -1, UPD_STATUS_ERR_FAILED,
         UPD_STATUS_ERR_FAILED, UPD_STATUS_ERR_FAILED},
        {"nothing applies", "", {{"999", "Other fw", ""}}, -1, UPD_STATUS_ERR_FAILED, kNoSlot,
         kNoSlot},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        provider(kDeviceInventory, c.extra);
        const std::string url = zok_package(c.devices);
        // Both logs are removed so that log_has finds only lines written by this call.
        std::remove(root().path("/var/log/zokfw/platform.log").c_str());
        std::remove(root().path("/tmp/zokfwup.log").c_str());
        // One failure out of two still returns 0, with status PARTIAL; -1 comes only when nothing
        // was updated.
        EXPECT_EQ(c.rc, updateAllComponents(url.c_str(), nullptr, nullptr, BACKGROUND_INLINE, 0));
        EXPECT_EQ(c.current, current_status());
        // Overall progress reports index 0xffffffff and FQDD "ALL", while the ALL slot itself
        // stays at PREPARING.
        EXPECT_EQ(0xffffffffu, current_index());
        EXPECT_EQ("ALL", current_fqdd());
        EXPECT_EQ(UPD_STATUS_PREPARING, slot("ALL"));
        EXPECT_EQ(c.slotA, slot("FQDD.A"));
        EXPECT_EQ(c.slotB, slot("FQDD.B"));
        EXPECT_EQ(kNoSlot, slot("FQDD.C"));
        // Every case locks power with 0 and unlocks with 3, including the one where nothing
        // applied.
        EXPECT_EQ((std::vector<std::string>{"power_lock 0", "power_unlock 3"}),
                  root().platform_journal());
        EXPECT_EQ(1, semaphore_value());
        EXPECT_EQ(c.rc != 0, log_has("Did not update any components 0\n"));
        // With a single manifest device that matches nothing, no per-component line and no update
        // call appear.
        if (c.devices.size() == 1) {
            EXPECT_FALSE(log_has("Update not performed")) << "nothing is logged per component";
            EXPECT_TRUE(updates().empty());
        }
    }
}

TEST_F(UpdateAll, ChassisPackageGoesAsOneBlobToChassisComponentsOnly)
{
    // Device components come first in the inventory: none of them may
    // receive a chassis file, and the blob goes to the first chassis
    // component whose provider takes it. The chassis being off does not
    // matter here; only the blades are checked.
    struct Case {
        const char *name;
        const char *extra;
        uint32_t flags;
        int rc;
        std::vector<std::string> blobs; // "blob oid=..." lines, in order
        std::vector<std::string> entries;
        uint32_t current, chassis, fan, psu;
    } cases[] = {
        {"force-only entry left out", "", 0, 0, {"blob oid=0x100"}, {"psu"}, UPD_STATUS_COMPLETE,
         UPD_STATUS_COMPLETE, kNoSlot, UPD_STATUS_COMPLETE},
        {"forced", "", UPD_FLAG_FORCE, 0, {"blob oid=0x100"}, {"fan", "psu"}, UPD_STATUS_COMPLETE,
         UPD_STATUS_COMPLETE, UPD_STATUS_COMPLETE, UPD_STATUS_COMPLETE},
        // The chassis refuses; the fan's turn carries the psu as well.
        {"first target refuses", "fail_oid=0x100\n", 0, 0, {"blob oid=0x100", "blob oid=0x101"},
         {"psu", "psu"}, UPD_STATUS_ERR_PARTIAL, UPD_STATUS_ERR_FAILED, UPD_STATUS_COMPLETE,
         UPD_STATUS_COMPLETE},
        {"every target refuses", "fail_oid=0x100,0x101,0x102\n", 0, -1,
         {"blob oid=0x100", "blob oid=0x101", "blob oid=0x102"}, {"psu", "psu", "psu"},
         UPD_STATUS_ERR_FAILED, UPD_STATUS_ERR_FAILED, UPD_STATUS_ERR_FAILED, UPD_STATUS_ERR_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Device components come first in the inventory, then the chassis ones.
        provider(std::string(kDeviceInventory) + kChassisInventory, c.extra);
        const std::string url = chassis_package();
        root().set_chassis("chassis_power_state=1\nblade_slots=2\n");
        std::remove(root().path("/var/log/zokfw/platform.log").c_str());
        EXPECT_EQ(c.rc, updateAllComponents(url.c_str(), nullptr, nullptr, BACKGROUND_INLINE, c.flags));
        std::vector<std::string> blobs, entries;
        for (const std::string &l : journal()) {
            // "blob oid=" is 9 characters, so cutting at the next space keeps "blob oid=0x100".
            if (l.compare(0, 5, "blob ") == 0)
                blobs.push_back(l.substr(0, l.find(' ', 9)));
            // The entry name is taken between the 16-character "blob_entry name=" and the next
            // space.
            if (l.compare(0, 16, "blob_entry name=") == 0)
                entries.push_back(l.substr(16, l.find(' ', 16) - 16));
        }
        EXPECT_EQ(c.blobs, blobs);
        EXPECT_EQ(c.entries, entries);
        EXPECT_TRUE(updates().empty()) << "no file goes through the single-file update";
        EXPECT_EQ(c.current, current_status());
        EXPECT_EQ(c.chassis, slot("FQDD.Chassis"));
        EXPECT_EQ(c.fan, slot("FQDD.Fan"));
        EXPECT_EQ(c.psu, slot("FQDD.PSU"));
        for (const char *device : {"FQDD.A", "FQDD.B", "FQDD.C"})
            EXPECT_EQ(kNoSlot, slot(device)) << device;
        // A chassis package locks power with 1, while a device package uses 0.
        EXPECT_EQ((std::vector<std::string>{"power_lock 1", "power_unlock 3"}),
                  root().platform_journal());
        EXPECT_FALSE(exists(root().path("/fwupd/chassis")));
    }
}

TEST_F(UpdateAll, ChassisPackageWithoutChassisComponentsUpdatesNothing)
{
    provider(kDeviceInventory);
    const std::string url = chassis_package();
    // Even forced, a chassis package finds no target among device components, so no blob is sent
    // and the call returns -1.
    EXPECT_EQ(-1, updateAllComponents(url.c_str(), nullptr, nullptr, BACKGROUND_INLINE, UPD_FLAG_FORCE));
    EXPECT_EQ(0, count_prefix(journal(), "blob"));
    EXPECT_TRUE(updates().empty());
    EXPECT_EQ(UPD_STATUS_ERR_FAILED, current_status());
    EXPECT_TRUE(log_has("Did not update any components 0\n"));
}

TEST_F(UpdateAll, ComponentNamedTwiceInTheManifestIsUpdatedOnce)
{
    provider(kDeviceInventory);
    // Two manifest entries share componentID "100"; the journal must show 0x10 only once, followed
    // by 0x11.
    const std::string url =
        zok_package({{"100", "Alpha fw", ""}, {"100", "Alpha fw again", ""}, {"101", "Beta fw", ""}});
    ASSERT_EQ(0, updateAllComponents(url.c_str(), nullptr, nullptr, BACKGROUND_INLINE, 0));
    EXPECT_EQ((std::vector<std::string>{"update oid=0x10", "update oid=0x11"}), updates());
    EXPECT_EQ(UPD_STATUS_COMPLETE, current_status());
}

TEST_F(UpdateAll, RefusalsAndFailuresBeforeTheUpdate)
{
    struct Case {
        const char *name;
        const char *inventory;
        const char *chassis;
        bool chassisPackage;
        int rc;
        uint32_t status;
        const char *logLine;
    } cases[] = {
        {"empty inventory", "", "", false, -1, UPD_STATUS_ERR_NO_COMPONENTS,
         "No updateable components found\n"},
        {"blades on", kChassisInventory, "blade_slots=2\nblade.1.health=0x200\n", true, -1,
         UPD_STATUS_ERR_BLADES_ON,
         "updateAllComponents_logic: One of more components requires the blades to be off and one "
         "or more blades are on!\n"},
        {"power lock refused", kDeviceInventory, "power_lock_result=2\n", false, -1,
         UPD_STATUS_ERR_POWER_LOCK, "updateAllComponents_logic: lockPowerState fialed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        provider(c.inventory);
        const std::string url = c.chassisPackage ? chassis_package() : zok_package(kAlphaBeta);
        root().set_chassis(c.chassis);
        std::remove(root().path("/var/log/zokfw/platform.log").c_str());
        EXPECT_EQ(c.rc, updateAllComponents(url.c_str(), nullptr, nullptr, BACKGROUND_INLINE, 0));
        EXPECT_EQ(c.status, current_status());
        EXPECT_EQ(c.status, slot("ALL"));
        EXPECT_TRUE(log_has(c.logLine));
        // Each refusal comes before any update: power is never unlocked or left locked, the
        // semaphore is back at 1, and neither the chassis directory nor /tmp/zok_dest remains.
        EXPECT_TRUE(updates().empty());
        EXPECT_EQ(0, count_prefix(root().platform_journal(), "power_unlock"));
        EXPECT_EQ(0u, shm()->powerLocked);
        EXPECT_EQ(1, semaphore_value());
        EXPECT_FALSE(exists(root().path("/fwupd/chassis")));
        EXPECT_FALSE(exists(root().path("/tmp/zok_dest")));
    }
}

TEST_F(UpdateAll, OverrideActionIsClearedAndThePasswordMasked)
{
    provider(kDeviceInventory);
    const std::string url = zok_package(kAlphaBeta);
    // Set to a nonzero value beforehand, so reading 0 afterwards shows the call cleared it.
    shm()->overridePowerFlag = 4;
    ASSERT_EQ(0, updateAllComponents(url.c_str(), "admin", "hunter2", BACKGROUND_INLINE,
                                     UPD_FLAG_FACTORY_MODE));
    EXPECT_EQ(0u, shm()->overridePowerFlag);
    EXPECT_EQ((std::vector<std::string>{"power_lock 0", "power_unlock 3"}), root().platform_journal());
    EXPECT_EQ(std::string::npos, root().log().find("hunter2"));
    // The entry line masks the password with eight stars and prints the flags as a number, 8 for
    // UPD_FLAG_FACTORY_MODE here.
    EXPECT_TRUE(log_has("updateAllComponents: Entered url = " + url +
                        " username = admin password = ******** backgroundtype = 0 flags = 8\n"));
    // A null url and the unknown background type 7 both return -1; the latter still logs its entry
    // line, with the null password shown as "(null)".
    EXPECT_EQ(-1, updateAllComponents(nullptr, nullptr, nullptr, BACKGROUND_INLINE, 0));
    EXPECT_EQ(-1, updateAllComponents(url.c_str(), nullptr, nullptr, 7, 0));
    EXPECT_TRUE(log_has("password = (null) backgroundtype = 7"));
}

TEST_F(UpdateAll, ConcurrentRequestsRunOneAfterTheOther)
{
    // Each update takes 400 ms, so the first request is still running when the second arrives.
    provider(kDeviceInventory, "update_delay_ms=400\n");
    const std::string url = zok_package(kAlphaBeta);
    ASSERT_EQ(0, updateAllComponents(url.c_str(), nullptr, nullptr, BACKGROUND_THREAD, 0));
    // Waiting for the first update call makes sure the first request has started before the second
    // is made.
    ASSERT_TRUE(wait_for([&] { return updates().size() == 1; }));
    // Returns 0 at once; the second request's thread waits its turn.
    ASSERT_EQ(0, updateAllComponents(url.c_str(), nullptr, nullptr, BACKGROUND_THREAD, 0));

    // A request by index is refused by its probe meanwhile.
    const uint32_t idx[] = {2};
    EXPECT_EQ(-1, updateComponentsByIndex(1, idx, url.c_str(), nullptr, nullptr,
                                          BACKGROUND_INLINE, 0));

    // Done when both requests have logged two updates each, the semaphore is back at 1 and power
    // was unlocked twice.
    ASSERT_TRUE(wait_for([&] {
        return updates().size() == 4 && semaphore_value() == 1 &&
               count_prefix(root().platform_journal(), "power_unlock") == 2;
    }));
    // Two complete 0x10, 0x11 runs in sequence show that the requests did not interleave.
    EXPECT_EQ((std::vector<std::string>{"update oid=0x10", "update oid=0x11", "update oid=0x10",
                                        "update oid=0x11"}),
              updates());
    std::vector<std::string> power;
    for (const std::string &l : root().platform_journal())
        if (l.compare(0, 5, "power") == 0)
            power.push_back(l);
    // Lock and unlock alternate, so the power lock is never taken twice at once.
    EXPECT_EQ((std::vector<std::string>{"power_lock 0", "power_unlock 3", "power_lock 0",
                                        "power_unlock 3"}),
              power);
    // Each background thread logs its name once.
    EXPECT_EQ(2, count_prefix(root().platform_journal(), "thread_name UpdAllComponents"));
    EXPECT_EQ(UPD_STATUS_COMPLETE, current_status());
}

TEST_F(UpdateAll, ForkedBackEndReturnsItsResultIntoTheCallersCode)
{
    provider(kDeviceInventory);
    const std::string url = zok_package(kAlphaBeta);
    const pid_t self = ::getpid();
    // With BACKGROUND_FORK the call returns in both processes, and rc gives each side its own
    // result.
    int rc = updateAllComponents(url.c_str(), nullptr, nullptr, BACKGROUND_FORK, 0);
    // The back end leaves at once, with 0 or 2, so it never runs the rest of the test; its exit
    // status carries its result to wait_child.
    if (::getpid() != self)
        ::_exit(rc == 0 ? 0 : 2);
    ASSERT_EQ(0, rc);
    // The back end's pid is read from the log line written by updateAllComponents.
    const pid_t backend = child_pid_from_log(root(), "updateAllComponents");
    int status = -1;
    ASSERT_TRUE(wait_child(backend, status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(UPD_STATUS_COMPLETE, current_status());
    EXPECT_EQ(UPD_STATUS_COMPLETE, slot("FQDD.B"));
    EXPECT_EQ(1, semaphore_value());
}

TEST_F(UpdateAll, SigtermToAForkedBackEndStillWaitingDoesNotReleaseTheSemaphore)
{
    provider(kDeviceInventory);
    const std::string url = zok_package(kAlphaBeta);
    ASSERT_TRUE(semaphore_take()); // another update holds it
    shm()->overridePowerFlag = 5;  // the back end clears it just before it waits
    const pid_t self = ::getpid();
    int rc = updateAllComponents(url.c_str(), nullptr, nullptr, BACKGROUND_FORK, 0);
    if (::getpid() != self)
        ::_exit(rc == 0 ? 0 : 2);
    ASSERT_EQ(0, rc);
    const pid_t backend = child_pid_from_log(root(), "updateAllComponents");
    // Read atomically because another process writes it; once it is 0 the back end has reached its
    // wait.
    ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&shm()->overridePowerFlag, __ATOMIC_RELAXED) == 0; }));

    ::kill(backend, SIGTERM);
    // After SIGTERM the waiting back end exits with status 1 and sets backendKilled.
    int status = -1;
    ASSERT_TRUE(wait_child(backend, status));
    EXPECT_EQ(1, status);
    EXPECT_EQ(0, semaphore_value()) << "the holder's semaphore was not posted by the killed waiter";
    EXPECT_EQ(1u, shm()->backendKilled);
    // The test releases the semaphore it took, restoring 1.
    semaphore_post();
    EXPECT_EQ(1, semaphore_value());
    // The killed back end never updated anything.
    EXPECT_TRUE(updates().empty());
}
