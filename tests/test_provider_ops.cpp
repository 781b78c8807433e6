/*
 * Exercises the provider dispatch calls updateComponent, updateBlob and updateGetStatus. They run
 * first against three in-process fake providers chained into the global libs list, and then
 * against simulated provider libraries loaded through the ini file. Each fake copies every request
 * byte for byte into gCaptured, so tests can check the binary layout at fixed offsets: a size word
 * at 0, the operation at 4, the oid at 8 and the payload from 12. The tests also pin down the
 * walk: an update starts at the target's libIndex and moves to later providers only while they
 * refuse, and a status request goes to the owning provider alone.
 */
#include "support/update_env.h"

#include "zokfw/provider.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace zokfw::test;

namespace {

/* A record with packed strings, as the parsers hand them out. */
PackageComponent *make_record(uint8_t type, uint32_t flags, uint64_t pciid, const char *rev,
                              const char *name, const char *fourth)
{
    // A 48-byte fixed part is followed by each non-null string with its NUL. rev, name and fqdd
    // hold their string's byte offset from the record start: e.g. "2.00", an 80-character name and
    // "fan.bin" give size 48+5+81+8 = 142, with offsets 48, 53 and 134.
    size_t size = 48;
    for (const char *s : {rev, name, fourth})
        if (s != nullptr)
            size += std::strlen(s) + 1;
    // calloc zeroes the record, so a null string leaves its offset field at 0 and every other
    // header field zero; the record must be released with free, as Records does.
    auto *r = static_cast<PackageComponent *>(std::calloc(1, size));
    r->type = type;
    r->flags = flags;
    r->pciid = pciid;
    size_t at = 48;
    auto put = [&](uint32_t &field, const char *s) {
        if (s == nullptr)
            return;
        // at moves past each copied string, so the strings are packed in the order rev, name,
        // fourth.
        field = static_cast<uint32_t>(at);
        std::memcpy(reinterpret_cast<char *>(r) + at, s, std::strlen(s) + 1);
        at += std::strlen(s) + 1;
    };
    put(r->rev, rev);
    put(r->name, name);
    // The fourth string goes into fqdd; in these tests it holds a payload file name or the
    // metadata path.
    put(r->fqdd, fourth);
    return r;
}

// Owns the records from make_record and frees them when the test ends, including after a failed
// ASSERT returns early.
struct Records {
    std::vector<PackageComponent *> v;
    ~Records()
    {
        for (auto *r : v)
            std::free(r);
    }
};

/* In-process providers that keep a byte copy of every request. */
struct Captured {
    // Requests are copied because the fake sees the pointer only during the call; result is what
    // the fake returns to the dispatcher.
    std::vector<std::vector<unsigned char>> requests;
    int result = 0;
};
// Global because the provider hook is a plain function pointer with no user data; there is one
// slot per fake.
Captured gCaptured[3];

// A template over N gives each chained node its own function and slot. It copies req->size bytes,
// so it relies on the size word at offset 0 covering the whole request.
template <int N> int fake_update(ProviderRequest *req, ProviderAnswer **)
{
    const auto *p = reinterpret_cast<const unsigned char *>(req);
    gCaptured[N].requests.emplace_back(p, p + req->size);
    return gCaptured[N].result;
}

class FakeProviders : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears captures and results from earlier tests, then chains node 0 to 1 to 2 with null
        // handles and points libs at the head.
        for (auto &c : gCaptured)
            c = Captured();
        nodes[0] = {nullptr, fake_update<0>, &nodes[1]};
        nodes[1] = {nullptr, fake_update<1>, &nodes[2]};
        nodes[2] = {nullptr, fake_update<2>, nullptr};
        libs = &nodes[0];
    }
    // The nodes are fixture members and die with it, so libs must not point at them afterwards.
    void TearDown() override { libs = nullptr; }

    ZokFWUpComponent target(uint8_t libIndex, uint32_t oid)
    {
        ZokFWUpComponent c{};
        c.libIndex = libIndex;
        c.oid = oid;
        return c;
    }

    TempRoot root;
    UpdateProvider nodes[3];
};

