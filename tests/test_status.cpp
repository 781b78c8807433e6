#include "support/update_env.h"

#include "update/update_ops.h"
#include "zokfw/provider.h"
#include "zokfw/update.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

using namespace zokfw::test;

namespace {

class Status : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, getZokFWUpSharedMem()); }
    ZokFWUpSharedMem *shm() const { return gSharedMem; }
    UpdateRoot env;
};

} // namespace

TEST_F(Status, CurrentStepIsReadAndWrittenFieldByField)
{
    uint32_t index = 99, st = 99;
    EXPECT_EQ(-1, getUpdateStatus(nullptr, nullptr));
    ASSERT_EQ(0, getUpdateStatus(&index, &st));
    EXPECT_EQ(0u, index);
    EXPECT_EQ(0u, st);

    EXPECT_EQ(-1, setUpdateStatus(nullptr, nullptr, nullptr));
    save_current_status(3, "FQDD.X", UPD_STATUS_IN_PROGRESS);
    ASSERT_EQ(0, save_status_by_fqdd("FQDD.X", UPD_STATUS_IN_PROGRESS));
    ZokFWUpSharedMem before;
    std::memcpy(&before, shm(), sizeof before);
    const uint32_t four = 4;
    ASSERT_EQ(0, setUpdateStatus(nullptr, nullptr, &four));
    before.overridePowerFlag = 4;
    EXPECT_EQ(0, std::memcmp(&before, shm(), sizeof before)) << "only the override changes";

    const uint32_t newIndex = 8, newStatus = UPD_STATUS_ERR_FAILED;
    ASSERT_EQ(0, setUpdateStatus(&newIndex, &newStatus, nullptr));
    before.currentIndex = 8;
    before.currentStatus = UPD_STATUS_ERR_FAILED;
    EXPECT_EQ(0, std::memcmp(&before, shm(), sizeof before)) << "name and slots stay";
    ASSERT_EQ(0, getUpdateStatus(nullptr, &st));
    EXPECT_EQ(UPD_STATUS_ERR_FAILED, st);
}

TEST(StatusWithoutBlock, QueriesReportNoBlock)
{
    TempRoot root;
    remove_tree(root.path("/tmp")); // no key file: no segment
    uint32_t index = 5, st = 5;
    EXPECT_EQ(-2, getUpdateStatus(&index, &st));
    EXPECT_EQ(0xffffffffu, index);
    EXPECT_EQ(0u, st);
    const uint32_t one = 1;
    EXPECT_EQ(-2, setUpdateStatus(&one, nullptr, nullptr));
    EXPECT_EQ(-2, getLastStatusByFQDD("X", &st));
    EXPECT_EQ(-1, getLastStatusByFQDD(nullptr, &st));
    EXPECT_EQ(-1, save_status_by_fqdd("X", 1));
}

TEST_F(Status, LastStatusFallsBackToTheRequestsAllSlot)
{
    uint32_t st = 99;
    EXPECT_EQ(1, getLastStatusByFQDD("FQDD.A", &st));
    EXPECT_EQ(0u, st);
    EXPECT_EQ(0, getLastStatusByFQDD("", &st)) << "the empty name matches an unused slot";
    EXPECT_EQ(-1, getLastStatusByFQDD("FQDD.A", nullptr));

    ASSERT_EQ(0, save_status_by_fqdd("ALL", UPD_STATUS_PREPARING));
    ASSERT_EQ(0, save_status_by_fqdd("FQDD.B", UPD_STATUS_COMPLETE));
    ASSERT_EQ(0, getLastStatusByFQDD("FQDD.A", &st));
    EXPECT_EQ(UPD_STATUS_PREPARING, st);
    ASSERT_EQ(0, getLastStatusByFQDD("FQDD.B", &st));
    EXPECT_EQ(UPD_STATUS_COMPLETE, st);
}

TEST_F(Status, ActiveStatusMapsTheProvidersAnswer)
{
    struct Case {
        int code;
        uint32_t expected;
    } cases[] = {{0, UPD_STATUS_NONE},
                 {1, UPD_STATUS_IN_PROGRESS},
                 {2, UPD_STATUS_COMPLETE},
                 {3, UPD_STATUS_ERR_FAILED},
                 {4, 0x1234u},
                 {-1, 0x1234u}};
    std::string conf = "component=0x10|1|0|0|0|FQDD.A|100|Alpha|1.0\n";
    for (const Case &c : cases)
        conf += "component=0x" + std::to_string(20 + c.code + 1) + "|1|0|0|0|FQDD.C" +
                std::to_string(c.code + 1) + "|1|C|1.0\nstatus.0x" + std::to_string(20 + c.code + 1) +
                "=" + std::to_string(c.code) + "\n";
    env.root.write_ini({env.root.add_provider("provA", conf)});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        uint32_t st = 0x1234u;
        ASSERT_EQ(0, getActiveStatusByFQDD(("FQDD.C" + std::to_string(c.code + 1)).c_str(), &st));
        EXPECT_EQ(c.expected, st);
    }
    uint32_t st = 0x1234u;
    EXPECT_EQ(-1, getActiveStatusByFQDD("FQDD.NONE", &st));
    const size_t asked = env.root.provider_journal("provA").size();
    EXPECT_EQ(-1, getActiveStatusByFQDD("", &st));
    EXPECT_EQ(-1, getActiveStatusByFQDD(nullptr, &st));
    EXPECT_EQ(-1, getActiveStatusByFQDD("FQDD.A", nullptr));
    EXPECT_EQ(asked, env.root.provider_journal("provA").size()) << "no provider was asked";
    EXPECT_EQ(0x1234u, st);
}

