/*
 * Drives the component inventory through fake providers set up in a temporary root. Each test
 * writes an ini naming providers with canned component lines, runs a query, and checks the
 * returned records and the log. A record is one allocation holding a header followed by its
 * strings. Each string is reached through an offset from the record's start, with zero for an
 * absent string. Tests that install an in-process provider set the global provider pointer and
 * init flag themselves, then clear them so later queries load providers from their own root again.
 */
#include "core/record.h"
#include "support/testenv.h"

#include "zokfw/inventory.h"
#include "zokfw/provider.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using zokfw::test::TempRoot;

namespace {

/* Owns the result of an inventory query; the count starts at a value no
 * query writes, so that a failure can be seen to leave it alone. */
struct Inventory {
    uint32_t count = 0xdead;
    ZokFWUpComponent **comps = nullptr;
    // When the sentinel is untouched, zero is passed as the count, so free_records is not asked to
    // walk 0xdead records after a failed query.
    ~Inventory() { zokfw::free_records(comps, count == 0xdead ? 0 : count); }
};

/* An answer block built by the test, handed out by an in-process provider. */
std::string g_answer;

// Callback for the in-process provider. It answers only the inventory operation, returning 0
// without touching answer for any other op, and copies g_answer's bytes into a fresh malloc block.
int answer_from_test(ProviderRequest *req, ProviderAnswer **answer)
{
    if (req->op != PROVIDER_OP_INVENTORY)
        return 0;
    // A block whose usable size is exactly the answer's length: the bound
    // the query reads against is then the answer's last byte.
    void *block = std::malloc(g_answer.size());
    // If malloc gave slack past the answer, the bound would lie beyond the answer's last byte and
    // the edge under test would not be exercised, so the callback returns 1 instead of answering.
    if (block == nullptr || ::malloc_usable_size(block) != g_answer.size()) {
        std::free(block);
        return 1;
    }
    std::memcpy(block, g_answer.data(), g_answer.size());
    *answer = static_cast<ProviderAnswer *>(block);
    return 0;
}

/* A size at or above `least` that malloc hands out without slack. */
size_t exact_block_size(size_t least)
{
    // Tries each size upward from least, freeing every probe, and returns the first whose usable
    // size equals the request; the loop does not end until malloc hands out such a size.
    for (size_t n = least;; ++n) {
        void *p = std::malloc(n);
        const size_t usable = ::malloc_usable_size(p);
        std::free(p);
        if (usable == n)
            return n;
    }
}

/* One component at `offset` from the first, its strings right behind its
 * header: rev, then name. */
void put_component(std::string &block, size_t offset, uint32_t next, const std::string &rev,
                   const std::string &name)
{
    // Zeroing first means fields not set below, and any padding, are zero in the bytes copied into
    // the block.
    ProviderComponent pc;
    std::memset(&pc, 0, sizeof pc);
    pc.next = next;
    pc.type = 9;
    // Gives each component a distinct oid derived from its offset, e.g. 0x40 for the first and
    // 0x80 for one at 64.
    pc.oid = static_cast<uint32_t>(0x40 + offset);
    // String offsets count from the component's own start: rev sits right after the header and
    // name after rev and its NUL, so with rev "1.0" name is at sizeof pc + 4.
    pc.rev = sizeof pc;
    pc.name = static_cast<uint32_t>(sizeof pc + rev.size() + 1);
    const std::string bytes = std::string(reinterpret_cast<const char *>(&pc), sizeof pc) + rev +
                              '\0' + name + '\0';
    // Writes 16 bytes in plus offset, past the block header that holds the count at byte 8; a
    // write past the end would grow the string, which the test's size assertion catches.
    block.replace(16 + offset, bytes.size(), bytes);
}

// Reads a record's string at offset bytes from the record's start, with offset 0 meaning absent.
std::string str(const ZokFWUpComponent *c, uint32_t offset)
{
    return offset ? std::string(reinterpret_cast<const char *>(c) + offset) : "<absent>";
}

const char *kTwo = "component=0x10|1|9|0x5|0x1122334455667788|FQDD.A1|1001|Alpha one|1.0\n"
                   "component=0x11|1|9|0|0|FQDD.A2|1002|Alpha two|2.0\n";
const char *kThree = "component=0x20|0|7|0|0|FQDD.B1|2001|Beta one|3.0\n"
                     "component=0x21|1|8|0|0|FQDD.SHARED|1001|Beta two|4.0\n"
                     "component=0x22|1|200|0|0|FQDD.SHARED|2003|Beta three|5.0\n";

} // namespace

