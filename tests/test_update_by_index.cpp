/*
 * Drives updateComponentsByIndex end to end on top of the UpdateScenario fixture. Each test
 * configures a provider inventory, builds a package, makes the call inline, on a thread or in a
 * forked back end, and then inspects the outcome. The checks cover the return code, the current
 * status, index and FQDD, each FQDD's last status slot, the provider and platform journals, the
 * log, the shared power flags and the named semaphore. The provider and package must be set up
 * before each call. Files and statuses left by an earlier case are removed or reset first so that
 * each check sees only that call's effects.
 */
#include "support/fetch_servers.h"
#include "support/update_scenario.h"

#include "update/update_ops.h"
#include "zokfw/provider.h"
#include "zokfw/update.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace zokfw::test;

namespace {

// Adds nothing to UpdateScenario; it only groups these tests under their own name.
class ByIndex : public UpdateScenario {};

} // namespace

TEST_F(ByIndex, RecordsPathWritesEveryStepAndResult)
{
    // Here extra is appended to the provider's configuration, and rc, current, index and fqdd are
    // the expected return value and request status. Each slot field is one FQDD's expected last
    // status, with kNoSlot where that FQDD gets no status at all. A whole-request outcome shows as
    // index 0xffffffff with FQDD "ALL". In "later position fails", index 1 fails after index 0
    // succeeds, so the request ends partial with index 1 and FQDD.B.
    struct Case {
        const char *name;
        const char *extra;
        std::vector<uint32_t> indexes;
        int rc;
        uint32_t current;
        uint32_t index;
        const char *fqdd;
        uint32_t slotA, slotB, slotC;
    } cases[] = {
        {"all updated", "", {0, 1}, 0, UPD_STATUS_COMPLETE, 0xffffffffu, "ALL",
         UPD_STATUS_COMPLETE, UPD_STATUS_COMPLETE, kNoSlot},
        // A failure at the first position followed by a success ends complete.
        {"first position fails", "fail_oid=0x10\n", {0, 1}, 0, UPD_STATUS_COMPLETE, 0xffffffffu,
         "ALL", UPD_STATUS_ERR_FAILED, UPD_STATUS_COMPLETE, kNoSlot},
        {"later position fails", "fail_oid=0x11\n", {0, 1}, 0, UPD_STATUS_ERR_PARTIAL, 1, "FQDD.B",
         UPD_STATUS_COMPLETE, UPD_STATUS_ERR_FAILED, kNoSlot},
        {"first alone fails", "fail_oid=0x10\n", {0}, -1, UPD_STATUS_ERR_FAILED, 0, "FQDD.A",
         UPD_STATUS_ERR_FAILED, kNoSlot, kNoSlot},
        {"no record applies", "", {2}, -1, UPD_STATUS_ERR_FAILED, 0xffffffffu, "ALL", kNoSlot,
         kNoSlot, UPD_STATUS_ERR_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        provider(kDeviceInventory, c.extra);
        const std::string url = zok_package(kAlphaBeta);
        // Resets the "ALL" status to 0 so the previous case's result cannot satisfy this case's
        // expectations.
        ASSERT_EQ(0, save_status_by_fqdd("ALL", 0));
        // Removing the platform log makes the platform journal checked below hold only this case's
        // entries.
        std::remove(root().path("/var/log/zokfw/platform.log").c_str());
        std::remove(root().path("/tmp/zokfwup.log").c_str());

        // The two null pointers are the username and password. BACKGROUND_INLINE runs the whole
        // update before returning, so every check below sees the final state.
        EXPECT_EQ(c.rc, updateComponentsByIndex(static_cast<uint32_t>(c.indexes.size()),
                                                c.indexes.data(), url.c_str(), nullptr, nullptr,
                                                BACKGROUND_INLINE, 0));
        EXPECT_EQ(c.current, current_status());
        EXPECT_EQ(c.index, current_index());
        EXPECT_EQ(c.fqdd, current_fqdd());
        EXPECT_EQ(c.slotA, slot("FQDD.A"));
        EXPECT_EQ(c.slotB, slot("FQDD.B"));
        EXPECT_EQ(c.slotC, slot("FQDD.C"));
        // The power is locked once with 0 and unlocked once with 3 whatever the outcome, including
        // the cases that return -1.
        EXPECT_EQ((std::vector<std::string>{"power_lock 0", "power_unlock 3"}),
                  root().platform_journal());
        // After the call, powerLocked is back to 0 and the semaphore is back at 1, so the request
        // has released everything it took.
        EXPECT_EQ(0u, shm()->powerLocked);
        EXPECT_EQ(1, semaphore_value());
        EXPECT_TRUE(exists(url.substr(7))) << "a file:// package stays without the delete flag";
        EXPECT_FALSE(exists(root().path("/tmp/zok_dest"))) << "the preparation is cleaned up";
        if (c.rc != 0) {
            EXPECT_TRUE(log_has("Did not update any components 0\n"));
        }
    }
    // The log builds up across all five cases, so this order check spans lines written by
    // different calls in the loop.
    EXPECT_TRUE(log_in_order({"updateComponentsByIndex_logic: Downloading file...\n",
                              "updateComponentsByIndex_logic: Finding parser for file...\n",
                              "updateComponentsByIndex_logic: Getting Pacakage Data...\n",
                              "updateComponentsByIndex_logic: Getting Payload Data...\n",
                              "Does 34 || (102 == 100)?\n", "Does 34 || (102 == 101)?\n",
                              "Did not update any components 0\n"}));
}

// Checks that the password is masked as eight asterisks in the entry log line while the username
// is shown.
TEST_F(ByIndex, EntryLineNeverShowsThePassword)
{
    provider(kDeviceInventory);
    const std::string url = zok_package(kAlphaBeta);
    const uint32_t idx[] = {0};
    ASSERT_EQ(0, updateComponentsByIndex(1, idx, url.c_str(), "admin", "s3cr3t-pw",
                                         BACKGROUND_INLINE, 0));
    // A call with no credentials and flags 0x4000 is expected to log "(null)" for both credentials
    // and "flags = 4000", so the flags are printed in hex.
    ASSERT_EQ(0, updateComponentsByIndex(1, idx, url.c_str(), nullptr, nullptr, BACKGROUND_INLINE,
                                         0x4000));
    const std::string log = root().log();
    EXPECT_EQ(std::string::npos, log.find("s3cr3t")) << log;
    EXPECT_TRUE(log_in_order({"updateComponentsByIndex: Entered indexCount = 1 indexes = ",
                              " url = " + url + " username = admin password = ******** "
                              "backgroundtype = 0 flags = 0\n",
                              " username = (null) password = (null) backgroundtype = 0 flags = "
                              "4000\n"}));
}

TEST_F(ByIndex, FlagsDecideFileDeletionAndThePowerAction)
{
    // Flags 0 keep the package file and reset overridePowerFlag to 0. Delete plus factory mode
    // removes the file and leaves 4, which the unlock call also uses.
    struct Case {
        uint32_t flags;
        bool fileKept;
        uint32_t override;
        const char *unlock;
    } cases[] = {
        {0, true, 0, "power_unlock 3"},
        {UPD_FLAG_DELETE_FILE | UPD_FLAG_FACTORY_MODE, false, 4, "power_unlock 4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        provider(kDeviceInventory);
        const std::string url = zok_package(kAlphaBeta);
        std::remove(root().path("/var/log/zokfw/platform.log").c_str());
        // Seeding 9 shows that the call overwrites the override flag in both cases rather than
        // leaving the old value.
        shm()->overridePowerFlag = 9;
        const uint32_t idx[] = {1};
        ASSERT_EQ(0, updateComponentsByIndex(1, idx, url.c_str(), nullptr, nullptr,
                                             BACKGROUND_INLINE, c.flags));
        EXPECT_EQ(c.fileKept, exists(url.substr(7)));
        EXPECT_EQ(c.override, shm()->overridePowerFlag) << "factory mode leaves its action behind";
        EXPECT_EQ((std::vector<std::string>{"power_lock 0", c.unlock}), root().platform_journal());
    }
}

// With a chassis package, the requested chassis components go to the provider as a single blob
// request instead of one update per file.
TEST_F(ByIndex, ChassisPackageGoesAsOneBlob)
{
    // Inventory: devices A, B, C at 0-2, then Chassis, Fan, PSU at 3-5.
    struct Case {
        // The blob field lists the expected provider journal lines that start with "blob", with
        // %ROOT% standing for the scenario root directory. The remaining fields are the expected
        // slots.
        const char *name;
        uint32_t flags;
        std::vector<uint32_t> indexes;
        int rc;
        std::vector<std::string> blob;
        uint32_t deviceA, chassis, fan, psu;
    } cases[] = {
        // The fan is force-only: not carried, so not updated.
        {"fan not forced", 0, {3, 4}, 0,
         {"blob oid=0x100 size=408 dir=%ROOT%/fwupd/chassis version=1.2.3 count=1",
          "blob_entry name=psu file=psu.bin id=0x20 version=1.50 flags=0x80000000"},
         kNoSlot, UPD_STATUS_COMPLETE, UPD_STATUS_ERR_FAILED, kNoSlot},
        // The later requested components the blob carried take its result.
        {"forced", UPD_FLAG_FORCE, {3, 4, 5}, 0,
         {"blob oid=0x100 size=608 dir=%ROOT%/fwupd/chassis version=1.2.3 count=2",
          "blob_entry name=fan file=fan.bin id=0x10 version=2.00 flags=0x1",
          "blob_entry name=psu file=psu.bin id=0x20 version=1.50 flags=0x80000001"},
         kNoSlot, UPD_STATUS_COMPLETE, UPD_STATUS_COMPLETE, UPD_STATUS_COMPLETE},
        {"psu carried", 0, {3, 5}, 0,
         {"blob oid=0x100 size=408 dir=%ROOT%/fwupd/chassis version=1.2.3 count=1",
          "blob_entry name=psu file=psu.bin id=0x20 version=1.50 flags=0x80000000"},
         kNoSlot, UPD_STATUS_COMPLETE, kNoSlot, UPD_STATUS_COMPLETE},
        // A device component never receives the chassis package.
        {"device first", 0, {0, 5}, 0,
         {"blob oid=0x102 size=408 dir=%ROOT%/fwupd/chassis version=1.2.3 count=1",
          "blob_entry name=psu file=psu.bin id=0x20 version=1.50 flags=0x80000000"},
         UPD_STATUS_ERR_FAILED, kNoSlot, kNoSlot, UPD_STATUS_COMPLETE},
        {"device alone", UPD_FLAG_FORCE, {0}, -1, {}, UPD_STATUS_ERR_FAILED, kNoSlot, kNoSlot,
         kNoSlot},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The inventory puts devices A to C at indexes 0 to 2 and chassis entries after them, as
        // the comment above the cases says.
        provider(std::string(kDeviceInventory) + kChassisInventory);
        const std::string url = chassis_package();
        std::remove(root().path("/var/log/zokfw/platform.log").c_str());
        // Clears the provider journal so that only this case's blob and update lines are counted.
        std::remove(root().path("/providers/provA.so.journal").c_str());
        ASSERT_EQ(0, save_status_by_fqdd("ALL", 0));
        EXPECT_EQ(c.rc, updateComponentsByIndex(static_cast<uint32_t>(c.indexes.size()),
                                                c.indexes.data(), url.c_str(), nullptr, nullptr,
                                                BACKGROUND_INLINE, c.flags));
        // Keeps only the blob lines from the provider journal, in the order they were written.
        std::vector<std::string> blob;
        for (const std::string &l : journal())
            if (l.compare(0, 4, "blob") == 0)
                blob.push_back(l);
        std::vector<std::string> expected;
        // Each %ROOT% marker (six characters) is replaced with the scenario's root directory, so
        // the expected paths match what the provider logged.
        for (std::string l : c.blob) {
            size_t at = l.find("%ROOT%");
            if (at != std::string::npos)
                l.replace(at, 6, root().dir());
            expected.push_back(l);
        }
        EXPECT_EQ(expected, blob) << "one blob request at most";
        // Chassis files never reach the per-file update path, even when a device component is also
        // requested.
        EXPECT_EQ(0, count_prefix(journal(), "update oid")) << "no chassis file goes one by one";
        // Because these chassis cases return 0, the request ends complete even when one requested
        // component, such as the unforced fan, is marked failed.
        EXPECT_EQ(c.rc == 0 ? UPD_STATUS_COMPLETE : UPD_STATUS_ERR_FAILED, current_status());
        EXPECT_EQ(c.deviceA, slot("FQDD.A"));
        EXPECT_EQ(c.chassis, slot("FQDD.Chassis"));
        EXPECT_EQ(c.fan, slot("FQDD.Fan"));
        EXPECT_EQ(c.psu, slot("FQDD.PSU"));
        // The package needs the blades off: the lock forces them off.
        EXPECT_EQ((std::vector<std::string>{"power_lock 1", "power_unlock 3"}),
                  root().platform_journal());
        // The unpacked chassis directory is removed after the update, whatever the result.
        EXPECT_FALSE(exists(root().path("/fwupd/chassis")));
    }
}

// A component is passed to the provider only once per request, whether the manifest names it twice
// or the caller lists its index twice.
TEST_F(ByIndex, ComponentIsUpdatedOncePerRequest)
{
    // Named twice by the manifest, or asked for twice by the caller.
    struct Case {
        const char *name;
        std::vector<ManifestDevice> devices;
        std::vector<uint32_t> indexes;
    } cases[] = {
        {"manifest", {{"100", "Alpha fw", ""}, {"100", "Alpha fw again", ""}}, {0}},
        {"indexes", kAlphaBeta, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        provider(kDeviceInventory);
        const std::string url = zok_package(c.devices);
        ASSERT_EQ(0, updateComponentsByIndex(static_cast<uint32_t>(c.indexes.size()),
                                             c.indexes.data(), url.c_str(), nullptr, nullptr,
                                             BACKGROUND_INLINE, 0));
        // Exactly one update for oid 0x10 in both cases.
        EXPECT_EQ(1, count_prefix(journal(), "update oid=0x10 "));
        EXPECT_EQ(UPD_STATUS_COMPLETE, slot("FQDD.A"));
        EXPECT_EQ(UPD_STATUS_COMPLETE, current_status());
    }
}

// Blade and chassis power checks, and the power lock itself, can refuse the request before any
// provider update is attempted.
TEST_F(ByIndex, PowerPreconditionsRefuseBeforeAnythingIsWritten)
{
    struct Case {
        const char *name;
        bool chassisPackage;
        const char *chassis;
        uint32_t flags;
        int rc;
        uint32_t status;
        std::vector<std::string> platform;
        const char *logLine;
    } cases[] = {
        {"blades on", true, "blade_slots=2\nblade.2.power=1\n", 0, -1, UPD_STATUS_ERR_BLADES_ON, {},
         "updateComponentsByIndex_logic: One of more components requires the blades to be off and "
         "one or more blades are on!\n"},
        {"chassis off", false, "chassis_power_state=1\n", 0, -1, UPD_STATUS_ERR_CHASSIS_OFF, {},
         "updateComponentsByIndex_logic: One of more components requires the chassis to be on and "
         "the chassis is off!\n"},
        {"override skips the checks", true, "blade_slots=2\nblade.2.power=1\n",
         UPD_FLAG_OVERRIDE_POWER, 0, UPD_STATUS_COMPLETE, {"power_lock 1", "power_unlock 3"},
         "updateComponentsByIndex_logic: Override flag is set! Will Force the blades off and skip "
         "blade power check!\n"},
        {"power lock refused", false, "power_lock_result=3\n", 0, -1, UPD_STATUS_ERR_POWER_LOCK,
         {"power_lock 0"}, "updateComponentsByIndex_logic: lockPowerState fialed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string url;
        // A chassis package needs the blades off. A device package for a KOLV controller needs the
        // chassis on, as the branch below notes.
        if (c.chassisPackage) {
            provider(kChassisInventory);
            url = chassis_package();
        } else {
            // A KOLV device whose installed component does not need the
            // blades off: the package needs the chassis on.
            provider(kDeviceInventory);
            url = zok_package({{"100", "KOLV controller", ""}});
        }
        // Writes the chassis and blade state that the precondition checks read, for example one
        // blade slot reporting power on.
        root().set_chassis(c.chassis);
        std::remove(root().path("/var/log/zokfw/platform.log").c_str());
        std::remove(root().path("/providers/provA.so.journal").c_str());
        const uint32_t idx[] = {0};
        EXPECT_EQ(c.rc, updateComponentsByIndex(1, idx, url.c_str(), nullptr, nullptr,
                                                BACKGROUND_INLINE, 0 | c.flags));
        EXPECT_EQ(c.status, current_status());
        // Refusals from the precondition checks leave no platform entries. A refused power lock
        // leaves only its own "power_lock 0" attempt and no unlock.
        EXPECT_EQ(c.platform, root().platform_journal());
        // A provider request happens only when the call succeeds: a blob for the chassis package
        // and a single update for the device package.
        EXPECT_EQ(c.rc == 0 ? 1 : 0, count_prefix(journal(), c.chassisPackage ? "blob oid" : "update oid"));
        EXPECT_TRUE(log_has(c.logLine));
        EXPECT_EQ(0u, shm()->powerLocked) << "a refused lock is not reported as held";
        EXPECT_EQ(1, semaphore_value());
        EXPECT_FALSE(exists(root().path("/fwupd/chassis")));
        EXPECT_FALSE(exists(root().path("/tmp/zok_dest")));
    }
}

// Index 9 in the middle of {0, 9, 1} is not in the inventory. Index 0 is updated, then the request
// stops before index 1.
TEST_F(ByIndex, UnknownIndexStopsTheRequestAndUnlocks)
{
    provider(kDeviceInventory);
    const std::string url = zok_package(kAlphaBeta);
    const uint32_t idx[] = {0, 9, 1};
    EXPECT_EQ(-1, updateComponentsByIndex(3, idx, url.c_str(), nullptr, nullptr, BACKGROUND_INLINE, 0));
    // The failing index, 9, is reported against "ALL" rather than against a component's FQDD.
    EXPECT_EQ(UPD_STATUS_ERR_NO_COMPONENT, current_status());
    EXPECT_EQ(9u, current_index());
    EXPECT_EQ("ALL", current_fqdd());
    EXPECT_EQ(UPD_STATUS_COMPLETE, slot("FQDD.A")) << "earlier positions stay updated";
    // FQDD.B was marked preparing before the loop started and is never touched again, because the
    // request stops at index 9.
    EXPECT_EQ(UPD_STATUS_PREPARING, slot("FQDD.B"));
    EXPECT_EQ((std::vector<std::string>{"power_lock 0", "power_unlock 3"}), root().platform_journal());
    EXPECT_TRUE(log_has("updateComponentsByIndex_logic: failed to get component with index 9\n"));
    EXPECT_EQ(1, semaphore_value());
}

// A missing package returns -3 with a download error. A file that is not a package returns -1 with
// a package error. Each failure raises one platform event.
TEST_F(ByIndex, FetchAndRecognitionFailuresEndTheRequest)
{
    provider(kDeviceInventory);
    const std::string text = root().path("/pkgs/readme.txt");
    write_file(text, "no package\n");
    struct Case {
        std::string url;
        int rc;
        uint32_t status;
        const char *event;
    } cases[] = {
        {"file://" + root().path("/pkgs/none.zip"), -3, UPD_STATUS_ERR_DOWNLOAD, "event RED006"},
        {"file://" + text, -1, UPD_STATUS_ERR_PACKAGE, "event RED007"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        std::remove(root().path("/var/log/zokfw/platform.log").c_str());
        const uint32_t idx[] = {0, 1};
        EXPECT_EQ(c.rc, updateComponentsByIndex(2, idx, c.url.c_str(), nullptr, nullptr,
                                                BACKGROUND_INLINE, 0));
        // Both requested components take the request's failure status as well.
        EXPECT_EQ(c.status, current_status());
        EXPECT_EQ("ALL", current_fqdd());
        EXPECT_EQ(c.status, slot("FQDD.A"));
        EXPECT_EQ(c.status, slot("FQDD.B"));
        EXPECT_EQ(std::vector<std::string>{c.event}, root().platform_journal());
        EXPECT_EQ(1, semaphore_value());
    }
    // The unrecognised file survives because the flags did not ask for deletion.
    EXPECT_TRUE(exists(text));
}

// A zero index count, null indexes, a null URL or background type 3 each make the public entry
// point return -1.
TEST_F(ByIndex, ArgumentsAndBackgroundTypeAreChecked)
{
    provider(kDeviceInventory);
    const uint32_t idx[] = {0};
    EXPECT_EQ(-1, updateComponentsByIndex(0, idx, "file:///x", nullptr, nullptr, 0, 0));
    EXPECT_EQ(-1, updateComponentsByIndex(1, nullptr, "file:///x", nullptr, nullptr, 0, 0));
    EXPECT_EQ(-1, updateComponentsByIndex(1, idx, nullptr, nullptr, nullptr, 0, 0));
    EXPECT_EQ(-1, updateComponentsByIndex(1, idx, "file:///x", nullptr, nullptr, 3, 0));
    // Called directly, the logic function treats a zero count as having nothing to do: it returns
    // 0 and logs a note.
    EXPECT_EQ(0, updateComponentsByIndex_logic(0, nullptr, nullptr, nullptr, nullptr, 0, 0));
    EXPECT_TRUE(log_has("updateComponentsByIndex_logic: Not asked to update anything?\n"));
    // The provider journal either does not exist or holds no update lines.
    EXPECT_TRUE(journal().empty() || count_prefix(journal(), "update") == 0);
}

TEST_F(ByIndex, ThreadRunsDetachedAndASecondRequestIsRefused)
{
    // The 1500 ms provider delay keeps the background thread busy long enough for the second
    // request to arrive while it runs.
    provider(kDeviceInventory, "update_delay_ms=1500\n");
    const std::string url = zok_package(kAlphaBeta);
    const uint32_t idx[] = {0, 1};
    ASSERT_EQ(0, updateComponentsByIndex(2, idx, url.c_str(), nullptr, nullptr, BACKGROUND_THREAD, 0));
    ASSERT_TRUE(wait_for([&] { return current_status() == UPD_STATUS_IN_PROGRESS; }));

    const uint32_t again[] = {2};
    // The second request is refused immediately because the first still holds the update lock.
    EXPECT_EQ(-1, updateComponentsByIndex(1, again, url.c_str(), nullptr, nullptr,
                                          BACKGROUND_INLINE, 0));
    EXPECT_TRUE(log_has("Currently updating another firmware...\n"));

    ASSERT_TRUE(wait_for([&] {
        return current_status() == UPD_STATUS_COMPLETE && semaphore_value() == 1;
    }));
    EXPECT_EQ(UPD_STATUS_COMPLETE, slot("FQDD.A"));
    EXPECT_EQ(UPD_STATUS_COMPLETE, slot("FQDD.B"));
    // Index 2 maps to FQDD.C and oid 0x12, and neither has any trace, so the refused request never
    // reached the provider.
    EXPECT_EQ(kNoSlot, slot("FQDD.C")) << "the refused request wrote nothing";
    EXPECT_EQ(0, count_prefix(journal(), "update oid=0x12"));
    // The worker thread is named exactly once.
    EXPECT_EQ(1, count_prefix(root().platform_journal(), "thread_name UpdCompByIndex"));
}

TEST_F(ByIndex, AnotherProcessFollowsAForkedUpdate)
{
    provider(kDeviceInventory, "update_delay_ms=700\n");
    const std::string url = zok_package(kAlphaBeta);
    const uint32_t idx[] = {0, 1};
    // After the fork, both processes return from the call. Comparing the pid tells the forked back
    // end from this process.
    const pid_t self = ::getpid();
    int rc = updateComponentsByIndex(2, idx, url.c_str(), nullptr, nullptr, BACKGROUND_FORK, 0);
    if (::getpid() != self)
        ::_exit(rc == 0 ? 0 : 2); // the back end returns here with the update's result
    ASSERT_EQ(0, rc);
    // The back end's pid is read from the log line that the call writes.
    const pid_t backend = child_pid_from_log(root(), "updateComponentsByIndex");
    ASSERT_GT(backend, 0);

    // What this process sees while the back end works: the current step only
    // moves forward, and each component's slot goes from in progress to
    // complete.
    struct Seen {
        // One snapshot of the status visible from this process: the current index and status plus
        // the last status of A and B.
        uint32_t index, status, slotA, slotB;
        bool operator!=(const Seen &o) const
        {
            return index != o.index || status != o.status || slotA != o.slotA || slotB != o.slotB;
        }
    };
    std::vector<Seen> seen;
    int status = -1;
    bool ended = false;
    // Each poll records a snapshot only when it differs from the last one, and stops once waitpid
    // reaps the back end.
    ASSERT_TRUE(wait_for([&] {
        uint32_t index = 0, st = 0, a = 0, b = 0;
        getUpdateStatus(&index, &st);
        getLastStatusByFQDD("FQDD.A", &a);
        getLastStatusByFQDD("FQDD.B", &b);
        Seen now{index, st, a, b};
        if (seen.empty() || seen.back() != now)
            seen.push_back(now);
        int ws;
        ended = ::waitpid(backend, &ws, WNOHANG) == backend;
        if (ended)
            status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128;
        return ended;
    }));
    EXPECT_EQ(0, status);

    // Ranks snapshots so that progress can only go forward. In progress at index 0 ranks 3, at
    // index 1 ranks 4, and complete ranks 10. Other statuses use their own value.
    auto rank = [](const Seen &s) {
        if (s.status == UPD_STATUS_IN_PROGRESS)
            return 3 + static_cast<int>(s.index);
        if (s.status == UPD_STATUS_COMPLETE)
            return 10;
        return static_cast<int>(s.status);
    };
    // While a provider call runs (700 ms), its component's slot says so.
    bool sawA = false, sawB = false;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(rank(seen[i - 1]), rank(seen[i])) << "step " << i;
        }
        const Seen &s = seen[i];
        if (s.status == UPD_STATUS_IN_PROGRESS && s.index == 0 && s.slotA == UPD_STATUS_IN_PROGRESS)
            sawA = true;
        if (s.status == UPD_STATUS_IN_PROGRESS && s.index == 1) {
            // By the time index 1 is in progress, A must already be complete.
            EXPECT_EQ(UPD_STATUS_COMPLETE, s.slotA);
            if (s.slotB == UPD_STATUS_IN_PROGRESS)
                sawB = true;
        }
    }
    EXPECT_TRUE(sawA);
    EXPECT_TRUE(sawB);
    EXPECT_EQ(UPD_STATUS_COMPLETE, seen.back().status);
    EXPECT_EQ(UPD_STATUS_COMPLETE, seen.back().slotB);
    EXPECT_EQ(1, semaphore_value());
    // The providers heard of the fork, and the back end initialised its own.
    EXPECT_EQ(1, count_prefix(journal(), "prepare_fork"));
    // Init appears twice because the providers were initialised in this process and again in the
    // forked back end. The fork preparation is journaled once.
    EXPECT_EQ(2, count_prefix(journal(), "init"));
}

TEST_F(ByIndex, KilledForkedBackEndIsRecoveredByAnotherProcess)
{
    // The 60-second provider delay holds the back end inside its first provider call so that it
    // can be signalled there.
    provider(kDeviceInventory, "update_delay_ms=60000\n");
    zok_package(kAlphaBeta);
    HttpServer http;
    ASSERT_TRUE(http.start(root().path("/pkgs"), root().path("/http.log")));
    // The package is served over HTTP, so the download leaves one temporary copy, as counted
    // below.
    const std::string url = http.url("/dev.zip");
    const uint32_t idx[] = {0};
    const pid_t self = ::getpid();
    int rc = updateComponentsByIndex(1, idx, url.c_str(), nullptr, nullptr, BACKGROUND_FORK, 0);
    if (::getpid() != self)
        ::_exit(rc == 0 ? 0 : 2);
    ASSERT_EQ(0, rc);
    const pid_t backend = child_pid_from_log(root(), "updateComponentsByIndex");
    ASSERT_GT(backend, 0);
    ASSERT_TRUE(wait_for([&] { return count_prefix(journal(), "update oid=0x10") == 1; }));
    // A semaphore value of 0 means the back end holds the update lock while it works.
    EXPECT_EQ(0, semaphore_value());
    EXPECT_EQ(1, count_temp_copies(root()));

    // SIGINT and SIGHUP are only noted.
    ::kill(backend, SIGINT);
    ASSERT_TRUE(wait_for([&] { return log_has("signal_handler: Recieved SIGINT!\n"); }));
    ::kill(backend, SIGHUP);
    ASSERT_TRUE(wait_for([&] { return log_has("signal_handler: Recieved SIGHUP!\n"); }));
    int ws;
    // waitpid with WNOHANG returns 0 while the child has not exited, so SIGINT and SIGHUP did not
    // stop the back end.
    EXPECT_EQ(0, ::waitpid(backend, &ws, WNOHANG)) << "still running";

    ::kill(backend, SIGTERM);
    int status = -1;
    // On SIGTERM the back end exits with status 1. Its handler releases the semaphore and sets
    // backendKilled. The power lock, the temporary copy and the missing unlock stay behind for
    // another process to clean up.
    ASSERT_TRUE(wait_child(backend, status));
    EXPECT_EQ(1, status);
    EXPECT_TRUE(log_has("signal_handler: Recieved SIGTERM!\n"));
    EXPECT_EQ(1, semaphore_value()) << "released once, by the handler";
    EXPECT_EQ(1u, shm()->backendKilled);
    EXPECT_EQ(1u, shm()->powerLocked);
    EXPECT_EQ(1, count_temp_copies(root()));
    EXPECT_EQ(0, count_prefix(root().platform_journal(), "power_unlock"));

    // A separate process that only reads the status is enough to detect the killed back end. It
    // clears both shared flags, marks FQDD.A failed, unlocks power with 3 and removes the
    // temporary copy.
    Child observer([] {
        uint32_t st = 0;
        return getUpdateStatus(nullptr, &st) == 0 ? 0 : 1;
    });
    ASSERT_TRUE(observer.wait(status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(0u, shm()->backendKilled);
    EXPECT_EQ(0u, shm()->powerLocked);
    EXPECT_EQ(UPD_STATUS_ERR_FAILED, slot("FQDD.A")) << "interrupted, not none";
    EXPECT_EQ(1, count_prefix(root().platform_journal(), "power_unlock 3"));
    EXPECT_EQ(0, count_temp_copies(root()));
    // The named semaphore can be taken again after the recovery.
    EXPECT_EQ(0, getNamedSemaphoreAndTryLock());
    EXPECT_TRUE(log_in_order({"handleBackendKilled: Backend killed condition detected!\n",
                              "handleBackendKilled: Updates all completed... unlocking power state!\n"}));
}
