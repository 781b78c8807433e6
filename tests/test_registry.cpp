/*
 * Tests how init reads the [update_providers] section of /etc/zokfwup.ini and loads each named
 * library into the global libs list. A library is left out if it cannot be opened, has no update
 * function or refuses its init. The file also checks conditionalInit's one-time init and
 * prepare_for_fork's pass over every provider. Positions in the list are found by reopening each
 * library with RTLD_NOLOAD and comparing handles, so a test sees both what was loaded and in which
 * order. Each test uses a fresh TempRoot, whose log and provider journals are inspected after the
 * call.
 */
#include "support/testenv.h"

#include "zokfw/provider.h"

#include <dlfcn.h>

#include <cctype>
#include <vector>

using zokfw::test::build_dir;
using zokfw::test::TempRoot;
using zokfw::test::write_file;

namespace {

/* The positions in `libs` of the given provider libraries, in list order;
 * -1 for a library that is not in the list. */
std::vector<int> positions(const std::vector<std::string> &libraries)
{
    // RTLD_NOLOAD returns a handle only for a library already loaded, so nothing new is loaded;
    // dlclose releases the extra reference it took.
    std::vector<int> out;
    for (const auto &lib : libraries) {
        void *h = ::dlopen(lib.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        int pos = -1, i = 0;
        // pos keeps the last matching index; it stays -1 when the library is not loaded or not in
        // libs.
        for (UpdateProvider *p = libs; p != nullptr; p = p->next, ++i)
            if (h != nullptr && p->handle == h)
                pos = i;
        if (h)
            ::dlclose(h);
        out.push_back(pos);
    }
    return out;
}

int list_length()
{
    int n = 0;
    for (UpdateProvider *p = libs; p != nullptr; p = p->next)
        ++n;
    return n;
}

} // namespace

// One ini shape, the return init must give, the positions A and B must end at, and a log fragment.
struct IniCase {
    const char *what;
    const char *ini; // $A and $B stand for the two provider paths
    int result;
    std::vector<int> positions; // of A and B in libs
    const char *log;            // a line the log must hold ("" = log must be empty)
};

// Gives gtest the case description when it prints the parameter.
void PrintTo(const IniCase &c, std::ostream *os)
{
    *os << c.what;
}

class IniShapes : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniShapes, LoadsExactlyTheItemsTheFileNames)
{
    const IniCase &c = GetParam();
    TempRoot root;
    const std::string a = root.add_provider("provA", "");
    const std::string b = root.add_provider("provB", "");
    std::string ini = c.ini;
    // replace(at, 2, ...) swaps each two-character tag for the full provider path, repeating until
    // no tag is left.
    for (auto [tag, path] : {std::pair<std::string, std::string>{"$A", a}, {"$B", b}})
        for (size_t at; (at = ini.find(tag)) != std::string::npos;)
            ini.replace(at, 2, path);
    write_file(root.path("/etc/zokfwup.ini"), ini);

    EXPECT_EQ(c.result, init()) << c.what;
    EXPECT_EQ(c.positions, positions({a, b})) << c.what;
    if (c.log[0] == '\0')
        EXPECT_EQ("", root.log()) << c.what;
    else
        EXPECT_NE(std::string::npos, root.log().find(c.log)) << c.what << "\n" << root.log();
}

