/*
 * Exercises the update status block that processes share through a System V segment. It holds a
 * ring of ten per-name status slots, the current index, name and status, the power lock and its
 * override flag. Alongside it sit the named update semaphore and its holder lock file. Each test
 * runs inside an UpdateRoot, so keys, names, logs and the chassis answers belong to that root;
 * SharedBlock attaches the block in SetUp and reads it through gSharedMem. Several checks fork a
 * Child, and its result read back through wait shows what another process sees or is allowed. The
 * last tests check the owner, group and mode of the shared objects, and that objects planted by
 * another user are refused.
 */
#include "support/update_env.h"

#include "core/paths.h"
#include "update/update_ops.h"
#include "zokfw/update.h"

#include <fcntl.h>
#include <grp.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

using namespace zokfw::test;

namespace {

// env is a member, so it is constructed before SetUp attaches the block under that root.
class SharedBlock : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, getZokFWUpSharedMem()); }
    ZokFWUpSharedMem *shm() const { return gSharedMem; }
    std::string slot_name(unsigned i) const
    {
        // Reads at most 256 bytes, so a name that fills the field without a NUL still gives a
        // bounded string.
        return std::string(shm()->slots[i].fqdd, strnlen(shm()->slots[i].fqdd, 256));
    }

    UpdateRoot env;
};

// Two provider lines. With this inventory, index 0 resolves to FQDD.A and index 1 to FQDD.B, as
// the status-by-indexes test shows.
const char *kTwoComponents = "component=0x10|1|0|0|0|FQDD.A|100|Alpha|1.0\n"
                             "component=0x11|1|0|0|0|FQDD.B|101|Beta|1.0\n";

} // namespace

TEST_F(SharedBlock, FreshSegmentIsZeroFilledAndExactlyTheBlockSize)
{
    // This is the key the library uses for this root: ftok on the root's /tmp with id 100. Size 0
    // only looks up the segment SetUp made.
    key_t key = ::ftok(env.root.path("/tmp").c_str(), 100);
    int id = ::shmget(key, 0, 0);
    ASSERT_NE(-1, id);
    struct shmid_ds ds;
    ASSERT_EQ(0, ::shmctl(id, IPC_STAT, &ds));
    EXPECT_EQ(2880u, ds.shm_segsz);
    static const ZokFWUpSharedMem zero{};
    // A fresh segment is all zero bytes, compared against a zero-initialised block.
    EXPECT_EQ(0, std::memcmp(&zero, shm(), sizeof zero));
}

TEST_F(SharedBlock, RingKeepsTheTenMostRecentNamesAndOverwritesAllLast)
{
    // "ALL" clears the table and takes slot 0, so the next name goes to slot 1.
    ASSERT_EQ(0, save_status_by_fqdd("ALL", UPD_STATUS_DOWNLOADING));
    EXPECT_EQ(1u, shm()->nextSlot);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(0, save_status_by_fqdd(("FQDD." + std::to_string(i)).c_str(), 100u + i));
    // Nine names fill slots 1..9; the tenth comes round to slot 0 over "ALL".
    for (unsigned s = 1; s < 10; ++s) {
        EXPECT_EQ("FQDD." + std::to_string(s - 1), slot_name(s));
        EXPECT_EQ(100u + s - 1, shm()->slots[s].status);
    }
    EXPECT_EQ("FQDD.9", slot_name(0));
    // After the wrap to slot 0, the next write goes to slot 1 again.
    EXPECT_EQ(1u, shm()->nextSlot);
    uint32_t st = 77;
    // With "ALL" overwritten, a lookup for an unknown name returns 1 and sets the output to 0,
    // where st held 77 before.
    EXPECT_EQ(1, getLastStatusByFQDD("NOT.THERE", &st)) << "no ALL slot is left to fall back on";
    EXPECT_EQ(0u, st);

    // A name already in the ring changes its own slot and nothing else.
    ZokFWUpSharedMem before;
    // This snapshot lets the memcmp show that rewriting FQDD.4 changed only its status and did not
    // move nextSlot.
    std::memcpy(&before, shm(), sizeof before);
    ASSERT_EQ(0, save_status_by_fqdd("FQDD.4", UPD_STATUS_COMPLETE));
    // FQDD.4 is in slot 5, because slot s holds FQDD.(s-1).
    EXPECT_EQ(UPD_STATUS_COMPLETE, shm()->slots[5].status);
    before.slots[5].status = UPD_STATUS_COMPLETE;
    EXPECT_EQ(0, std::memcmp(&before, shm(), sizeof before));

    // "ALL" again resets the table.
    ASSERT_EQ(0, save_status_by_fqdd("ALL", UPD_STATUS_PREPARING));
    EXPECT_EQ("ALL", slot_name(0));
    // The reset also empties every other slot and zeroes its status.
    for (unsigned s = 1; s < 10; ++s) {
        EXPECT_EQ("", slot_name(s));
        EXPECT_EQ(0u, shm()->slots[s].status);
    }
}

