#include "core/record.h"
#include "support/fetch_servers.h"
#include "support/update_env.h"

#include "update/update_ops.h"
#include "zokfw/formats.h"
#include "zokfw/inventory.h"
#include "zokfw/update.h"

#include "formats/zok.h"
#include "support/update_scenario.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

using namespace zokfw::test;

namespace {

const char *kInventory = "component=0x100|1|9|0|0|FQDD.Chassis|CHS|Chassis|1.0\n"
                         "component=0x101|1|9|0|0x10|FQDD.Fan|FAN|fan|2.00\n";
const char *kMetadata = "hdr,1.2.3\n"
                        "fan,fan.bin,0x10,2.00,GT,YES\n"
                        "psu,psu.bin,0x20,1.50,NE,YES\n";

class Intake : public ::testing::Test {
protected:
    void SetUp() override
    {
        root().write_ini({root().add_provider("provA", kInventory)});
        ASSERT_EQ(0, ::mkdir(root().path("/pkgs").c_str(), 0755));
        pkg = root().path("/pkgs/chassis.zip");
        make_chassis_package(pkg, kMetadata, {{"fan.bin", "fan image"}, {"psu.bin", "psu image"}});
    }
    TempRoot &root() { return env.root; }
    /* Names in the root's /fwupd, cut after the first '_' (so the random
     * part of a temporary name does not matter), sorted, without repeats. */
    std::vector<std::string> fwupd_entries()
    {
        std::set<std::string> names;
        for (const std::string &n : split_lines(read_file_list(root().path("/fwupd"))))
            names.insert(n.substr(0, n.find('_') + 1));
        return std::vector<std::string>(names.begin(), names.end());
    }
    static std::string read_file_list(const std::string &dir)
    {
        std::string out;
        if (DIR *d = ::opendir(dir.c_str())) {
            while (struct dirent *e = ::readdir(d))
                if (e->d_name[0] != '.')
                    out += std::string(e->d_name) + "\n";
            ::closedir(d);
        }
        return out;
    }
    int events(const std::string &id) { return count_prefix(root().platform_journal(), "event " + id); }

    UpdateRoot env;
    std::string pkg;
};

struct Description {
    uint32_t count = 0;
    PackageComponent **recs = nullptr;
    ~Description() { zokfw::free_records(recs, count); }
};

} // namespace

TEST_F(Intake, ChassisPackageIsDescribedAndItsPreparationKeptOnlyWithALocalUrl)
{
    const std::string chassisDir = root().path("/fwupd/chassis");
    {
        Description d;
        char *local = nullptr;
        ASSERT_EQ(0, getComponentsSupportedBySource(("file://" + pkg).c_str(), nullptr, nullptr,
                                                    &local, &d.count, &d.recs));
        ASSERT_NE(nullptr, local);
        EXPECT_EQ("file://" + pkg, std::string(local));
        std::free(local);
        ASSERT_EQ(3u, d.count);
        EXPECT_EQ(COMP_TYPE_CHASSIS, d.recs[0]->type);
        EXPECT_STREQ("1.2.3", ZOKFW_REC_STR(d.recs[0], rev));
        EXPECT_FALSE(exists(chassisDir)) << "the query never unpacks where an update does";
    }
    {
        Description d;
        ASSERT_EQ(0, getComponentsSupportedBySource(("file://" + pkg).c_str(), nullptr, nullptr,
                                                    nullptr, &d.count, &d.recs));
        ASSERT_EQ(3u, d.count);
        EXPECT_STREQ("fan", ZOKFW_REC_STR(d.recs[1], name)) << "description outlives the clean-up";
        EXPECT_FALSE(exists(chassisDir));
    }
    EXPECT_TRUE(exists(pkg)) << "a file:// package is never deleted";
    EXPECT_EQ(0, events("RED"));
    EXPECT_EQ(std::vector<std::string>{}, fwupd_entries()) << "private directories are removed";
}