// Notable rows: a blank after "=" is kept, so " /..." fails to open and B takes position 0. With
// no marker, init returns -1 and logs nothing, while an empty file logs a read error. A marker
// alone succeeds with an empty list.
INSTANTIATE_TEST_SUITE_P(
    Registry, IniShapes,
    ::testing::Values(
        IniCase{"lf", "[update_providers]\na=$A\nb=$B\n", 0, {0, 1}, ""},
        IniCase{"crlf", "[update_providers]\r\na=$A\r\nb=$B\r\n", 0, {0, 1}, ""},
        IniCase{"last item without line end is loaded", "[update_providers]\na=$A\nb=$B", 0,
                {0, 1}, ""},
        IniCase{"lone CR further down ends nothing early",
                "[update_providers]\na=$A\nb=$B\n# note\r\n", 0, {0, 1}, ""},
        IniCase{"blank after = is part of the path", "[update_providers]\na= $A\nb=$B\n", 0,
                {-1, 0}, "Cannot open lib  /"},
        IniCase{"comment with = is tried as a library",
                "[update_providers]\n# see=notalib.so\na=$A\n", 0, {0, -1},
                "Cannot open lib notalib.so ("},
        IniCase{"items before the marker are ignored",
                "[general]\nx=$B\n[update_providers]\na=$A\n", 0, {0, -1}, ""},
        IniCase{"later sections load too", "[update_providers]\na=$A\n[other]\nb=$B\n", 0,
                {0, 1}, ""},
        IniCase{"no marker", "a=$A\nb=$B\n", -1, {-1, -1}, ""},
        IniCase{"empty file", "", -1, {-1, -1}, "Error reading ini file!\n"},
        IniCase{"marker only", "[update_providers]\n", 0, {-1, -1}, ""}),
    [](const ::testing::TestParamInfo<IniCase> &info) {
        // Builds a test name from the description by turning every non-alphanumeric character into
        // '_', so "no marker" becomes "no_marker".
        std::string name;
        for (const char *p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(Registry, MissingFileFailsSilently)
{
    TempRoot root;
    // No ini file exists in the fresh root, yet nothing is logged.
    EXPECT_EQ(-1, init());
    EXPECT_EQ(nullptr, libs);
    EXPECT_EQ("", root.log());
}

TEST(Registry, ProviderThatRefusesInitIsDroppedAndTheNextTakesPositionZero)
{
    TempRoot root;
    // init_result=5 makes provA refuse. It is left out and provB takes position 0, and provA's
    // journal holds only "init", so nothing else was called on it.
    const std::string a = root.add_provider("provA", "init_result=5\n");
    const std::string b = root.add_provider("provB", "");
    root.write_ini({a, b});
    ASSERT_EQ(0, init());
    EXPECT_EQ(1, list_length());
    EXPECT_EQ((std::vector<int>{-1, 0}), positions({a, b}));
    EXPECT_NE(std::string::npos, root.log().find("init response = 5\n"));
    EXPECT_EQ(std::vector<std::string>{"init"}, root.provider_journal("provA"));
}

TEST(Registry, LibraryWithoutEntryPointIsSkipped)
{
    TempRoot root;
    // A library from the build directory with no update function; it is skipped with a log line,
    // and provB is still loaded.
    const std::string notProvider = build_dir() + "/libhbxrpc_c.so.9";
    const std::string b = root.add_provider("provB", "");
    root.write_ini({notProvider, b});
    ASSERT_EQ(0, init());
    EXPECT_EQ(1, list_length());
    EXPECT_NE(std::string::npos,
              root.log().find("Cannot find function update in " + notProvider + " ("));
}

TEST(Registry, ASecondInitWithNoProvidersKeepsTheFirstList)
{
    TempRoot root;
    const std::string a = root.add_provider("provA", "");
    root.write_ini({a});
    ASSERT_EQ(0, init());
    UpdateProvider *first = libs;
    // An ini with no providers still returns 0, and the existing list is kept rather than replaced
    // by an empty one.
    root.write_ini({});
    ASSERT_EQ(0, init());
    EXPECT_EQ(first, libs);
}

TEST(Registry, ConditionalInitRetriesUntilInitSucceedsThenNeverAgain)
{
    TempRoot root;
    // With no ini yet, init fails and gIsInited stays 0, so a later call tries again.
    EXPECT_EQ(-1, conditionalInit());
    EXPECT_EQ(0, gIsInited);

    const std::string a = root.add_provider("provA", "");
    root.write_ini({a});
    EXPECT_EQ(0, conditionalInit());
    EXPECT_EQ(1, gIsInited);
    // Once inited, the call returns 0 without running init again, so provA's journal shows a
    // single "init".
    EXPECT_EQ(0, conditionalInit());
    EXPECT_EQ(std::vector<std::string>{"init"}, root.provider_journal("provA"));
}

TEST(Registry, PrepareForForkReportsTheLastProvidersResult)
{
    // Each row gives the prepare_fork result of each provider, the expected return and a log line.
    // Both providers are always called, and the return is the last provider's result: A's 7 is
    // logged, but the call returns B's 0.
    struct Case {
        const char *confA, *confB;
        int result;
        const char *log;
    } cases[] = {
        {"prepare_fork_result=7\n", "", 0, "Library returned 7\n"},
        {"", "prepare_fork_result=3\n", 3, "Library returned 3\n"},
        {"", "", 0, nullptr},
    };
    for (const Case &c : cases) {
        TempRoot root;
        const std::string a = root.add_provider("provA", c.confA);
        const std::string b = root.add_provider("provB", c.confB);
        root.write_ini({a, b});
        ASSERT_EQ(0, init());
        EXPECT_EQ(c.result, prepare_for_fork());
        EXPECT_EQ((std::vector<std::string>{"init", "prepare_fork"}), root.provider_journal("provA"));
        EXPECT_EQ((std::vector<std::string>{"init", "prepare_fork"}), root.provider_journal("provB"));
        if (c.log)
            EXPECT_NE(std::string::npos, root.log().find(c.log));
        else
            EXPECT_EQ("", root.log());
        // The next case must load fresh copies.
        libs = nullptr;
    }
}

TEST(Registry, PrepareForForkWithoutProviders)
{
    TempRoot root;
    // With no providers loaded, prepare_for_fork returns -1 and logs the missing init.
    EXPECT_EQ(-1, prepare_for_fork());
    EXPECT_EQ("No libraries loaded. Did we init?\n", root.log());
}

TEST(Registry, SkipWhitespaceStopsAtTheFirstOtherCharacter)
{
    // Five whitespace characters (space, tab, CR, LF, space) come before 'x', so the result is
    // text + 5; with none, the input pointer comes back unchanged.
    char text[] = " \t\r\n x y";
    EXPECT_EQ(text + 5, skip_whitespace(text));
    char none[] = "x";
    EXPECT_EQ(none, skip_whitespace(none));
}