uint32_t u32_at(const std::vector<unsigned char> &b, size_t off)
{
    // memcpy avoids an unaligned read; the value is in host byte order.
    uint32_t v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

std::string text_at(const std::vector<unsigned char> &b, size_t off, size_t width)
{
    // strnlen bounds the read to width, so a field filled with no NUL, such as a 64-character
    // version, yields exactly width characters, and an all-zero field yields "".
    const char *p = reinterpret_cast<const char *>(b.data() + off);
    return std::string(p, strnlen(p, width));
}

} // namespace

TEST_F(FakeProviders, FileUpdateCarriesTheWholePathWhateverItsLength)
{
    // 7 + 600 + 10 = 617 characters, far longer than the short path.
    const std::string longPath = "/fwupd/" + std::string(600, 'p') + "/image.bin";
    for (const std::string &path : {std::string("/fwupd/a.bin"), longPath}) {
        SCOPED_TRACE(path.size());
        gCaptured[0].requests.clear();
        ZokFWUpComponent t = target(0, 0x44);
        ASSERT_EQ(0, updateComponent(&t, path.c_str()));
        ASSERT_EQ(1u, gCaptured[0].requests.size());
        const auto &req = gCaptured[0].requests[0];
        // The fixed 408 bytes plus the path length: "/fwupd/a.bin" (12 characters) gives 420, and
        // the long path gives 1025.
        EXPECT_EQ(408u + path.size(), u32_at(req, 0));
        EXPECT_EQ(PROVIDER_OP_UPDATE_FILE, u32_at(req, 4));
        EXPECT_EQ(0x44u, u32_at(req, 8));
        EXPECT_EQ(path, text_at(req, 12, req.size() - 12));
    }
}

