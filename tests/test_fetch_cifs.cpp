/*
 * CIFS share fetch. There is no CIFS in the test kernel: the mount hooks put
 * a bind mount of a local directory in place of the share (inside a private
 * mount namespace) and record the options the library would hand the
 * kernel. Cases that never get as far as a real mount run with hooks that
 * only pretend.
 */
#include "fetch/fetch_internal.h"
#include "zokfw/fetch.h"
#include "zokfw/mount_hooks.h"

#include "support/fetch_servers.h"
#include "support/files.h"
#include "support/testenv.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace zokfw::test;

namespace {

// One recorded mount() call; the options are copied as text so the tests can compare them exactly,
// attempt by attempt.
struct MountCall {
    std::string source, target, fstype, data;
    unsigned long flags;
};

/* What the hooks do and what they saw. */
struct Hooks {
    std::string share_dir; // bind-mounted at the target; empty: pretend only
    // The count is of mount calls across the whole test, not per fetch: with 1 the first attempt
    // fails, and with 2 the first and the retry both fail with EACCES.
    size_t failing_mounts = 0;
    // Path of the mount-table file that the library edits; umount_hook snapshots it.
    std::string table;
    std::vector<MountCall> mounts;
    std::vector<std::string> umounts;
    // Shows the table at the moment of unmounting, which proves the library's entry was added
    // before the unmount and removed only after it.
    std::string table_at_umount;
} g_hooks;

// Every call is recorded before it is allowed or failed, so refused attempts show up in mounts
// too. After the push, the size is the 1-based attempt number: with failing_mounts 1, call 1 fails
// (1 <= 1) and call 2 goes on.
int mount_hook(const char *source, const char *target, const char *fstype, unsigned long flags,
               const void *data)
{
    g_hooks.mounts.push_back({source, target, fstype, static_cast<const char *>(data), flags});
    if (g_hooks.mounts.size() <= g_hooks.failing_mounts) {
        errno = EACCES;
        return -1;
    }
    if (g_hooks.share_dir.empty())
        return 0;
    // Binding the local directory at the target makes the share's files appear where the library
    // reads them; this needs the private mount namespace.
    return ::mount(g_hooks.share_dir.c_str(), target, nullptr, MS_BIND, nullptr);
}

int umount_hook(const char *target)
{
    // The target and the table are recorded even when the real unmount is skipped or fails.
    g_hooks.umounts.push_back(target);
    g_hooks.table_at_umount = read_file(g_hooks.table);
    if (g_hooks.share_dir.empty())
        return 0;
    return ::umount(target);
}

const char *const kUrl = "cifs:////127.0.0.1/fw/dir/package.zip";
// The existing cifs entry for another mount point must survive every edit the library makes to the
// table.
const char *const kTableBefore = "proc /proc proc rw,nosuid 0 0\n"
                                 "//10.1.1.1/other /srv/other cifs rw 0 0\n";

// The hooks live in a global, so each test resets them and installs them again, and TearDown
// removes them so that later tests mount for real.
class Cifs : public ::testing::Test {
protected:
    TempRoot root;
    std::string mount_point = root.path("/tmp/mnt");
    // The content includes a carriage return and a line feed, so any copy that is not byte for
    // byte shows up.
    std::string package = "PK\x03\x04 firmware \r\n payload";
    // The path that the fetch returns; the fixture owns it and frees it in TearDown.
    char *local = nullptr;
    // Set to 1 by the fetch when the file at local is a temporary copy that the caller must
    // delete.
    int remove = 0;

