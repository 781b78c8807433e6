/* The table of registered formats and the dispatch through it. */
#include "core/record.h"
#include "formats/chassis.h"
#include "formats/null.h"
#include "support/packages.h"
#include "support/testenv.h"

#include "zokfw/formats.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

using namespace zokfw::test;

namespace {

TEST(ParserTable, TwoFormatsAndTheTerminatorInOrder)
{
    // parser_count includes the all-null terminator entry, so two formats make three.
    ASSERT_EQ(3, parser_count);
    EXPECT_STREQ("ZOK", parsers[0].name);
    EXPECT_STREQ("Chassis Package", parsers[1].name);
    EXPECT_EQ(chassis_is_valid, parsers[1].is_valid);
    EXPECT_EQ(chassis_cleanup, parsers[1].cleanup);
    // Every pointer in the terminator entry is null.
    const FormatParser &end = parsers[2];
    EXPECT_EQ(nullptr, end.name);
    EXPECT_EQ(nullptr, end.is_valid);
    EXPECT_EQ(nullptr, end.parse);
    EXPECT_EQ(nullptr, end.get_payload_dir);
    EXPECT_EQ(nullptr, end.get_package_data);
    EXPECT_EQ(nullptr, end.cleanup);
}

TEST(ParserTable, FirstClaimWins)
{
    TempRoot root;
    // key is built with a keys directory inside the root, untrusted with its own directory /other
    // and an empty second argument.
    SigningKey key(root.dir(), root.path("/etc/zokfw/keys"));
    const std::string other = root.path("/other");
    ::mkdir(other.c_str(), 0755);
    SigningKey untrusted(other, "");
    // The same members make both signed zips, so only the signing key differs between them.
    const zokfw::test::Members members = {{"package.xml", "<SoftwareComponent vendorVersion=\"1\"/>"},
                                          {"payload/", ""}};

    const std::string signed_zip = root.path("/signed.zip");
    ASSERT_TRUE(make_zip(signed_zip, members));
    ASSERT_TRUE(key.sign(signed_zip));
    const std::string foreign_zip = root.path("/foreign.zip");
    ASSERT_TRUE(make_zip(foreign_zip, members));
    ASSERT_TRUE(untrusted.sign(foreign_zip));
    const std::string plain_zip = root.path("/plain.zip");
    ASSERT_TRUE(make_zip(plain_zip, {{"metadata.txt", "pkg,1.0\n"}}));
    const std::string text = root.path("/notes.txt");
    write_file(text, "plain text, which only the unregistered null format would take\n");

    struct Case {
        std::string path;
        int id;
        const char *log;
    } cases[] = {
        {signed_zip, 0, "get_parser: Found valid parser for file. Parser is ZOK (0)\n"},
        {foreign_zip, 1, "get_parser: Found valid parser for file. Parser is Chassis Package (1)\n"},
        {plain_zip, 1, "get_parser: Found valid parser for file. Parser is Chassis Package (1)\n"},
        {text, -1, nullptr},
        {root.path("/missing"), -1, nullptr},
    };
    // A zip signed with key is claimed by ZOK; the one signed with untrusted and the unsigned zip
    // holding metadata.txt fall to Chassis Package; plain text and a missing path match nothing
    // and leave no get_parser line.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        ::unlink(root.path("/tmp/zokfwup.log").c_str());
        EXPECT_EQ(c.id, get_parser(c.path.c_str()));
        const std::string log = root.log();
        if (c.log)
            EXPECT_NE(std::string::npos, log.find(c.log));
        else
            EXPECT_EQ(std::string::npos, log.find("get_parser"));
    }
    // The text file no registered format claims would be claimed by null_is_valid, so the null
    // format is not in the table.
    EXPECT_EQ(1, null_is_valid(text.c_str()));
}

TEST(ParserTable, RejectedIdentifiersCallNothing)
{
    TempRoot root;
    const std::string dir = root.path("/fwupd/chassis");
    write_file(dir + "/metadata.txt", "pkg,1.0\n");
    void *handle = const_cast<char *>(dir.c_str());
    // Negative ids, the terminator's index 2 and anything past it are all refused.
    for (int id : {-1, -2, 2, 3, 1000}) {
        SCOPED_TRACE(id);
        uint32_t count = 42;
        char **paths = nullptr;
        char *version = nullptr;
        PackageComponent **comps = nullptr;
        EXPECT_EQ(nullptr, parse(id, root.path("/whatever.zip").c_str()));
        EXPECT_EQ(-1, get_payload_list(id, handle, &count, &paths));
        EXPECT_EQ(-1, get_package_data(id, handle, &version, &count, &comps));
        EXPECT_EQ(-1, cleanup(id, handle));
        // Rejected calls write no output: count keeps its preset 42 and the pointers stay null.
        EXPECT_EQ(42u, count);
        EXPECT_EQ(nullptr, paths);
        EXPECT_EQ(nullptr, version);
        EXPECT_EQ(nullptr, comps);
        // cleanup was not dispatched, since the directory passed as handle still exists.
        EXPECT_TRUE(exists(dir + "/metadata.txt"));
    }
    // No rejected call writes to the log.
    EXPECT_EQ("", root.log());
}

TEST(ParserTable, DispatchPassesCallsAndResultsThrough)
{
    TempRoot root;
    const std::string pkg = root.path("/chassis.zip");
    ASSERT_TRUE(make_zip(pkg, {{"metadata.txt", "pkg,2.5\nfan,fan.bin,7,1.0\n"}, {"fan.bin", "fw"}}));
    const int id = get_parser(pkg.c_str());
    ASSERT_EQ(1, id);
    void *handle = parse(id, pkg.c_str());
    ASSERT_NE(nullptr, handle);
    // parse returns the directory under the root that the package is unpacked into.
    EXPECT_EQ(root.path("/fwupd/chassis"), static_cast<const char *>(handle));

    uint32_t count = 0;
    char **paths = nullptr;
    ASSERT_EQ(0, get_payload_list(id, handle, &count, &paths));
    // Two paths come back for a zip of two members, and the caller frees them.
    EXPECT_EQ(2u, count);
    for (uint32_t i = 0; i < count; ++i)
        std::free(paths[i]);
    std::free(paths);

    char *version = nullptr;
    zokfw::RecordArray comps;
    ASSERT_EQ(0, get_package_data(id, handle, &version, comps.out_count(), comps.out_items()));
    EXPECT_STREQ("2.5", version);
    // version comes from the first line, and the second record's pciid is 7 from the fan line.
    ASSERT_EQ(2u, comps.size());
    EXPECT_EQ(7u, comps[1]->pciid);
    std::free(version);

    EXPECT_EQ(-1, get_payload_list(id, nullptr, &count, &paths));
    EXPECT_EQ(0, cleanup(id, handle));
    // cleanup removes the unpacked directory.
    EXPECT_FALSE(exists(root.path("/fwupd/chassis")));
    // ZOK refuses cleanup with a null handle.
    EXPECT_EQ(-1, cleanup(0, nullptr));
    // A missing zip yields no handle.
    EXPECT_EQ(nullptr, parse(1, root.path("/missing.zip").c_str()));
}

} // namespace
