// An update holder that dies without giving the update semaphore back (SIGKILL,
// a crash) must not block later updates; a live one must never be taken for
// dead.
#include "support/fetch_servers.h"
#include "support/update_scenario.h"

#include "update/update_ops.h"
#include "zokfw/provider.h"
#include "zokfw/update.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

using namespace zokfw::test;

namespace {

const char *const kRecovered =
    "recover_dead_update_holder: Update holder died without releasing the update lock; "
    "recovering\n";

int occurrences(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class DeadHolder : public UpdateScenario {
protected:
    void SetUp() override
    {
        UpdateScenario::SetUp();
        // The crash cases must not leave core files behind.
        struct rlimit none = {0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
    }

    // Rewrites the provider's configuration in place: the loaded copies read
    // it at every call.
    void set_delay(int ms)
    {
        std::ofstream(root().path("/providers/provA.so.conf"))
            << "update_delay_ms=" << ms << "\n" << kDeviceInventory;
    }

    // Starts a forked back end updating Alpha from an HTTP package (so that a
    // temporary copy lands in /fwupd) and waits until it is inside the
    // provider's update, holding the semaphore and the power lock.
    void start_slow_backend()
    {
        provider(kDeviceInventory, "update_delay_ms=60000\n");
        zok_package(kAlphaBeta);
        ASSERT_TRUE(http.start(root().path("/pkgs"), root().path("/http.log")));
        url = http.url("/dev.zip");
        const uint32_t idx[] = {0};
        const pid_t self = ::getpid();
        int rc = updateComponentsByIndex(1, idx, url.c_str(), nullptr, nullptr, BACKGROUND_FORK, 0);
        if (::getpid() != self)
            ::_exit(rc == 0 ? 0 : 2); // the back end, should it ever finish
        ASSERT_EQ(0, rc);
        backend = child_pid_from_log(root(), "updateComponentsByIndex");
        ASSERT_GT(backend, 0);
        ASSERT_TRUE(wait_for([&] { return count_prefix(journal(), "update oid=0x10") == 1; }));
        ASSERT_EQ(0, semaphore_value());
        ASSERT_EQ(1u, field(&ZokFWUpSharedMem::powerLocked));
        ASSERT_EQ(1, count_temp_copies(root()));
    }

    void end_backend()
    {
        if (backend <= 0)
            return;
        ::kill(backend, SIGTERM);
        int status = -1;
        EXPECT_TRUE(wait_child(backend, status));
        backend = -1;
    }

    // The update semaphore is free again exactly once, and the recovery did
    // what the one after a SIGTERM does.
    void expect_recovered(int powerUnlocks)
    {
        const std::string log = root().log();
        EXPECT_EQ(1, occurrences(log, kRecovered)) << log;
        log_in_order({kRecovered, "handleBackendKilled: Backend killed condition detected!\n",
                      "handleBackendKilled: Updates all completed... unlocking power state!\n"});
        EXPECT_EQ(powerUnlocks, count_prefix(root().platform_journal(), "power_unlock"));
        EXPECT_EQ(0, count_temp_copies(root()));
        EXPECT_EQ(1, semaphore_value());
        EXPECT_EQ(0u, field(&ZokFWUpSharedMem::backendKilled));
        EXPECT_EQ(0u, field(&ZokFWUpSharedMem::powerLocked));
    }

    // A field of the block, read the way the library writes it (a worker
    // thread may be writing).
    uint32_t field(uint32_t ZokFWUpSharedMem::*member)
    {
        return __atomic_load_n(&(shm()->*member), __ATOMIC_RELAXED);
    }

    int run_in_child(const std::function<int()> &body)
    {
        Child child(body);
        int status = -1;
        EXPECT_TRUE(child.wait(status));
        return status;
    }

    HttpServer http;
    std::string url;
    pid_t backend = -1;
};

// Who finds the dead holder first.
enum class Finder { UpdateStatus, SetStatus, LastStatus, Init, UpdateByIndex, UpdateAll };

struct DeathCase {
    const char *name;
    int signal;
    Finder finder;
};

const DeathCase kDeaths[] = {
    {"KillThenUpdateStatus", SIGKILL, Finder::UpdateStatus},
    {"KillThenSetStatus", SIGKILL, Finder::SetStatus},
    {"SegvThenLastStatus", SIGSEGV, Finder::LastStatus},
    {"AbortThenInit", SIGABRT, Finder::Init},
    {"KillThenUpdateByIndex", SIGKILL, Finder::UpdateByIndex},
    {"SegvThenUpdateAll", SIGSEGV, Finder::UpdateAll},
};

void PrintTo(const DeathCase &c, std::ostream *os)
{
    *os << c.name;
}

class DeadBackEnd : public DeadHolder, public ::testing::WithParamInterface<DeathCase> {};

TEST_P(DeadBackEnd, NextCallerRecoversOnceAndUpdatesRunAgain)
{
    const DeathCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_slow_backend());

    ::kill(backend, c.signal);
    int status = -1;
    ASSERT_TRUE(wait_child(backend, status));
    backend = -1;
    EXPECT_NE(0, status) << "died, did not finish";
    EXPECT_FALSE(log_has("signal_handler: Recieved SIGTERM!\n"));
    EXPECT_EQ(0, semaphore_value()) << "nobody gave the semaphore back";
    EXPECT_EQ(0u, field(&ZokFWUpSharedMem::backendKilled));

    set_delay(0);
    const uint32_t beta[] = {1};
    const std::string u = url;
    const bool isUpdate = c.finder == Finder::UpdateByIndex || c.finder == Finder::UpdateAll;
    status = run_in_child([&] {
        uint32_t st = 0, idx = 0;
        switch (c.finder) {
        case Finder::UpdateStatus:
            return getUpdateStatus(&idx, &st);
        case Finder::SetStatus:
            return setUpdateStatus(nullptr, nullptr, &st);
        case Finder::LastStatus:
            return getLastStatusByFQDD("FQDD.A", &st);
        case Finder::Init:
            gIsInited = 0;
            return conditionalInit();
        case Finder::UpdateByIndex:
            return updateComponentsByIndex(1, beta, u.c_str(), nullptr, nullptr,
                                           BACKGROUND_INLINE, 0);
        case Finder::UpdateAll:
            return updateAllComponents(u.c_str(), nullptr, nullptr, BACKGROUND_INLINE, 0);
        }
        return 99;
    });
    EXPECT_EQ(0, status);
    // An update locks and unlocks power once more on its own.
    expect_recovered(isUpdate ? 2 : 1);
    if (isUpdate) {
        EXPECT_EQ(1, count_prefix(journal(), "update oid=0x11"));
        return;
    }
    // The provider no longer writes Alpha: its update was cut off.
    EXPECT_EQ(UPD_STATUS_ERR_FAILED, slot("FQDD.A"));

    // The next update goes through at once, and nothing is recovered twice.
    status = run_in_child([&] {
        return updateComponentsByIndex(1, beta, u.c_str(), nullptr, nullptr, BACKGROUND_INLINE, 0);
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ(1, count_prefix(journal(), "update oid=0x11"));
    EXPECT_EQ(1, occurrences(root().log(), kRecovered));
    EXPECT_EQ(1, semaphore_value());
}

INSTANTIATE_TEST_SUITE_P(Deaths, DeadBackEnd, ::testing::ValuesIn(kDeaths),
                         [](const ::testing::TestParamInfo<DeathCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(DeadHolder, HolderCrashingInsideTheLockIsRecoveredByTheProbe)
{
    provider(kDeviceInventory);
    const std::string leftover = root().path("/fwupd/zok_AbCdEf");
    Child holder([&] {
        if (getNamedSemaphoreAndLock() != 0 || lockPowerState(0) != 0)
            return 1;
        std::ofstream(leftover) << "partial";
        std::abort();
    });
    int status = -1;
    ASSERT_TRUE(holder.wait(status));
    EXPECT_EQ(128 + SIGABRT, status);
    EXPECT_EQ(0, semaphore_value());
    EXPECT_EQ(1u, field(&ZokFWUpSharedMem::powerLocked));

    EXPECT_EQ(0, getNamedSemaphoreAndTryLock());
    expect_recovered(1);
    // The probe never holds: a second one finds the semaphore free as well.
    EXPECT_EQ(0, getNamedSemaphoreAndTryLock());
    EXPECT_EQ(1, semaphore_value());
}

TEST_F(DeadHolder, SlowUpdateInAnotherProcessIsNotRecovered)
{
    ASSERT_NO_FATAL_FAILURE(start_slow_backend());
    uint32_t st = 0, idx = 0;
    // Every place that looks for a dead holder, from this process and from
    // a fresh one.
    auto look = [&] {
        int bad = 0;
        bad += getNamedSemaphoreAndTryLock() != -1;
        bad += getUpdateStatus(&idx, &st) != 0;
        bad += setUpdateStatus(nullptr, nullptr, &st) != 0;
        uint32_t a = 0;
        bad += getLastStatusByFQDD("FQDD.A", &a) != 0;
        handleBackendKilled();
        return bad;
    };
    EXPECT_EQ(0, look());
    EXPECT_EQ(0, run_in_child(look));
    EXPECT_EQ(0, semaphore_value());
    EXPECT_EQ(1u, field(&ZokFWUpSharedMem::powerLocked));
    EXPECT_EQ(1, count_temp_copies(root()));
    EXPECT_FALSE(log_has(kRecovered));
    int ws;
    EXPECT_EQ(0, ::waitpid(backend, &ws, WNOHANG)) << "the back end still runs";
    end_backend();
}

TEST_F(DeadHolder, ThreadUpdateOfThisProcessIsNotRecovered)
{
    // Long enough for the checks below, short enough to wait for the end.
    provider(kDeviceInventory, "update_delay_ms=4000\n");
    const std::string url = zok_package(kAlphaBeta);
    const uint32_t idx[] = {0};
    ASSERT_EQ(0, updateComponentsByIndex(1, idx, url.c_str(), nullptr, nullptr,
                                         BACKGROUND_THREAD, 0));
    ASSERT_TRUE(wait_for([&] { return count_prefix(journal(), "update oid=0x10") == 1; }));

    // The probe and the queries run in the process whose worker holds.
    uint32_t st = 0, a = 0;
    EXPECT_EQ(-1, getNamedSemaphoreAndTryLock());
    EXPECT_EQ(0, getUpdateStatus(nullptr, &st));
    EXPECT_EQ(0, getLastStatusByFQDD("FQDD.A", &a));
    handleBackendKilled();
    const uint32_t again[] = {1};
    EXPECT_EQ(-1, updateComponentsByIndex(1, again, url.c_str(), nullptr, nullptr,
                                          BACKGROUND_INLINE, 0));
    EXPECT_EQ(0, semaphore_value());
    EXPECT_EQ(1u, field(&ZokFWUpSharedMem::powerLocked));
    EXPECT_FALSE(log_has(kRecovered));

    // The worker finishes normally once the provider answers.
    ASSERT_TRUE(wait_for([&] {
        return current_status() == UPD_STATUS_COMPLETE && semaphore_value() == 1;
    }));
    EXPECT_EQ(0u, field(&ZokFWUpSharedMem::powerLocked));
    EXPECT_FALSE(log_has(kRecovered));
}

TEST_F(DeadHolder, HolderBetweenSemaphoreAndLockIsNotRecovered)
{
    // The first instants of a hold: the semaphore is taken, the liveness lock
    // not yet. A holder that ended before (crash included) left the file.
    provider(kDeviceInventory);
    ASSERT_EQ(0, run_in_child([] {
        if (getNamedSemaphoreAndLock() != 0)
            return 1;
        return releaseNamedSemaphore();
    }));
    ASSERT_TRUE(semaphore_take());
    EXPECT_EQ(-1, getNamedSemaphoreAndTryLock());
    uint32_t st = 0;
    EXPECT_EQ(0, run_in_child([&] { return getUpdateStatus(nullptr, &st); }));
    EXPECT_EQ(0, semaphore_value());
    EXPECT_FALSE(log_has(kRecovered));
    semaphore_post();
    EXPECT_EQ(1, semaphore_value());
}

} // namespace