TEST_F(FakeProviders, BlobBodyIsLaidOutByteForByte)
{
    Records recs;
    const std::string longName(80, 'n');
    const std::string version64(64, 'v');
    // Record 0 is the metadata record: its directory and version fill the blob header rather than
    // an entry.
    recs.v.push_back(make_record(9, 0, 0, version64.c_str(), "Chassis Infrastructure",
                                 "/fwupd/chassis/metadata.txt"));
    // Only the low 32 bits of pciid, 0x10, reach the entry.
    recs.v.push_back(make_record(9, COMP_NEEDS_BLADES_OFF | COMP_NEEDS_CHASSIS_ON | COMP_BLOB_MARK,
                                 0xaabbccdd00000010ull, "2.00", longName.c_str(), "fan.bin"));
    // psu is force-only and has no rev, so it is sent only when the call's flags are nonzero, and
    // then with an empty version.
    recs.v.push_back(make_record(9, COMP_NEEDS_BLADES_OFF | COMP_FORCE_ONLY, 0x20, nullptr, "psu",
                                 "psu.bin"));
    struct Case {
        uint32_t flags;
        uint32_t entries;
    } cases[] = {{0, 1}, {0x2, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        gCaptured[1].requests.clear();
        ZokFWUpComponent t = target(1, 0x77);
        ASSERT_EQ(0, updateBlob(&t, recs.v.data(), 3, c.flags));
        EXPECT_TRUE(gCaptured[0].requests.empty());
        ASSERT_EQ(1u, gCaptured[1].requests.size());
        const auto &req = gCaptured[1].requests[0];
        // A 208-byte header plus 200 bytes per entry: 408 for one entry, 608 for two.
        ASSERT_EQ(208u + 200u * c.entries, req.size());
        EXPECT_EQ(req.size(), u32_at(req, 0));
        EXPECT_EQ(PROVIDER_OP_UPDATE_BLOB, u32_at(req, 4));
        EXPECT_EQ(0x77u, u32_at(req, 8));
        // The metadata file's directory, 14 characters, sits in a 128-byte field at offsets 12 to
        // 139; the remaining 114 bytes must be zero.
        EXPECT_EQ("/fwupd/chassis", text_at(req, 12, 128));
        EXPECT_EQ(std::string(128 - 14, '\0'),
                  std::string(reinterpret_cast<const char *>(req.data()) + 12 + 14, 128 - 14));
        // A 64-character version fills the field without a terminator.
        EXPECT_EQ(version64, std::string(reinterpret_cast<const char *>(req.data()) + 140, 64));
        // The version field covers 140 to 203, so the entry count comes at 204.
        EXPECT_EQ(c.entries, u32_at(req, 204));

        // Entry layout: name (64 bytes) at +0, file (64) at +64, pciid low word at +128, version
        // (64) at +132, flags at +196.
        const size_t e0 = 208;
        // The 80-character name is cut to 63 characters plus a NUL.
        EXPECT_EQ(longName.substr(0, 63), text_at(req, e0, 64));
        EXPECT_EQ('\0', req[e0 + 63]);
        EXPECT_EQ("fan.bin", text_at(req, e0 + 64, 64));
        EXPECT_EQ(0x10u, u32_at(req, e0 + 128));
        EXPECT_EQ("2.00", text_at(req, e0 + 132, 64));
        // COMP_BLOB_MARK becomes BLOB_ENTRY_MARK, and a nonzero call flag adds BLOB_ENTRY_FORCED
        // to every entry, not only to force-only ones.
        EXPECT_EQ(BLOB_ENTRY_MARK | (c.flags ? BLOB_ENTRY_FORCED : 0u), u32_at(req, e0 + 196));
        if (c.entries == 2) {
            const size_t e1 = 408;
            EXPECT_EQ("psu", text_at(req, e1, 64));
            EXPECT_EQ("psu.bin", text_at(req, e1 + 64, 64));
            EXPECT_EQ(0x20u, u32_at(req, e1 + 128));
            EXPECT_EQ("", text_at(req, e1 + 132, 64));
            // psu lacks COMP_BLOB_MARK, so its flags are BLOB_ENTRY_FORCED alone.
            EXPECT_EQ(BLOB_ENTRY_FORCED, u32_at(req, e1 + 196));
        }
    }
}

TEST_F(FakeProviders, BlobWithNothingToSendSucceedsWithoutAProviderCall)
{
    Records recs;
    recs.v.push_back(make_record(9, 0, 0, "1.0", "Chassis Infrastructure",
                                 "/fwupd/chassis/metadata.txt"));
    recs.v.push_back(make_record(9, COMP_FORCE_ONLY, 0x10, "1.0", "fan", "fan.bin"));
    // Count 1 passes only the metadata record; count 2 adds a force-only fan with call flags 0.
    // Neither leaves an entry to send, so 0 is returned with no provider request.
    for (uint32_t count : {1u, 2u}) {
        ZokFWUpComponent t = target(0, 1);
        EXPECT_EQ(0, updateBlob(&t, recs.v.data(), count, 0));
    }
    for (auto &c : gCaptured)
        EXPECT_TRUE(c.requests.empty());
    EXPECT_NE(std::string::npos,
              root.log().find("updateBlob: Did not find any components that need updating...\n"));
}

TEST_F(FakeProviders, ARefusedUpdateGoesOnToEveryLaterProvider)
{
    // Each row gives what the three fakes return, the expected return value, and how many requests
    // each fake must receive.
    struct Case {
        int results[3];
        int rc;
        size_t calls[3];
    } cases[] = {
        {{0, 0, 0}, 0, {0, 1, 0}},
        {{0, 1, 0}, 0, {0, 1, 1}},
        {{0, 1, 1}, -1, {0, 1, 1}},
    };
    // Row one: provider 1 accepts and the walk stops. Row two: provider 1 refuses and provider 2
    // gets the same request. Row three: both refuse and the call returns -1. Provider 0, before
    // the target index, is never asked.
    for (const Case &c : cases) {
        for (int i = 0; i < 3; ++i) {
            gCaptured[i].requests.clear();
            gCaptured[i].result = c.results[i];
        }
        ZokFWUpComponent t = target(1, 0x21);
        EXPECT_EQ(c.rc, updateComponent(&t, "/fwupd/x.bin"));
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(c.calls[i], gCaptured[i].requests.size()) << i;
            for (const auto &req : gCaptured[i].requests) {
                EXPECT_EQ(0x21u, u32_at(req, 8));
                EXPECT_EQ("/fwupd/x.bin", text_at(req, 12, 396));
            }
        }
    }
    // Logged by the row where every provider refuses.
    EXPECT_NE(std::string::npos, root.log().find("Did not find component to update\n"));
}