TEST_F(SharedBlock, LongNamesAreCutTo255CharactersAndTerminated)
{
    const std::string longName(300, 'x');
    // The slot keeps the first 255 characters and a NUL at byte 255.
    ASSERT_EQ(0, save_status_by_fqdd(longName.c_str(), UPD_STATUS_ERR_PARTIAL));
    EXPECT_EQ('\0', shm()->slots[0].fqdd[255]);
    EXPECT_EQ(longName.substr(0, 255), slot_name(0));
    uint32_t st = 0;
    // Lookups compare the whole given name, so the 255-character prefix matches and the full
    // 300-character name gives 1.
    EXPECT_EQ(0, getLastStatusByFQDD(longName.substr(0, 255).c_str(), &st));
    EXPECT_EQ(UPD_STATUS_ERR_PARTIAL, st);
    EXPECT_EQ(1, getLastStatusByFQDD(longName.c_str(), &st));

    // currentFqdd takes the first 256 bytes with no room for a terminator, so readers need a
    // bound.
    save_current_status(5, longName.c_str(), 3);
    EXPECT_EQ(0, std::memcmp(shm()->currentFqdd, longName.data(), 256)) << "no terminator room";
    // A shorter name zero-fills the rest of the field, so nothing of the earlier long name
    // remains.
    save_current_status(6, "short", 4);
    EXPECT_STREQ("short", shm()->currentFqdd);
    EXPECT_EQ(0, std::memcmp(shm()->currentFqdd + 5, std::string(251, '\0').data(), 251));
}

TEST_F(SharedBlock, RingPositionOutsideTheRingIsTreatedAsZero)
{
    // Positions just past the ring and at the top of the uint32_t range. Each write lands in slot
    // 0 and leaves the next position at 1.
    for (uint32_t bad : {10u, 11u, 0x7fffffffu, 0xffffffffu}) {
        SCOPED_TRACE(bad);
        // "ALL" resets the table first, so each case starts from the same state.
        ASSERT_EQ(0, save_status_by_fqdd("ALL", 0));
        shm()->nextSlot = bad;
        ASSERT_EQ(0, save_status_by_fqdd("NEW.ONE", UPD_STATUS_IN_PROGRESS));
        EXPECT_EQ("NEW.ONE", slot_name(0));
        EXPECT_EQ(UPD_STATUS_IN_PROGRESS, shm()->slots[0].status);
        EXPECT_EQ(1u, shm()->nextSlot);
    }
}

TEST_F(SharedBlock, WritersRefuseNullNames)
{
    EXPECT_EQ(-1, save_status_by_fqdd(nullptr, 1));
    // With a count of 0, the array is not read and the call succeeds; with a count of 2, a null
    // array gives -1.
    EXPECT_EQ(0, save_status_by_indexes(0, nullptr, 1));
    EXPECT_EQ(-1, save_status_by_indexes(2, nullptr, 1));
    // Without a name, the index is still stored and the name field is left empty.
    save_current_status(3, nullptr, 4);
    EXPECT_EQ(3u, shm()->currentIndex);
    EXPECT_STREQ("", shm()->currentFqdd);
}