TEST(Inventory, NumbersRecordsAcrossProvidersAndCopiesEveryField)
{
    TempRoot root;
    root.write_ini({root.add_provider("provA", kTwo), root.add_provider("provB", kThree)});
    Inventory inv;
    // index runs 0 to 4 across both providers in ini order, while libIndex names the provider a
    // record came from.
    ASSERT_EQ(0, getAllZokFWUpComponents(&inv.count, &inv.comps));
    ASSERT_EQ(5u, inv.count);
    const uint8_t libIndex[] = {0, 0, 1, 1, 1};
    const uint32_t oids[] = {0x10, 0x11, 0x20, 0x21, 0x22};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(i, inv.comps[i]->index);
        EXPECT_EQ(libIndex[i], inv.comps[i]->libIndex);
        EXPECT_EQ(oids[i], inv.comps[i]->oid);
    }
    const ZokFWUpComponent *a = inv.comps[0];
    EXPECT_EQ(1, a->updateable);
    EXPECT_EQ(9, a->type);
    EXPECT_EQ(0x5u, a->flags);
    EXPECT_EQ(0x1122334455667788ull, a->pciid);
    // rev is placed at 48, directly behind the record's fixed fields, so strings start right after
    // the header.
    EXPECT_EQ(48u, a->rev);
    EXPECT_EQ("1.0", str(a, a->rev));
    EXPECT_EQ("1001", str(a, a->comp));
    EXPECT_EQ("Alpha one", str(a, a->name));
    EXPECT_EQ("FQDD.A1", str(a, a->fqdd));
    // Padding fields come back zeroed.
    EXPECT_EQ(0, a->pad0);
    EXPECT_EQ(0u, a->pad1);
    EXPECT_EQ(0u, a->pad2);
    EXPECT_EQ(200, inv.comps[4]->type); // a provider's own type passes through

    // The query dumps each record field by field to the log; pciid appears in hex without a
    // prefix.
    const std::string log = root.log();
    EXPECT_NE(std::string::npos, log.find("comp->pciid      = 1122334455667788\n"));
    EXPECT_NE(std::string::npos, log.find("zok_comp->index      = 4\n"));
    EXPECT_NE(std::string::npos, log.find("zok_comp->fqdd       = FQDD.B1\n"));
}

TEST(Inventory, AbsentStringsTakeNoSpace)
{
    TempRoot root;
    // The first line carries only a name, the second no strings at all.
    root.write_ini({root.add_provider("provA", "component=1|1|0|0|0|||comp-only|\n"
                                               "component=2|1|0|0|0||||\n")});
    Inventory inv;
    ASSERT_EQ(0, getAllZokFWUpComponents(&inv.count, &inv.comps));
    ASSERT_EQ(2u, inv.count);
    EXPECT_EQ(0u, inv.comps[0]->rev);
    // With rev, comp and fqdd empty, name takes the first string position at 48, and the empty
    // fields get offset 0 rather than space for an empty string.
    EXPECT_EQ(48u, inv.comps[0]->name);
    EXPECT_EQ(0u, inv.comps[0]->comp);
    const ZokFWUpComponent *none = inv.comps[1];
    EXPECT_EQ(0u, none->rev | none->comp | none->name | none->fqdd);
    // An absent string is still dumped, with an empty value.
    EXPECT_NE(std::string::npos, root.log().find("comp->rev        = \n"));
}

TEST(Inventory, AFailingProviderDoesNotAdvanceLibIndex)
{
    struct Case {
        const char *confA;
        const char *logged;
    } cases[] = {
        {"inventory_result=3\n", "Library returend 3 (nil)\n"},
        {"", "Library returend 0 (nil)\n"}, // answered, but with no components
    };
    // provA either fails with status 3 or answers with no components. Either way provB, the only
    // contributor, gets libIndex 0, so libIndex counts contributing providers, not ini entries.
    for (const Case &c : cases) {
        TempRoot root;
        root.write_ini({root.add_provider("provA", c.confA), root.add_provider("provB", kThree)});
        Inventory inv;
        ASSERT_EQ(0, getAllZokFWUpComponents(&inv.count, &inv.comps));
        ASSERT_EQ(3u, inv.count);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(0, inv.comps[i]->libIndex);
            EXPECT_EQ(i, inv.comps[i]->index);
        }
        // Only the failing case has a log line to look for.
        if (std::strcmp(c.confA, "") != 0) {
            EXPECT_NE(std::string::npos, root.log().find(c.logged)) << root.log();
        }
        // Clears the loaded providers and the init flag so the next case is initialized from its
        // own root's ini instead of reusing this one's providers.
        libs = nullptr;
        gIsInited = 0;
    }
}