TEST_F(Intake, DownloadedCopyStaysOnlyWhenItsUrlIsHandedBack)
{
    HttpServer http;
    ASSERT_TRUE(http.start(root().path("/pkgs"), root().path("/http.log")));
    const std::string url = http.url("/chassis.zip");
    {
        Description d;
        ASSERT_EQ(0, getComponentsSupportedBySource(url.c_str(), nullptr, nullptr, nullptr, &d.count,
                                                    &d.recs));
        EXPECT_EQ(3u, d.count);
        EXPECT_EQ(0, count_temp_copies(root()));
    }
    {
        Description d;
        char *local = nullptr;
        ASSERT_EQ(0, getComponentsSupportedBySource(url.c_str(), nullptr, nullptr, &local, &d.count,
                                                    &d.recs));
        ASSERT_NE(nullptr, local);
        const std::string prefix = "file://" + root().path("/fwupd/zok_");
        EXPECT_EQ(prefix, std::string(local).substr(0, prefix.size()));
        EXPECT_TRUE(exists(std::string(local).substr(7)));
        std::free(local);
    }
}

TEST_F(Intake, FailuresReachTheLifecycleLogWithoutTouchingTheStatus)
{
    ASSERT_EQ(0, getZokFWUpSharedMem());
    const std::string text = root().path("/pkgs/readme.txt");
    write_file(text, "not a package\n");
    ASSERT_TRUE(make_zip(root().path("/pkgs/nometa.zip"), {{"fan.bin", "x"}}));
    struct Case {
        const char *name;
        std::string url;
        int rc;
        const char *event;
        const char *logLine;
    } cases[] = {
        {"missing file", "file://" + root().path("/pkgs/none.zip"), -3, "RED006",
         "get_file_by_url returned -3\n"},
        {"malformed URL", "http://[::1/x.zip", -4, "RED005", "get_file_by_url returned -4\n"},
        {"no parser", "file://" + text, -1, "RED007", "failed to get parser for file\n"},
        {"no description", "file://" + root().path("/pkgs/nometa.zip"), -1, "RED008",
         "get_package_data returned -1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(root().path("/var/log/zokfw/platform.log").c_str());
        std::remove(root().path("/tmp/zokfwup.log").c_str());
        Description d;
        char *local = nullptr;
        EXPECT_EQ(c.rc, getComponentsSupportedBySource(c.url.c_str(), nullptr, nullptr, &local,
                                                       &d.count, &d.recs));
        EXPECT_EQ(nullptr, local);
        EXPECT_EQ(std::vector<std::string>{std::string("event ") + c.event},
                  root().platform_journal());
        EXPECT_NE(std::string::npos, root().log().find(c.logLine)) << root().log();
        static const ZokFWUpSharedMem zero{};
        EXPECT_EQ(0, std::memcmp(&zero, gSharedMem, sizeof zero));
    }
    EXPECT_TRUE(exists(text)) << "a file:// package is never deleted";
    EXPECT_FALSE(exists(root().path("/fwupd/chassis"))) << "a failed description is cleaned up";
}

TEST_F(Intake, FetchHelperRecordsADownloadFailureWhenAsked)
{
    ASSERT_EQ(0, getZokFWUpSharedMem());
    char *local = nullptr;
    int remove = 0;
    const std::string url = "file://" + root().path("/pkgs/none.zip");
    EXPECT_EQ(-3, get_file_by_url_helper(url.c_str(), nullptr, nullptr, &local, &remove, 1));
    EXPECT_EQ(0xffffffffu, gSharedMem->currentIndex);
    EXPECT_EQ(UPD_STATUS_ERR_DOWNLOAD, gSharedMem->currentStatus);
    EXPECT_STREQ("ALL", gSharedMem->currentFqdd);
    EXPECT_STREQ("", gSharedMem->slots[0].fqdd) << "slots are the caller's business";

    int parserId = 55;
    void *handle = &parserId;
    const std::string text = root().path("/pkgs/readme.txt");
    write_file(text, "plain text\n");
    EXPECT_EQ(-1, getParserAndParseHandle(&parserId, &handle, text.c_str()));
    EXPECT_EQ(55, parserId) << "no parser: the id is not written";
}

TEST_F(Intake, MissingArgumentsAreRefused)
{
    Description d;
    EXPECT_EQ(-1, getComponentsSupportedBySource(nullptr, nullptr, nullptr, nullptr, &d.count, &d.recs));
    EXPECT_EQ(-1, getComponentsSupportedBySource("file:///x", nullptr, nullptr, nullptr, nullptr, &d.recs));
    EXPECT_EQ(-1, getComponentsSupportedBySource("file:///x", nullptr, nullptr, nullptr, &d.count, nullptr));
    EXPECT_TRUE(root().platform_journal().empty());
}

namespace {

/* The archive that replaces the package after its check: unsigned, with a
 * payload of its own. */
void make_impostor(const std::string &path)
{
    ASSERT_TRUE(make_zip(path, {{"package.xml", zok_manifest("6.6.6", {{"100", "Alpha fw", ""}})},
                                {"payload/", ""},
                                {"payload/image.bin", "not the signed firmware\n"}}));
}

/* Runs once, at the free-space test of the ZOK parser: after the signature
 * check and the listing, before the unpacking. */
std::function<void()> g_between_check_and_unpack;
int swapping_statfs(const char *path, struct statfs *buf)
{
    if (g_between_check_and_unpack) {
        g_between_check_and_unpack();
        g_between_check_and_unpack = nullptr;
    }
    return ::statfs(path, buf);
}

} // namespace

TEST_F(Intake, PackageSwappedAfterItsCheckIsNotTheOneUnpacked)
{
    const std::string signed_pkg = root().path("/pkgs/dev.zip");
    make_zok_package(root(), signed_pkg, "2.0", kAlphaBeta, {{"image.bin", "signed firmware\n"}});
    const std::string signed_bytes = read_file(signed_pkg);
    const std::string impostor = root().path("/pkgs/impostor.zip");
    make_impostor(impostor);
    const std::string impostor_bytes = read_file(impostor);

    /* Renamed over: anyone who may write the directory. Overwritten in
     * place: anyone who may write the file (mode 0666), which makes the
     * library work on a private copy. */
    struct Case {
        const char *what;
        mode_t mode;
        bool in_place;
    } cases[] = {
        {"renamed over, file only ours", 0644, false},
        {"renamed over, file writable by all", 0666, false},
        {"overwritten in place, file writable by all", 0666, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(signed_pkg, signed_bytes);
        ASSERT_EQ(0, ::chmod(signed_pkg.c_str(), c.mode));
        write_file(impostor, impostor_bytes);
        g_between_check_and_unpack = [&] {
            if (c.in_place)
                write_file(signed_pkg, impostor_bytes);
            else
                ASSERT_EQ(0, ::rename(impostor.c_str(), signed_pkg.c_str()));
        };
        gZokStatfs = swapping_statfs;
        int parserId = -1;
        void *handle = nullptr;
        const int rc = getParserAndParseHandle(&parserId, &handle, signed_pkg.c_str());
        gZokStatfs = ::statfs;
        EXPECT_EQ(nullptr, g_between_check_and_unpack) << "the swap ran";
        ASSERT_EQ(0, rc);
        EXPECT_EQ(0, parserId) << "recognised as a signed package";
        EXPECT_EQ("signed firmware\n",
                  read_file(std::string(static_cast<const char *>(handle)) + "/payload/image.bin"));
        EXPECT_EQ(impostor_bytes, read_file(signed_pkg)) << "the swap did happen";
        cleanup(parserId, handle);
        EXPECT_EQ(std::vector<std::string>{}, fwupd_entries()) << "a private copy is removed";
    }
}

class IntakeBesideUpdate : public UpdateScenario {};

TEST_F(IntakeBesideUpdate, QueryLeavesTheScratchDirectoryOfARunningUpdateAlone)
{
    provider(kDeviceInventory, "update_delay_ms=1500\n");
    const std::string url = zok_package(kAlphaBeta);
    const std::string other = zok_package({{"102", "Gamma fw", ""}}, "other.zip");
    const uint32_t idx[] = {0};
    ASSERT_EQ(0, updateComponentsByIndex(1, idx, url.c_str(), nullptr, nullptr, BACKGROUND_THREAD, 0));
    /* The provider has the payload's path and takes its time to read it. */
    ASSERT_TRUE(wait_for([&] { return count_prefix(journal(), "update oid=0x10") == 1; }));

    uint32_t count = 0;
    PackageComponent **recs = nullptr;
    ASSERT_EQ(0, getComponentsSupportedBySource(other.c_str(), nullptr, nullptr, nullptr, &count, &recs));
    ASSERT_EQ(1u, count);
    EXPECT_STREQ("102", ZOKFW_REC_STR(recs[0], comp));
    std::free(recs[0]);
    std::free(recs);

    ASSERT_TRUE(wait_for([&] { return current_status() == UPD_STATUS_COMPLETE && semaphore_value() == 1; }));
    ZokFWUpComponent *alpha = nullptr;
    ASSERT_EQ(0, getZokFWUpComponentByIndex(0, &alpha));
    ASSERT_NE(nullptr, alpha);
    EXPECT_STREQ("2.0", ZOKFW_REC_STR(alpha, rev)) << "the provider read the payload it was given";
    std::free(alpha);
}