TEST_F(SharedBlock, AnotherProcessSeesTheSameBlock)
{
    // The child attaches its own mapping and writes both the current status and a ring entry. The
    // parent then sees them apart: IN_PROGRESS as current, COMPLETE in the slot. Return codes 1
    // and 2 name the step that failed.
    Child writer([] {
        if (getZokFWUpSharedMem() != 0)
            return 1;
        save_current_status(7, "FQDD.CHILD", UPD_STATUS_IN_PROGRESS);
        return save_status_by_fqdd("FQDD.CHILD", UPD_STATUS_COMPLETE) == 0 ? 0 : 2;
    });
    int status = -1;
    ASSERT_TRUE(writer.wait(status));
    ASSERT_EQ(0, status);
    uint32_t index = 0, st = 0;
    ASSERT_EQ(0, getUpdateStatus(&index, &st));
    EXPECT_EQ(7u, index);
    EXPECT_EQ(UPD_STATUS_IN_PROGRESS, st);
    ASSERT_EQ(0, getLastStatusByFQDD("FQDD.CHILD", &st));
    EXPECT_EQ(UPD_STATUS_COMPLETE, st);
}

TEST_F(SharedBlock, StatusByIndexesWritesEveryKnownIndexAndReportsUnknownOnes)
{
    // Indexes are resolved through the provider inventory written to the ini file.
    env.root.write_ini({env.root.add_provider("provA", kTwoComponents)});
    const uint32_t indexes[] = {1, 7, 0};
    // Index 7 is unknown, so the result is 1, but the known indexes are still written in array
    // order. Index 1 (FQDD.B) goes to slot 0 and index 0 (FQDD.A) to slot 1, and the unknown index
    // takes no slot.
    EXPECT_EQ(1, save_status_by_indexes(3, indexes, UPD_STATUS_PREPARING));
    uint32_t st = 0;
    ASSERT_EQ(0, getLastStatusByFQDD("FQDD.A", &st));
    EXPECT_EQ(UPD_STATUS_PREPARING, st);
    ASSERT_EQ(0, getLastStatusByFQDD("FQDD.B", &st));
    EXPECT_EQ(UPD_STATUS_PREPARING, st);
    EXPECT_EQ("FQDD.B", slot_name(0));
    EXPECT_EQ("FQDD.A", slot_name(1));

    const uint32_t known[] = {0, 1};
    EXPECT_EQ(0, save_status_by_indexes(2, known, UPD_STATUS_COMPLETE));
}