TEST(Inventory, NoComponentsAnywhereIsAnEmptySuccess)
{
    TempRoot root;
    root.write_ini({root.add_provider("provA", ""), root.add_provider("provB", "")});
    Inventory inv;
    ASSERT_EQ(0, getAllZokFWUpComponents(&inv.count, &inv.comps));
    EXPECT_EQ(0u, inv.count);
    EXPECT_EQ(nullptr, inv.comps);
}

TEST(Inventory, ChainsThatDisagreeWithTheirCountNeverYieldNullSlots)
{
    struct Case {
        const char *extra;
        uint32_t expected;
    } cases[] = {
        {"inventory_count=5\n", 3},               // chain shorter than the count
        {"inventory_count=2\n", 2},               // longer: cut at the count
        {"inventory_next=loop\ninventory_count=6\n", 6}, // loops: cut at the count
    };
    // provB comes first with the mismatched count, so a wrong slot would show up before provA's
    // two records, which must still land last with libIndex 1.
    for (const Case &c : cases) {
        TempRoot root;
        root.write_ini({root.add_provider("provB", std::string(kThree) + c.extra),
                        root.add_provider("provA", kTwo)});
        Inventory inv;
        ASSERT_EQ(0, getAllZokFWUpComponents(&inv.count, &inv.comps)) << c.extra;
        // Example: a count of 5 over a three-link chain yields 3 + 2 = 5 records, with no empty
        // slots for the two missing links.
        ASSERT_EQ(c.expected + 2, inv.count) << c.extra;
        for (uint32_t i = 0; i < inv.count; ++i) {
            ASSERT_NE(nullptr, inv.comps[i]) << c.extra << " slot " << i;
            EXPECT_EQ(i, inv.comps[i]->index);
        }
        EXPECT_EQ(1, inv.comps[inv.count - 1]->libIndex);
        EXPECT_EQ(0x11u, inv.comps[inv.count - 1]->oid);
        libs = nullptr;
        gIsInited = 0;
    }
}

/* The last string of the last component ends on the block's last byte:
 * the component is whole and must be kept; one byte further, it is not. */