TEST_F(Status, ForceCleanupRemovesOnlyTemporaryPackageCopies)
{
    const std::string fwupd = env.root.path("/fwupd");
    for (const char *f : {"zok_abc123", "zok_", "zok_x.partial", "ZOK_upper", "zo_k", "pkg.zok_",
                          ".zok_hidden", "keep.bin"})
        write_file(fwupd + "/" + f, "x");
    ASSERT_EQ(0, ::mkdir((fwupd + "/zok_dir").c_str(), 0755));
    forceCleanup();
    for (const char *gone : {"zok_abc123", "zok_", "zok_x.partial"})
        EXPECT_FALSE(exists(fwupd + "/" + gone)) << gone;
    for (const char *kept : {"ZOK_upper", "zo_k", "pkg.zok_", ".zok_hidden", "keep.bin", "zok_dir"})
        EXPECT_TRUE(exists(fwupd + "/" + kept)) << kept;

    remove_tree(fwupd);
    forceCleanup(); // no directory: nothing to do, no crash
}

TEST_F(Status, RecoveryAfterAKilledBackEnd)
{
    const char *completed = "handleBackendKilled: Updates all completed... unlocking power state!";
    struct Case {
        const char *name;
        uint32_t recorded;
        int providerStatus;
        bool unlocked;
        const char *verdict;
        uint32_t slotAfter;
    } cases[] = {
        // The component the back end was writing when it died failed; the
        // provider's "none" only says that nothing is written now.
        {"interrupted", UPD_STATUS_IN_PROGRESS, 0, true, completed, UPD_STATUS_ERR_FAILED},
        {"requested, not started", UPD_STATUS_PREPARING, 0, true, completed, UPD_STATUS_ERR_FAILED},
        {"result recorded", UPD_STATUS_COMPLETE, 0, true, completed, UPD_STATUS_COMPLETE},
        {"provider finished it", UPD_STATUS_IN_PROGRESS, 2, true, completed, UPD_STATUS_COMPLETE},
        {"provider still writing", UPD_STATUS_IN_PROGRESS, 1, false,
         "handleBackendKilled: Found one or more updates still running!", UPD_STATUS_IN_PROGRESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot &root = env.root;
        const std::string conf = "component=0x10|1|0|0|0|FQDD.A|100|Alpha|1.0\nstatus=" +
                                 std::to_string(c.providerStatus) + "\n";
        // The provider reads its configuration at every call: one loaded
        // copy serves every case.
        if (!exists(root.path("/providers/provA.so")))
            root.write_ini({root.add_provider("provA", conf)});
        else
            write_file(root.path("/providers/provA.so.conf"), conf);
        std::remove(root.path("/tmp/zokfwup.log").c_str());
        std::remove(root.path("/var/log/zokfw/platform.log").c_str());
        write_file(root.path("/fwupd/zok_Ab12Cd"), "partial package");

        ASSERT_EQ(0, save_status_by_fqdd("ALL", UPD_STATUS_PREPARING));
        ASSERT_EQ(0, save_status_by_fqdd("FQDD.A", c.recorded));
        ASSERT_EQ(0, save_status_by_fqdd("FQDD.GONE", UPD_STATUS_IN_PROGRESS - 1));
        save_current_status(0, "FQDD.A", c.recorded);
        shm()->powerLocked = 1;
        shm()->backendKilled = 1;

        uint32_t index = 0, st = 0;
        ASSERT_EQ(0, getUpdateStatus(&index, &st));
        EXPECT_EQ(0u, shm()->backendKilled);
        EXPECT_EQ(c.slotAfter, st) << "the current step follows its refreshed slot";
        EXPECT_EQ(c.slotAfter, shm()->slots[1].status);
        EXPECT_EQ(UPD_STATUS_PREPARING, shm()->slots[0].status) << "ALL is no component";
        EXPECT_EQ(UPD_STATUS_IN_PROGRESS - 1, shm()->slots[2].status) << "unknown FQDD kept";

        const std::string log = root.log();
        EXPECT_NE(std::string::npos, log.find("handleBackendKilled: Backend killed condition detected!\n"));
        EXPECT_NE(std::string::npos, log.find(std::string(c.verdict) + "\n"));
        EXPECT_EQ(c.unlocked ? 1 : 0, count_prefix(root.platform_journal(), "power_unlock 3"));
        EXPECT_EQ(c.unlocked ? 0u : 1u, shm()->powerLocked);
        EXPECT_EQ(!c.unlocked, exists(root.path("/fwupd/zok_Ab12Cd")));

        // The mark is gone: the next query does not repeat the check.
        ASSERT_EQ(0, getUpdateStatus(&index, nullptr));
        EXPECT_EQ(1, count_prefix(split_lines(root.log()), "handleBackendKilled"  ": Backend"));
        std::remove(root.path("/fwupd/zok_Ab12Cd").c_str());
    }
}