TEST_F(SharedBlock, PowerLockFollowsWhatTheChassisAnswers)
{
    struct Case {
        const char *chassis;
        int force;
        int rc;
        uint32_t locked;
        const char *journal;
    } cases[] = {
        {"power_lock_result=0\n", 0, 0, 1, "power_lock 0"},
        {"power_lock_result=0\n", 5, 0, 1, "power_lock 1"},
        // A refused lock must not be reported as held.
        {"power_lock_result=7\n", 1, 7, 0, "power_lock 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chassis);
        // set_chassis sets what the chassis service answers.
        env.root.set_chassis(c.chassis);
        shm()->powerLocked = 0;
        // The journal is removed so that only this call's request is compared.
        std::remove(env.root.path("/var/log/zokfw/platform.log").c_str());
        EXPECT_EQ(c.rc, lockPowerState(c.force));
        EXPECT_EQ(c.locked, shm()->powerLocked);
        EXPECT_EQ(std::vector<std::string>{c.journal}, env.root.platform_journal());
    }
    EXPECT_EQ(1, isPowerStateLocked());
}

TEST_F(SharedBlock, UnlockUsesTheOverridePowerActionWhenSet)
{
    // Any process of the group can write the flag: an action the chassis
    // service does not know never reaches it.
    struct Case {
        uint32_t override;
        const char *journal;
        const char *logged; // null: nothing logged
    } cases[] = {
        {0, "power_unlock 3", nullptr},
        {4, "power_unlock 4", "unlockPowerState: Detected override power flag 4\n"},
        {3, "power_unlock 3", "unlockPowerState: Detected override power flag 3\n"},
        {5, "power_unlock 3", "unlockPowerState: Unknown power action 5; using 3\n"},
        {0x80000004u, "power_unlock 3", "unlockPowerState: Unknown power action 80000004; using 3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.override);
        std::remove(env.root.path("/var/log/zokfw/platform.log").c_str());
        std::remove(env.root.path("/tmp/zokfwup.log").c_str());
        const uint32_t forged = c.override;
        // The third argument writes the override flag into the block, as another process of the
        // group could.
        ASSERT_EQ(0, setUpdateStatus(nullptr, nullptr, &forged));
        shm()->powerLocked = 1;
        EXPECT_EQ(0, unlockPowerState());
        EXPECT_EQ(0u, shm()->powerLocked);
        EXPECT_EQ(c.override, shm()->overridePowerFlag);
        EXPECT_EQ(std::vector<std::string>{c.journal}, env.root.platform_journal());
        const std::string log = env.root.log();
        if (c.logged)
            EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
        else
            EXPECT_EQ(std::string::npos, log.find("unlockPowerState")) << log;
    }
}

TEST_F(SharedBlock, UnknownStatusesReadFromTheBlockAreNone)
{
    ASSERT_EQ(0, save_status_by_fqdd("FQDD.A", UPD_STATUS_COMPLETE));
    save_current_status(0, "FQDD.A", UPD_STATUS_COMPLETE);
    // What another process of the group might write.
    shm()->currentStatus = 0x7fff0001u;
    shm()->slots[0].status = 0x80000099u;
    uint32_t st = 99;
    // Unknown values, in the current status and in a slot alike, read back as UPD_STATUS_NONE, and
    // the raw value is logged in hex.
    ASSERT_EQ(0, getUpdateStatus(nullptr, &st));
    EXPECT_EQ(UPD_STATUS_NONE, st);
    ASSERT_EQ(0, getLastStatusByFQDD("FQDD.A", &st));
    EXPECT_EQ(UPD_STATUS_NONE, st);
    const std::string log = env.root.log();
    EXPECT_NE(std::string::npos,
              log.find("getUpdateStatus: Unknown status 7fff0001 in the shared block; taken as none\n"));
    EXPECT_NE(std::string::npos,
              log.find("getLastStatusByFQDD: Unknown status 80000099 in the shared block; taken as none\n"));
    // Only the library's own mark of a killed back end starts a recovery
    // (which would release the power lock).
    shm()->powerLocked = 1;
    // 7 is not the library's mark, so getUpdateStatus clears it and logs it but starts nothing.
    // powerLocked stays 1 and no chassis request is journalled.
    shm()->backendKilled = 7;
    ASSERT_EQ(0, getUpdateStatus(nullptr, &st));
    EXPECT_EQ(0u, shm()->backendKilled);
    EXPECT_EQ(1u, shm()->powerLocked);
    EXPECT_TRUE(env.root.platform_journal().empty());
    EXPECT_EQ(std::string::npos, env.root.log().find("Backend killed condition detected"));
    EXPECT_NE(std::string::npos,
              env.root.log().find("handleBackendKilled: Unknown backend killed mark 7; cleared\n"));
    // Every value the library writes reads back as it is.
    for (uint32_t known : {UPD_STATUS_DOWNLOADING, UPD_STATUS_ERR_CHASSIS_OFF, UPD_STATUS_ERR_PARTIAL}) {
        shm()->currentStatus = known;
        ASSERT_EQ(0, getUpdateStatus(nullptr, &st));
        EXPECT_EQ(known, st);
    }
}

TEST_F(SharedBlock, ChassisCountsAsOffUpToStateTwo)
{
    struct Case {
        const char *chassis;
        int off;
    } cases[] = {{"chassis_power_state=0\n", 1}, {"chassis_power_state=1\n", 1},
                 {"chassis_power_state=2\n", 1}, {"chassis_power_state=3\n", 0},
                 {"chassis_power_state=4\n", 0}, {"chassis_power_state=4294967295\n", 0},
                 {"", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chassis);
        env.root.set_chassis(c.chassis);
        EXPECT_EQ(c.off, chassisIsOff());
    }
}

TEST_F(SharedBlock, CleanupAllRemovesOnlyWhenAsked)
{
    const std::string file = env.root.path("/fwupd/pkg.bin");
    write_file(file, "x");
    // The first argument decides whether the file is deleted. Asking to delete a file that is
    // already gone gives -1.
    EXPECT_EQ(0, cleanup_all(0, file.c_str(), -1, nullptr));
    EXPECT_TRUE(exists(file));
    EXPECT_EQ(0, cleanup_all(1, file.c_str(), -1, nullptr));
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(-1, cleanup_all(1, file.c_str(), -1, nullptr));
}

TEST_F(SharedBlock, PlaceholderDescriptionIsOneEmptyRecord)
{
    uint32_t count = 0;
    PackageComponent **recs = nullptr;
    // The placeholder is one record of all zero bytes with no strings. Here it is freed with
    // std::free, first the record and then the array.
    ASSERT_EQ(0, get_bogus_package_data(&count, &recs));
    ASSERT_EQ(1u, count);
    ASSERT_NE(nullptr, recs[0]);
    static const PackageComponent zero{};
    EXPECT_EQ(0, std::memcmp(&zero, recs[0], sizeof zero));
    std::free(recs[0]);
    std::free(recs);
}

TEST_F(SharedBlock, ProbeNeverHoldsTheSemaphore)
{
    // The probe takes the semaphore and gives it back at once, so the value is 1 again afterwards.
    EXPECT_EQ(0, getNamedSemaphoreAndTryLock());
    EXPECT_EQ(1, semaphore_value());

    ASSERT_TRUE(semaphore_take());
    // While the semaphore is held elsewhere, the probe returns -1 without waiting and leaves the
    // value at 0.
    EXPECT_EQ(-1, getNamedSemaphoreAndTryLock());
    EXPECT_EQ(0, semaphore_value());
    semaphore_post();

    // The lock holds the semaphore until releaseNamedSemaphore, so a probe in between fails.
    ASSERT_EQ(0, getNamedSemaphoreAndLock());
    EXPECT_EQ(0, semaphore_value());
    EXPECT_EQ(-1, getNamedSemaphoreAndTryLock());
    EXPECT_EQ(0, releaseNamedSemaphore());
    EXPECT_EQ(1, semaphore_value());
}

TEST(SemaphoreUnopened, ReleaseWithoutHandleFails)
{
    UpdateRoot env;
    EXPECT_EQ(nullptr, gNamedSemaphore);
    // With no handle opened in this process, releasing gives -1.
    EXPECT_EQ(-1, releaseNamedSemaphore());
}

namespace {
// Does nothing. Because it is installed without SA_RESTART, SIGUSR1 interrupts a blocking call
// instead of ending the process, which is the default action.
void ignore_signal(int) {}

char process_state(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(in, s);
    // The state letter follows the command name. The name is in parentheses and may contain spaces
    // or ')', so the search starts from the end. The result is '?' when the file cannot be read,
    // such as after the process is gone.
    size_t paren = s.rfind(')');
    return paren == std::string::npos || paren + 2 >= s.size() ? '?' : s[paren + 2];
}
} // namespace

TEST_F(SharedBlock, ForkedWaiterSurvivesInterruptingSignals)
{
    // The parent holds the semaphore, so the child's lock must block.
    ASSERT_TRUE(semaphore_take());
    const std::string ready = env.root.path("/tmp/waiter-ready");
    Child waiter([&] {
        // A handler without SA_RESTART, as the back end installs them.
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = ignore_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, nullptr);
        // The ready file is written only after the handler is in place, so no SIGUSR1 can arrive
        // while the default action would still end the child.
        write_file(ready, "1");
        int rc = getNamedSemaphoreAndLock();
        if (rc != 0)
            return 1;
        return semaphore_value() == 0 ? 0 : 2;
    });
    ASSERT_TRUE(wait_for([&] { return exists(ready); }));
    // Each signal is sent only once the child sleeps ('S'), that is, while it waits for the
    // semaphore. getNamedSemaphoreAndLock therefore has to resume after each interruption rather
    // than fail.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(wait_for([&] { return process_state(waiter.pid()) == 'S'; }));
        ::kill(waiter.pid(), SIGUSR1);
    }
    ASSERT_TRUE(wait_for([&] { return process_state(waiter.pid()) == 'S'; }));
    // Once the semaphore is posted the child gets it, and a value of 0 in the child shows it holds
    // it.
    semaphore_post();
    int status = -1;
    ASSERT_TRUE(waiter.wait(status));
    EXPECT_EQ(0, status);
}