    void SetUp() override
    {
        g_hooks = Hooks();
        g_hooks.table = root.path("/etc/mtab");
        write_file(g_hooks.table, kTableBefore);
        zokfw_set_mount_hooks(mount_hook, umount_hook);
    }
    void TearDown() override
    {
        zokfw_set_mount_hooks(nullptr, nullptr);
        std::free(local);
    }
    /* A share directory that the hooks bind-mount. */
    void use_share()
    {
        g_hooks.share_dir = root.path("/share");
        // Placed at dir/package.zip inside the share, matching the path in kUrl.
        write_file(g_hooks.share_dir + "/dir/package.zip", package);
    }
    /* The file where the pretend mount would show it. */
    void pretend_share() { write_file(mount_point + "/dir/package.zip", package); }
    int fetch(const char *url, const char *user, const char *password)
    {
        return get_file_by_url(url, user, password, &local, &remove);
    }
    // The line the library is expected to append to the table for its own mount.
    std::string our_entry() const { return "//127.0.0.1/fw " + mount_point + " cifs rw 0 0\n"; }
};

/* ---- end to end over a bind mount ---- */

#define BASE "ip=127.0.0.1,unc=\\\\127.0.0.1\\fw,"

struct MountCase {
    const char *name;
    const char *chassis; // smb_version setting, empty: none
    const char *user, *password;
    size_t failing_mounts;     // 1: the first attempt fails
    const char *first, *second; // options of the attempts (second null: not made)
    // A substring expected in the log; the empty string matches any log.
    const char *logged;
};

void PrintTo(const MountCase &c, std::ostream *os)
{
    *os << c.name;
}

class CifsMount : public Cifs, public ::testing::WithParamInterface<MountCase> {};

TEST_P(CifsMount, FetchesThroughTheShare)
{
    const MountCase &c = GetParam();
    // An empty chassis string means no smb_version setting, which makes the library fall back to
    // version 3.
    root.set_chassis(c.chassis);
    use_share();
    g_hooks.failing_mounts = c.failing_mounts;

    std::string why;
    // The body runs in a private mount namespace so that the bind mount does not reach the host;
    // when no namespace can be created, the test is skipped rather than failed.
    const NamespaceRun run = run_in_mount_namespace(
        [&] {
            ASSERT_EQ(fetch(kUrl, c.user, c.password), 0) << root.log();
            ASSERT_NE(local, nullptr);
            EXPECT_EQ(remove, 1);
            // rfind with position 0 is a prefix test: the copy must be named /fwupd/zok_ followed
            // by something.
            EXPECT_EQ(std::string(local).rfind(root.path("/fwupd/zok_"), 0), 0u) << local;
            EXPECT_TRUE(read_file(local) == package) << "copy differs from the share's file";

            // A retry is made only after a failed first mount.
            ASSERT_EQ(g_hooks.mounts.size(), c.second != nullptr ? 2u : 1u);
            std::vector<std::string> expected = {c.first};
            if (c.second != nullptr)
                expected.push_back(c.second);
            for (size_t i = 0; i < g_hooks.mounts.size(); ++i) {
                const MountCall &m = g_hooks.mounts[i];
                EXPECT_EQ(m.source, "//127.0.0.1/fw");
                EXPECT_EQ(m.target, mount_point);
                EXPECT_EQ(m.fstype, "cifs");
                EXPECT_EQ(m.flags, 0u);
                EXPECT_EQ(m.data, expected[i]) << "attempt " << i + 1;
            }

            ASSERT_EQ(g_hooks.umounts, std::vector<std::string>{mount_point});
            // At unmount time the table held the earlier lines plus exactly one entry for this
            // mount; afterwards it must be back to the original text.
            EXPECT_EQ(g_hooks.table_at_umount, kTableBefore + our_entry());
            EXPECT_FALSE(is_mount_point(mount_point));
            EXPECT_EQ(read_file(g_hooks.table), kTableBefore);
            EXPECT_NE(root.log().find(c.logged), std::string::npos) << root.log();
            // The password appears in the mount options but must never be written to the log.
            EXPECT_EQ(root.log().find(c.password), std::string::npos) << "password in the log";
        },
        &why);
    if (run == NamespaceRun::Unavailable)
        GTEST_SKIP() << "no private mount namespace for the bind-mounted share: " << why;
    EXPECT_EQ(run, NamespaceRun::Passed);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, CifsMount,
    ::testing::Values(
        MountCase{"v1", "smb_version=1\n", "alice", "secret", 0,
                  BASE "user=alice,pass=secret,vers=1.0,sec=ntlmssp", nullptr, ""},
        MountCase{"v1_second_attempt", "smb_version=1\n", "alice", "secret", 1,
                  BASE "user=alice,pass=secret,vers=1.0,sec=ntlmssp",
                  BASE "user=alice,pass=secret,vers=1.0", ""},
        MountCase{"v2_domain", "smb_version=2\n", "CORP\\alice", "secret", 0,
                  BASE "user=alice,domain=CORP,pass=secret,vers=2.0,sec=ntlmsspi", nullptr, ""},
        MountCase{"v2_domain_second_attempt", "smb_version=2\n", "CORP\\alice", "secret", 1,
                  BASE "user=alice,domain=CORP,pass=secret,vers=2.0,sec=ntlmsspi",
                  BASE "user=alice,domain=CORP,pass=secret,vers=2.0", ""},
        MountCase{"v3", "smb_version=3\n", "alice", "secret", 0,
                  BASE "user=alice,pass=secret,vers=3.0,sec=ntlmsspi", nullptr, ""},
        MountCase{"v3_domain_second_attempt", "smb_version=3\n", "CORP\\alice", "secret", 1,
                  BASE "user=alice,domain=CORP,pass=secret,vers=3.0,sec=ntlmsspi",
                  BASE "user=alice,domain=CORP,pass=secret,vers=3.0", ""},
        // Commas of the password are doubled, as the kernel's option parser
        // reads them back into one.
        MountCase{"default", "", "alice", "se,cr,,et", 0,
                  BASE "user=alice,pass=se,,cr,,,,et,vers=3.0,sec=ntlmsspi", nullptr,
                  "cifs_mount_share: Not able to retrieve smb version : trying with default smb "
                  "version 3\n"},
        MountCase{"default_domain_second_attempt", "", "CORP\\alice", "pw,", 1,
                  BASE "user=alice,domain=CORP,pass=pw,,,vers=3.0,sec=ntlmsspi",
                  BASE "user=alice,domain=CORP,pass=pw,,,vers=3.0", ""},
        MountCase{"unsupported_version", "smb_version=7\n", "alice", "secret", 0,
                  BASE "user=alice,pass=secret,vers=3.0,sec=ntlmsspi", nullptr,
                  "cifs_mount_share: Unsupported smb version 7 : trying with default smb version "
                  "3\n"}),
    [](const ::testing::TestParamInfo<MountCase> &i) { return std::string(i.param.name); });

TEST_F(Cifs, FailedCopyStillUnmounts)
{
    use_share();
    std::string why;
    const NamespaceRun run = run_in_mount_namespace(
        [&] {
            // A missing file returns -ENOENT and leaves no copy behind, yet the share is still
            // unmounted once and the table is restored.
            EXPECT_EQ(fetch("cifs:////127.0.0.1/fw/dir/missing.zip", "alice", "secret"), -ENOENT);
            EXPECT_EQ(remove, 0);
            EXPECT_TRUE(dir_entries(root.path("/fwupd")).empty()) << "temporary copy left behind";
            EXPECT_EQ(g_hooks.umounts.size(), 1u);
            EXPECT_FALSE(is_mount_point(mount_point));
            EXPECT_EQ(read_file(g_hooks.table), kTableBefore);
        },
        &why);
    if (run == NamespaceRun::Unavailable)
        GTEST_SKIP() << "no private mount namespace for the bind-mounted share: " << why;
    EXPECT_EQ(run, NamespaceRun::Passed);
}

/* The mount table lives on a full file system: the entry cannot be added.
 * The share must not stay mounted. */
TEST_F(Cifs, UnrecordedMountIsUndone)
{
    use_share();
    std::string why;
    const NamespaceRun run = run_in_mount_namespace(
        [&] {
            const std::string etc = root.path("/etc");
            // A 4 KiB tmpfs over /etc, inside the namespace only, makes appending to the table
            // fail.
            ASSERT_EQ(::mount("tmpfs", etc.c_str(), "tmpfs", 0, "size=4k"), 0)
                << std::strerror(errno);
            // One page, filled to its last byte: appending needs a second.
            std::string table = kTableBefore;
            // The size works out to exactly 4096: the base table, plus "#", plus (4096 - size - 2)
            // x's, plus the newline.
            table += "#" + std::string(4096 - table.size() - 2, 'x') + "\n";
            write_file(g_hooks.table, table);
            ASSERT_EQ(read_file(g_hooks.table).size(), 4096u) << "file system too small";

            // The fetch returns 1 here. That differs from the -1 of a refusal, and no copy is
            // kept.
            EXPECT_EQ(fetch(kUrl, "alice", "secret"), 1);
            EXPECT_EQ(remove, 0);
            EXPECT_EQ(g_hooks.umounts.size(), 1u);
            EXPECT_FALSE(is_mount_point(mount_point));
            EXPECT_TRUE(dir_entries(root.path("/fwupd")).empty());
            // The full table is left exactly as it was, not truncated by the failed append.
            EXPECT_EQ(read_file(g_hooks.table), table);
        },
        &why);
    if (run == NamespaceRun::Unavailable)
        GTEST_SKIP() << "no private mount namespace for the bind-mounted share: " << why;
    EXPECT_EQ(run, NamespaceRun::Passed);
}

/* ---- refusals: nothing is mounted ---- */

struct RefusalCase {
    const char *name;
    const char *url, *user, *password;
    const char *logged;
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

class CifsRefusal : public Cifs, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CifsRefusal, RefusesBeforeMounting)
{
    const RefusalCase &c = GetParam();
    // The file is made available, so a refusal that did not happen would show up as a mount or a
    // copy.
    pretend_share();
    EXPECT_EQ(fetch(c.url, c.user, c.password), -1);
    // The streamed message is evaluated only when the check fails, which means only when mounts is
    // not empty, so mounts[0] exists.
    EXPECT_TRUE(g_hooks.mounts.empty()) << "mounted with " << g_hooks.mounts[0].data;
    EXPECT_TRUE(dir_entries(root.path("/fwupd")).empty());
    EXPECT_EQ(read_file(g_hooks.table), kTableBefore);
    EXPECT_NE(root.log().find(c.logged), std::string::npos) << root.log();
    // In the no_password case the password is null, and searching the log for it is skipped.
    if (c.password != nullptr) {
        EXPECT_EQ(root.log().find(c.password), std::string::npos) << "password in the log";
    }
}

// The long user name makes the workgroup text 128 characters before the backslash, and the
// 1000-character password makes the whole option string too long for the options buffer.
const std::string kLongName(128, 'n');
const std::string kLongDomainUser = kLongName + "\\alice";
const std::string kLongPassword(1000, 'p');

// Commas or newlines in the user, domain, host or share would add options of their own to the
// comma-separated mount options, so each is refused before any mount. A path with ".." that leaves
// the share is refused, and so is a URL whose share has no file part.
INSTANTIATE_TEST_SUITE_P(
    Cases, CifsRefusal,
    ::testing::Values(
        RefusalCase{"comma_in_user", kUrl, "alice,vers=1.0", "secret",
                    "cifs_mount_share: Refusing user name with an option separator\n"},
        RefusalCase{"comma_in_domain", kUrl, "CORP,sec=none\\alice", "secret",
                    "cifs_mount_share: Refusing user name with an option separator\n"},
        RefusalCase{"newline_in_user", kUrl, "alice\nx", "secret",
                    "cifs_mount_share: Refusing user name with an option separator\n"},
        RefusalCase{"comma_in_share", "cifs:////127.0.0.1/fw,sec=none/dir/package.zip", "alice",
                    "secret", "cifs_mount_share: Refusing share name with an option separator\n"},
        RefusalCase{"comma_in_host", "cifs:////127.0.0.1,vers=1.0/fw/dir/package.zip", "alice",
                    "secret", "cifs_mount_share: Refusing share name with an option separator\n"},
        RefusalCase{"path_leaves_the_share", "cifs:////127.0.0.1/fw/../../../etc/shadow", "alice",
                    "secret",
                    "cifs_get_file_by_url: Refusing URL cifs:////127.0.0.1/fw/../../../etc/shadow\n"},
        RefusalCase{"no_file_in_share", "cifs://127.0.0.1/fw/package.zip", "alice", "secret",
                    "cifs_get_file_by_url: Refusing URL"},
        RefusalCase{"no_user", kUrl, nullptr, "secret",
                    "cifs_mount_share: A user name and a password are required\n"},
        RefusalCase{"no_password", kUrl, "alice", nullptr,
                    "cifs_mount_share: A user name and a password are required\n"},
        RefusalCase{"long_domain", kUrl, kLongDomainUser.c_str(), "secret",
                    "Workgroup buffer overflow!\n"},
        RefusalCase{"long_user", kUrl, kLongName.c_str(), "secret",
                    "cifs_mount_share: User name too long!\n"},
        RefusalCase{"options_would_be_cut", kUrl, "alice", kLongPassword.c_str(),
                    "cifs_mount_share: Mount options too long!\n"}),
    [](const ::testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

/* ---- pretend mounts ---- */

TEST_F(Cifs, BothAttemptsFailing)
{
    pretend_share();
    // Both the first attempt and the retry fail, so nothing is mounted and nothing is unmounted.
    g_hooks.failing_mounts = 2;
    EXPECT_EQ(fetch(kUrl, "alice", "secret"), -1);
    EXPECT_EQ(g_hooks.mounts.size(), 2u);
    EXPECT_TRUE(g_hooks.umounts.empty());
    // The failing errno is logged as a number.
    EXPECT_NE(root.log().find("errno=" + std::to_string(EACCES) + "\n"), std::string::npos)
        << root.log();
    EXPECT_TRUE(dir_entries(root.path("/fwupd")).empty());
    EXPECT_EQ(read_file(g_hooks.table), kTableBefore);
}

/* A mount table that is a link is never written through: to the kernel's
 * own table (which lists the mount by itself) quietly, to anything else with
 * a log line. */
TEST_F(Cifs, LinkedMountTableIsLeftAlone)
{
    pretend_share();
    struct Case {
        const char *target;
        bool logged;
    } cases[] = {{"/proc/self/mounts", false}, {nullptr, true}};
    const std::string decoy = root.path("/decoy-table");
    for (const Case &c : cases) {
        write_file(decoy, kTableBefore);
        const std::string target = c.target != nullptr ? c.target : decoy;
        ::unlink(g_hooks.table.c_str());
        ASSERT_EQ(::symlink(target.c_str(), g_hooks.table.c_str()), 0);
        ::unlink(root.path("/tmp/zokfwup.log").c_str());

        ASSERT_EQ(fetch(kUrl, "alice", "secret"), 0) << target;
        EXPECT_EQ(read_file(local), package);
        ::unlink(local);
        std::free(local);
        local = nullptr;

        // readlink does not add a terminating null; the zero-filled buffer and the size minus one
        // keep the result terminated.
        char link[4096] = {};
        ASSERT_GT(::readlink(g_hooks.table.c_str(), link, sizeof link - 1), 0) << "link replaced";
        EXPECT_EQ(std::string(link), target);
        EXPECT_EQ(read_file(decoy), kTableBefore) << "written through the link";
        EXPECT_EQ(root.log().find("could not update mount table\n") != std::string::npos, c.logged)
            << target << ": " << root.log();
    }
}

TEST_F(Cifs, LongShareNameIsCutForTheUnc)
{
    const std::string share(300, 's');
    const std::string url = "cifs:////127.0.0.1/" + share + "/package.zip";
    write_file(mount_point + "/package.zip", package);
    // An over-long share name does not make the fetch fail; it is logged and cut only in the unc
    // option.
    ASSERT_EQ(fetch(url.c_str(), "alice", "secret"), 0);
    EXPECT_NE(root.log().find("cifs_mount_share: URL too long!\n"), std::string::npos);
    ASSERT_EQ(g_hooks.mounts.size(), 1u);
    // The mount source keeps the full 300-character name; only the unc option is cut.
    EXPECT_EQ(g_hooks.mounts[0].source, "//127.0.0.1/" + share);
    // 256 characters of "//127.0.0.1/sss...", slashes turned into backslashes.
    const std::string unc = "\\\\127.0.0.1\\" + share.substr(0, 256 - 12);
    EXPECT_NE(g_hooks.mounts[0].data.find(",unc=" + unc + ",user=alice,"), std::string::npos)
        << g_hooks.mounts[0].data;
}

/* ---- the pieces ---- */

TEST(CifsOptions, DialectAndSecurityByVersion)
{
    // A nonzero security value adds the sec option, while 0 and -1 add none; version 1 takes
    // ntlmssp, while 2 and 3 take ntlmsspi.
    struct Case {
        int version, security;
        const char *expected;
    } cases[] = {
        {1, 1, "base,vers=1.0,sec=ntlmssp"}, {1, 0, "base,vers=1.0"},
        {2, 1, "base,vers=2.0,sec=ntlmsspi"}, {2, 0, "base,vers=2.0"},
        {3, 1, "base,vers=3.0,sec=ntlmsspi"}, {3, 0, "base,vers=3.0"},
        {3, -1, "base,vers=3.0"},
        // Out of the table: the default version, never a read beside it.
        {0, 1, "base,vers=3.0,sec=ntlmsspi"}, {4, 0, "base,vers=3.0"},
    };
    for (const Case &c : cases) {
        char dest[ZOKFW_CIFS_OPTIONS_SIZE];
        // The function returns the destination buffer.
        EXPECT_EQ(appendCifsSmbNtlm("base", dest, c.version, c.security), dest);
        EXPECT_STREQ(dest, c.expected) << c.version << "/" << c.security;
    }
    // Appending in place works too.
    char same[ZOKFW_CIFS_OPTIONS_SIZE] = "base";
    // Source and destination are the same buffer, so the append must work in place.
    EXPECT_STREQ(appendCifsSmbNtlm(same, same, 2, 1), "base,vers=2.0,sec=ntlmsspi");
}

// Every line whose mount point is exactly mount_point is dropped, even when there are two of them.
// The /deeper line only starts with that path and stays.
TEST_F(Cifs, UmountDropsEveryEntryOfTheMountPoint)
{
    write_file(g_hooks.table, "proc /proc proc rw 0 0\n"
                              "//a/x " + mount_point + " cifs rw 0 0\n"
                              "tmpfs /run tmpfs rw,nosuid 0 0\n"
                              "//b/y " + mount_point + " cifs rw 0 0\n"
                              "/dev/sda1 " + mount_point + "/deeper ext4 ro 1 2\n");
    ::chmod(g_hooks.table.c_str(), 0644);
    EXPECT_EQ(umount_share(mount_point.c_str()), 0);
    EXPECT_EQ(read_file(g_hooks.table), "proc /proc proc rw 0 0\n"
                                        "tmpfs /run tmpfs rw,nosuid 0 0\n"
                                        "/dev/sda1 " + mount_point + "/deeper ext4 ro 1 2\n");
    struct stat st;
    ASSERT_EQ(::stat(g_hooks.table.c_str(), &st), 0);
    // The rewritten table keeps the permission bits of the old one.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    auto names = dir_entries(root.path("/etc"));
    std::sort(names.begin(), names.end());
    // Only mtab and the zokfw directory remain in /etc, so the rewrite left no temporary file
    // behind.
    EXPECT_EQ(names, (std::vector<std::string>{"mtab", "zokfw"})) << "rewrite left a file behind";
}

TEST_F(Cifs, FailedUmountKeepsTheTable)
{
    const std::string table = "//a/x " + mount_point + " cifs rw 0 0\n";
    write_file(g_hooks.table, table);
    // An unmount failing with EBUSY makes umount_share return -1 and leave the table untouched,
    // because the mount is still in place.
    zokfw_set_mount_hooks(mount_hook, [](const char *) {
        errno = EBUSY;
        return -1;
    });
    EXPECT_EQ(umount_share(mount_point.c_str()), -1);
    EXPECT_EQ(read_file(g_hooks.table), table);
}

} // namespace