TEST(Inventory, AStringEndingOnTheLastByteOfTheAnswerIsKept)
{
    TempRoot root;
    // Only the middle entry is set, to the inventory callback; the other two stay null.
    static UpdateProvider provider = {nullptr, answer_from_test, nullptr};
    struct Case {
        const char *what;
        bool terminated; // the last byte is the name's NUL
        uint32_t expected;
    } cases[] = {
        {"ends exactly on the last byte", true, 2},
        {"would end one byte past the block", false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t second = 64; // the first component with its strings fits before
        // Minimum layout: 16 block-header bytes, 64 up to the second component, 48 header bytes as
        // the layout assumes, 4 for "2.0" and its NUL, and 20 for the name, 152 in all;
        // exact_block_size may raise it.
        const size_t size = exact_block_size(16 + second + 48 + 4 + 20);
        g_answer.assign(size, '\0');
        const uint32_t count = 2;
        // The component count goes at byte 8 of the block header.
        std::memcpy(&g_answer[8], &count, sizeof count);
        put_component(g_answer, 0, second, "1.0", "first");
        // The name fills the rest of the block, its NUL the very last byte.
        const std::string name(size - (16 + second + 48 + 4) - 1, 'n');
        put_component(g_answer, second, 0, "2.0", name);
        ASSERT_EQ(g_answer.size(), size);
        ASSERT_EQ(g_answer.back(), '\0');
        // Overwriting that NUL leaves the name running to the block's end unterminated, so the
        // query must drop the second component.
        if (!c.terminated)
            g_answer.back() = 'n';
        // With the provider installed and init marked done, getAllUpdateComponents uses it
        // directly without reading any ini.
        libs = &provider;
        gIsInited = 1;
        Inventory inv;
        ASSERT_EQ(0, getAllUpdateComponents(&inv.count, &inv.comps));
        ASSERT_EQ(c.expected, inv.count);
        EXPECT_EQ("first", str(inv.comps[0], inv.comps[0]->name));
        if (c.expected == 2) {
            EXPECT_EQ(name, str(inv.comps[1], inv.comps[1]->name));
            EXPECT_EQ("2.0", str(inv.comps[1], inv.comps[1]->rev));
        } else {
            EXPECT_NE(std::string::npos, root.log().find("component 1 of 2 dropped")) << root.log();
        }
        libs = nullptr;
        gIsInited = 0;
    }
}

TEST(Inventory, WithoutProvidersTheQueryFails)
{
    TempRoot root;
    Inventory inv;
    EXPECT_EQ(-1, getAllUpdateComponents(&inv.count, &inv.comps));
    // With nothing loaded the query fails before writing count, so the sentinel survives.
    EXPECT_EQ(0xdeadu, inv.count);
    EXPECT_EQ("No libraries loaded. Did we init?\n", root.log());
    // getAllZokFWUpComponents initializes first, and with no ini that step fails.
    EXPECT_EQ(-1, getAllZokFWUpComponents(&inv.count, &inv.comps)); // no ini at all
    EXPECT_NE(std::string::npos, root.log().find("Failed to initialize...\n"));
    // A null count pointer is refused.
    EXPECT_EQ(-1, getAllZokFWUpComponents(nullptr, &inv.comps));
}

TEST(Inventory, LookupByFqddReturnsTheFirstMatch)
{
    TempRoot root;
    root.write_ini({root.add_provider("provA", kTwo), root.add_provider("provB", kThree)});
    // Index 3 is provB's second record, the first of the two with FQDD.SHARED; the result is one
    // allocation, released with std::free.
    ZokFWUpComponent *c = getCompByFQDD("FQDD.SHARED");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(3u, c->index);
    std::free(c);
    EXPECT_EQ(nullptr, getCompByFQDD("fqdd.shared")); // case-sensitive

    // out starts non-null so the test can see a miss reset it to nullptr.
    ZokFWUpComponent *out = reinterpret_cast<ZokFWUpComponent *>(0x1);
    EXPECT_EQ(-1, getZokFWUpComponentByFQDD("nope", &out));
    EXPECT_EQ(nullptr, out);
    ASSERT_EQ(0, getZokFWUpComponentByFQDD("FQDD.A2", &out));
    EXPECT_EQ(1u, out->index);
    std::free(out);
    EXPECT_EQ(-1, getZokFWUpComponentByFQDD(nullptr, &out));
}

TEST(Inventory, LookupByComponentIdCollectsEveryMatchInOrder)
{
    TempRoot root;
    root.write_ini({root.add_provider("provA", kTwo), root.add_provider("provB", kThree)});
    Inventory inv;
    ASSERT_EQ(0, getZokFWUpComponentByComponentID("1001", &inv.count, &inv.comps));
    ASSERT_EQ(2u, inv.count);
    // Matches come back in index order: 0 from provA, 3 from provB.
    EXPECT_EQ(0u, inv.comps[0]->index);
    EXPECT_EQ(3u, inv.comps[1]->index);

    Inventory none;
    // No match is still a success, with count 0 and no array.
    ASSERT_EQ(0, getZokFWUpComponentByComponentID("9999", &none.count, &none.comps));
    EXPECT_EQ(0u, none.count);
    EXPECT_EQ(nullptr, none.comps);
}

TEST(Inventory, ComponentIdLookupTreatsAnAbsentIdAsEmpty)
{
    TempRoot root;
    root.write_ini({root.add_provider("provA", "component=1|1|0|0|0|F1||n|v\n" + std::string(kTwo))});
    Inventory inv;
    // An empty id matches only the record whose id field is empty; both kTwo records carry ids.
    ASSERT_EQ(0, getZokFWUpComponentByComponentID("", &inv.count, &inv.comps));
    ASSERT_EQ(1u, inv.count);
    EXPECT_EQ(1u, inv.comps[0]->oid);
}

TEST(Inventory, LookupByIndex)
{
    TempRoot root;
    root.write_ini({root.add_provider("provA", kTwo), root.add_provider("provB", kThree)});
    ZokFWUpComponent *c = nullptr;
    // Index 4 is the fifth record overall, provB's third.
    ASSERT_EQ(0, getZokFWUpComponentByIndex(4, &c));
    EXPECT_EQ(0x22u, c->oid);
    std::free(c);

    ZokFWUpComponent *untouched = reinterpret_cast<ZokFWUpComponent *>(0x1234);
    // Index 5 is one past the last record, so the call fails and leaves the output pointer as it
    // was.
    EXPECT_EQ(-1, getZokFWUpComponentByIndex(5, &untouched));
    EXPECT_EQ(reinterpret_cast<ZokFWUpComponent *>(0x1234), untouched);
    EXPECT_EQ(-1, getZokFWUpComponentByIndex(0, nullptr));
}

TEST(Inventory, EveryQueryAsksTheProvidersAgain)
{
    TempRoot root;
    root.write_ini({root.add_provider("provA", kTwo)});
    ZokFWUpComponent *c = nullptr;
    ASSERT_EQ(0, getZokFWUpComponentByIndex(0, &c));
    std::free(c);
    ASSERT_EQ(0, getZokFWUpComponentByIndex(1, &c));
    std::free(c);
    // One init but an inventory per lookup: the initialized state is kept between calls, while the
    // component list is fetched anew each time.
    EXPECT_EQ((std::vector<std::string>{"init", "inventory", "inventory"}),
              root.provider_journal("provA"));
}