namespace {

// Owner, group and permission bits of the three shared objects of the
// current root; `ok` false when one of them is missing.
struct Access {
    bool ok = false;
    // The block's mode is masked with 0777, since shm_perm.mode may carry flags above the
    // permission bits. The files use 07777, so a set-id or sticky bit would also fail the 0660
    // check.
    mode_t block = 0, semaphore = 0, holder = 0;
    gid_t blockGid = 0, semaphoreGid = 0, holderGid = 0;
};

std::string semaphore_file()
{
    // Drops the leading '/' of the semaphore name and puts kSemaphoreFilePrefix before it, giving
    // the file stat looks at for the named semaphore.
    return std::string(zokfw::paths::kSemaphoreFilePrefix) +
           zokfw::paths::semaphore_name(zokfw::paths::kSemaphoreName).substr(1);
}

key_t block_key()
{
    // The same ftok key the block uses for the current root.
    return ::ftok(zokfw::paths::resolve(zokfw::paths::kShmKeyPath).c_str(), 100);
}

Access access_of_objects()
{
    Access a;
    struct shmid_ds ds;
    struct stat sem, holder;
    int id = ::shmget(block_key(), 0, 0);
    // If any one of the three objects is missing, ok stays false.
    if (id == -1 || ::shmctl(id, IPC_STAT, &ds) != 0 || ::stat(semaphore_file().c_str(), &sem) != 0 ||
        ::stat(zokfw::paths::resolve(zokfw::paths::kSemaphoreHolderLock).c_str(), &holder) != 0)
        return a;
    a.ok = true;
    a.block = ds.shm_perm.mode & 0777;
    a.blockGid = ds.shm_perm.gid;
    a.semaphore = sem.st_mode & 07777;
    a.semaphoreGid = sem.st_gid;
    a.holder = holder.st_mode & 07777;
    a.holderGid = holder.st_gid;
    return a;
}

// In a process of its own (the semaphore handle is opened once per
// process): attaches the block, takes and gives back the update semaphore.
int use_objects()
{
    Child user([] {
        // The fork copies the parent's handle, so it is cleared to make the library open the
        // semaphore anew. Exit codes 1 to 3 name the step that failed.
        gNamedSemaphore = nullptr;
        if (getZokFWUpSharedMem() != 0)
            return 1;
        if (getNamedSemaphoreAndLock() != 0)
            return 2;
        return releaseNamedSemaphore() == 0 ? 0 : 3;
    });
    int status = -1;
    return user.wait(status) ? status : -1;
}

// Runs `body` as the unprivileged user "nobody" (65534); its result, or -1.
int as_nobody(const std::function<int()> &body)
{
    Child other([&] {
        // Groups are dropped before the uid changes, because once the uid is no longer root
        // setgroups and setgid would fail. 90 marks a failed change of identity.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 90;
        return body();
    });
    int status = -1;
    return other.wait(status) ? status : -1;
}

} // namespace

