/*
 * Checks the log writer against a log file under the temporary root. The file is created with mode
 * 0666 whatever the umask, and messages are appended exactly as formatted. The file is emptied
 * before a write only when its size exceeds LOG_SIZE_LIMIT, and a symbolic link or missing
 * directory at the log path makes the call return -1.
 */
#include "support/testenv.h"

#include "zokfw/records.h"

#include <sys/stat.h>
#include <unistd.h>

using zokfw::test::read_file;
using zokfw::test::TempRoot;
using zokfw::test::write_file;

TEST(Log, CreatesWorldWritableFileWhateverTheMaskAndRestoresTheMask)
{
    TempRoot root;
    // A restrictive umask means a mode of 0666 can only come from the writer overriding it; the
    // value read back shows the writer put the mask back.
    mode_t old = ::umask(077);
    ASSERT_EQ(0, zokfw_log("hello %d\n", 1));
    mode_t now = ::umask(old);
    EXPECT_EQ(077u, now);

    struct stat st;
    ASSERT_EQ(0, ::stat(root.path("/tmp/zokfwup.log").c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 0777);
    EXPECT_EQ("hello 1\n", root.log());
}

TEST(Log, AppendsAndAddsNothingOfItsOwn)
{
    TempRoot root;
    zokfw_log("a=%s", "x");
    zokfw_log("b\n");
    zokfw_log("%s: %x\n", "fn", 0x2a);
    EXPECT_EQ("a=xb\nfn: 2a\n", root.log());
}

TEST(Log, EmptiesTheFileOnlyWhenStrictlyAboveTheLimit)
{
    struct Case {
        size_t size;
        bool emptied;
    } cases[] = {{LOG_SIZE_LIMIT - 1, false}, {LOG_SIZE_LIMIT, false}, {LOG_SIZE_LIMIT + 1, true}};
    for (const Case &c : cases) {
        TempRoot root;
        const std::string before(c.size, 'x');
        write_file(root.path("/tmp/zokfwup.log"), before);
        ASSERT_EQ(0, zokfw_log("next\n"));
        EXPECT_EQ(c.emptied ? std::string("next\n") : before + "next\n", root.log()) << c.size;
    }
}

TEST(Log, DoesNotFollowALinkPlantedAtTheLogPath)
{
    TempRoot root;
    const std::string victim = root.path("/victim");
    write_file(victim, "precious\n");
    ASSERT_EQ(0, ::symlink(victim.c_str(), root.path("/tmp/zokfwup.log").c_str()));

    // The write fails rather than reaching the link's target, whose content stays as it was.
    EXPECT_EQ(-1, zokfw_log("intruder\n"));
    EXPECT_EQ("precious\n", read_file(victim));

    // Even when the victim is large enough to be emptied.
    write_file(victim, std::string(LOG_SIZE_LIMIT + 10, 'p'));
    EXPECT_EQ(-1, zokfw_log("intruder\n"));
    // The target keeps every byte, so the size check does not empty it through the link.
    EXPECT_EQ(LOG_SIZE_LIMIT + 10, read_file(victim).size());
}

TEST(Log, ReportsFailureWhenTheDirectoryIsMissing)
{
    TempRoot root;
    ASSERT_EQ(0, ::rmdir(root.path("/tmp").c_str()));
    EXPECT_EQ(-1, zokfw_log("lost\n"));
}

TEST(Log, LongMessagesAreWrittenWhole)
{
    TempRoot root;
    const std::string big(5000, 'q');
    // A message far longer than a usual line must not be cut.
    zokfw_log("%s\n", big.c_str());
    EXPECT_EQ(big + "\n", root.log());
}