TEST_F(FakeProviders, StatusAsksOnlyTheOwningProviderAndPassesItsCodeOn)
{
    // Zero, positive and negative codes all come back unchanged; the other fakes return 99, so a
    // call reaching them would show.
    for (int code : {0, 1, 3, 42, -5}) {
        for (auto &c : gCaptured) {
            c.requests.clear();
            c.result = 99;
        }
        gCaptured[1].result = code;
        ZokFWUpComponent t = target(1, 0x31);
        EXPECT_EQ(code, updateGetStatus(&t));
        EXPECT_TRUE(gCaptured[0].requests.empty());
        EXPECT_TRUE(gCaptured[2].requests.empty());
        ASSERT_EQ(1u, gCaptured[1].requests.size());
        // A status request is the fixed 408 bytes with no path.
        EXPECT_EQ(408u, u32_at(gCaptured[1].requests[0], 0));
        EXPECT_EQ(PROVIDER_OP_GET_STATUS, u32_at(gCaptured[1].requests[0], 4));
        EXPECT_EQ(0x31u, u32_at(gCaptured[1].requests[0], 8));
    }
    // libIndex 3 is past the three nodes, so no provider owns it: -1 and a log line.
    ZokFWUpComponent beyond = target(3, 1);
    EXPECT_EQ(-1, updateGetStatus(&beyond));
    EXPECT_NE(std::string::npos,
              root.log().find("updateGetStatus: Did not find component to obtain status\n"));
}

TEST(ProviderOps, EveryOperationRefusesWithoutProviders)
{
    TempRoot root;
    // There is no fixture here, so libs must already be null on entry.
    ASSERT_EQ(nullptr, libs);
    ZokFWUpComponent t{};
    PackageComponent *recs[1] = {nullptr};
    // A null target or null path is rejected before anything is logged. The later calls pass the
    // argument check and log the missing providers, with updateComponent logging its filename
    // first.
    EXPECT_EQ(-1, updateComponent(nullptr, "/x"));
    EXPECT_EQ(-1, updateComponent(&t, nullptr));
    EXPECT_EQ("", root.log()) << "argument check logs nothing";
    EXPECT_EQ(-1, updateComponent(&t, "/x"));
    EXPECT_EQ(-1, updateBlob(&t, recs, 1, 0));
    EXPECT_EQ(-1, updateGetStatus(&t));
    EXPECT_EQ("Updating with filename /x\n"
              "No libraries loaded. Did we init?\n"
              "updateBlob: No libraries loaded. Did we init?\n"
              "updateGetStatus: No libraries loaded. Did we init?\n",
              root.log());
}

TEST(ProviderOps, SimulatedProvidersSeeTheWalk)
{
    UpdateRoot env;
    TempRoot &root = env.root;
    const char *comp = "component=0x21|1|0|0|0|FQDD.X|1|X|1.0\n";
    // provB refuses updates with update_result=1 and answers status with 2; provA and provC
    // accept.
    root.write_ini({root.add_provider("provA", comp),
                    root.add_provider("provB", std::string("update_result=1\nstatus=2\n") + comp),
                    root.add_provider("provC", comp)});
    ASSERT_EQ(0, conditionalInit());
    ZokFWUpComponent t{};
    t.libIndex = 1;
    t.oid = 0x21;
    // Index 1 is provB: provA is never asked, provB refuses and provC accepts, so the call returns
    // 0 and the log shows two attempts.
    EXPECT_EQ(0, updateComponent(&t, "/fwupd/fw.bin"));
    EXPECT_EQ(0, count_prefix(root.provider_journal("provA"), "update"));
    EXPECT_EQ(1, count_prefix(root.provider_journal("provB"), "update oid=0x21 path=/fwupd/fw.bin"));
    EXPECT_EQ(1, count_prefix(root.provider_journal("provC"), "update oid=0x21 path=/fwupd/fw.bin"));
    // The oid is logged in hex without a prefix, so 0x21 appears as "21".
    EXPECT_NE(std::string::npos, root.log().find("Updating library index 1 oid 21\n"
                                                 "Library returend 1 (nil)\n"
                                                 "Updating library index 1 oid 21\n"));
    // Status goes to provB alone and returns its 2; provC sees no status request.
    EXPECT_EQ(2, updateGetStatus(&t));
    EXPECT_EQ(1, count_prefix(root.provider_journal("provB"), "status oid=0x21"));
    EXPECT_EQ(0, count_prefix(root.provider_journal("provC"), "status"));
}