TEST(SharedAccess, ObjectsAreForTheUserAndTheConfiguredGroupOnly)
{
    const gid_t own = ::getegid();
    const struct group *gr = ::getgrgid(own);
    const std::string ownName = gr ? gr->gr_name : std::to_string(own);
    struct Case {
        const char *name;
        std::string ini;
        gid_t group;
        bool needsRoot; // only root may hand a file to any group
        const char *logged;
    } cases[] = {
        {"not configured", "[update_providers]\n", own, false, nullptr},
        {"group by id", "[update_access]\ngroup = 4242\n[update_providers]\n", 4242, true, nullptr},
        {"group by name", "[update_access]\n  group=" + ownName + "\n[update_providers]\n", own, false,
         nullptr},
        {"unknown group", "[update_access]\ngroup = no-such-kolv-group\n[update_providers]\n", own,
         false, "access_group: Unknown group no-such-kolv-group in [update_access]; using group "},
    };
    // A fresh UpdateRoot per case makes the objects anew. The group is given by id or by name,
    // with spaces before the key. An unknown name falls back to the process's own group and is
    // logged.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        UpdateRoot env;
        write_file(env.root.path("/etc/zokfwup.ini"), c.ini);
        // The three objects exist only once a process has used them.
        ASSERT_EQ(0, use_objects());
        const Access a = access_of_objects();
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(0660u, a.block);
        EXPECT_EQ(0660u, a.semaphore);
        EXPECT_EQ(0660u, a.holder);
        EXPECT_EQ(c.group, a.blockGid);
        EXPECT_EQ(c.group, a.semaphoreGid);
        EXPECT_EQ(c.group, a.holderGid);
        if (c.logged) {
            EXPECT_NE(std::string::npos, env.root.log().find(c.logged)) << env.root.log();
        }
    }
}

TEST(SharedAccess, ObjectsOfOursWithWiderAccessAreNarrowed)
{
    // Left by an older version, which made them 0666.
    UpdateRoot env;
    // With umask 0, the modes are exactly the 0666 given; the old mask is restored after.
    const mode_t old = ::umask(0);
    const int id = ::shmget(block_key(), sizeof(ZokFWUpSharedMem), IPC_CREAT | 0666);
    sem_t *s = ::sem_open(zokfw::paths::semaphore_name(zokfw::paths::kSemaphoreName).c_str(),
                          O_CREAT, 0666, 1);
    const int fd = ::open(zokfw::paths::resolve(zokfw::paths::kSemaphoreHolderLock).c_str(),
                          O_CREAT | O_RDWR, 0666);
    ::umask(old);
    ASSERT_NE(-1, id);
    ASSERT_NE(SEM_FAILED, s);
    ASSERT_GE(fd, 0);
    ::sem_close(s);
    ::close(fd);
    // The objects belong to this user, so the library keeps them and narrows all three to 0660.
    ASSERT_EQ(0, use_objects());
    const Access a = access_of_objects();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(0660u, a.block);
    EXPECT_EQ(0660u, a.semaphore);
    EXPECT_EQ(0660u, a.holder);
}

TEST(SharedAccess, OtherUsersCanNeitherUseNorPlantTheObjects)
{
    // Switching to another user needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    auto semaphoreName = [] { return zokfw::paths::semaphore_name(zokfw::paths::kSemaphoreName); };
    {
        // Made by the library: "nobody" can neither write the block nor
        // take the semaphore (one sem_wait would block every update).
        UpdateRoot env;
        ASSERT_EQ(0, use_objects());
        const key_t key = block_key();
        const std::string semName = semaphoreName();
        // nobody gets 1 if it could attach the block and 2 if it could open the semaphore; 0 means
        // both were refused.
        EXPECT_EQ(0, as_nobody([&] {
            const int id = ::shmget(key, 0, 0);
            if (id != -1 && ::shmat(id, nullptr, 0) != reinterpret_cast<void *>(-1))
                return 1;
            if (::sem_open(semName.c_str(), 0) != SEM_FAILED)
                return 2;
            return 0;
        }));
    }
    {
        // Planted by "nobody" before the library made them: not used.
        UpdateRoot env;
        const key_t key = block_key();
        const std::string semName = semaphoreName();
        ASSERT_NE("/zokfw_sem", semName) << "never the system's own semaphore";
        // nobody creates the segment and the semaphore with mode 0666 before the library touches
        // them.
        ASSERT_EQ(0, as_nobody([&] {
            ::umask(0);
            if (::shmget(key, sizeof(ZokFWUpSharedMem), IPC_CREAT | 0666) == -1)
                return 1;
            return ::sem_open(semName.c_str(), O_CREAT, 0666, 1) == SEM_FAILED ? 2 : 0;
        }));
        // The library must refuse both: attaching gives -1 and the probe gives -1, and each
        // refusal is logged with the owner's uid and the mode.
        Child user([] {
            gNamedSemaphore = nullptr;
            if (getZokFWUpSharedMem() != -1)
                return 1;
            return getNamedSemaphoreAndTryLock() == -1 ? 0 : 2;
        });
        int status = -1;
        ASSERT_TRUE(user.wait(status));
        EXPECT_EQ(0, status);
        const std::string log = env.root.log();
        EXPECT_NE(std::string::npos,
                  log.find("getZokFWUpSharedMem: The update status block was made by user 65534 "
                           "with mode 666; not attached\n"))
            << log;
        EXPECT_NE(std::string::npos,
                  log.find("settle_file_access: The update semaphore belongs to user 65534 with "
                           "mode 666; not used\n"))
            << log;
    }
}
