/*
 * Inputs that the fuzz targets (fuzz/) found to break the library, each kept
 * as a small fixture under tests/fixtures/regress/<surface>/, with the
 * behaviour the library must show for it. The fuzz corpora themselves are
 * replayed as well (tests/fuzz_corpus.cmake).
 */
#include "core/record.h"
#include "support/testenv.h"

#include "zokfw/inventory.h"
#include "zokfw/provider.h"

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using zokfw::test::read_file;
using zokfw::test::source_dir;

namespace {

std::string fixture(const std::string &name)
{
    return read_file(source_dir() + "/tests/fixtures/regress/" + name);
}

uint32_t get_le32(const std::string &b, size_t at)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

template <typename T> void put_native(std::string &b, size_t at, T value)
{
    std::memcpy(&b[at], &value, sizeof value);
}

/*
 * The answer fixtures are written little-endian; a provider answers in the
 * machine's own order, so the words are rewritten in place (count, then each
 * component's next, oid, pciid, flags and string offsets along the chain).
 */
std::string answer_to_native(std::string b)
{
    if (b.size() < 16)
        return b;
    const uint32_t count = get_le32(b, 8);
    put_native<uint32_t>(b, 8, count);
    size_t at = 16;
    for (uint32_t n = 0; n < count && at + sizeof(ProviderComponent) <= b.size(); ++n) {
        const uint32_t next = get_le32(b, at);
        const uint64_t pciid = get_le32(b, at + 16) | static_cast<uint64_t>(get_le32(b, at + 20)) << 32;
        for (size_t word : {0, 8, 24, 28, 32, 36, 40})
            put_native<uint32_t>(b, at + word, get_le32(b, at + word));
        put_native<uint64_t>(b, at + 16, pciid);
        if (next == 0)
            break;
        at = 16 + next;
    }
    return b;
}

/* What the fake providers hand out: exactly these bytes, in a block of
 * exactly this size, as a provider would malloc it. The broken answer comes
 * from the first provider, a good one (good.bin) from the second: one broken
 * provider must not cost the inventory the other's components. */
std::string gBroken;
std::string gGood;

int answer_with(const std::string &bytes, ProviderRequest *req, ProviderAnswer **answer)
{
    if (req->op != PROVIDER_OP_INVENTORY)
        return 0;
    void *block = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (block == nullptr)
        return 1;
    std::memcpy(block, bytes.data(), bytes.size());
    *answer = static_cast<ProviderAnswer *>(block);
    return 0;
}

int answer_broken(ProviderRequest *req, ProviderAnswer **answer)
{
    return answer_with(gBroken, req, answer);
}

int answer_good(ProviderRequest *req, ProviderAnswer **answer)
{
    return answer_with(gGood, req, answer);
}

struct AnswerCase {
    const char *fixture;
    const char *why;
    std::vector<std::string> fqdds; /* the records the query must build, in order */
    bool twice = false;             /* two providers in a row answer the broken bytes */
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AnswerCase &c, std::ostream *os)
{
    *os << c.fixture;
}

class InventoryAnswer : public ::testing::TestWithParam<AnswerCase> {
protected:
    zokfw::test::TempRoot root;
    UpdateProvider good{nullptr, answer_good, nullptr};
    UpdateProvider broken_again{nullptr, answer_broken, &good};
    UpdateProvider broken{nullptr, answer_broken, &good};

    void SetUp() override
    {
        if (GetParam().twice)
            broken.next = &broken_again;
        libs = &broken;
    }
    void TearDown() override { libs = nullptr; }
};

TEST_P(InventoryAnswer, BrokenAnswersAreCutOrRejectedNeverOverread)
{
    const AnswerCase &c = GetParam();
    SCOPED_TRACE(c.why);
    gBroken = answer_to_native(fixture(std::string("inventory_answer/") + c.fixture));
    gGood = answer_to_native(fixture("inventory_answer/good.bin"));

    uint32_t count = 99;
    ZokFWUpComponent **comps = nullptr;
    ASSERT_EQ(getAllUpdateComponents(&count, &comps), 0);
    ASSERT_EQ(count, c.fqdds.size());
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_NE(comps[i], nullptr);
        EXPECT_EQ(comps[i]->index, i);
        EXPECT_EQ(comps[i]->pciid, 0x1122334455667788ull);
        ASSERT_NE(comps[i]->fqdd, 0u);
        EXPECT_EQ(ZOKFW_REC_STR(comps[i], fqdd), c.fqdds[i]);
    }
    zokfw::free_records(comps, count);
}

const AnswerCase kAnswers[] = {
    {"short_header.bin",
     "a 4-byte answer has no count word: it must be rejected without reading past the block",
     {"G.1"}},
    {"misaligned_next.bin",
     "a next offset that is not a multiple of 8 is still a valid offset: the component "
     "must be read without a misaligned access",
     {"X.1", "Y.2", "G.1"}},
    {"huge_count.bin",
     "a count of 0xffffffff over a one-component chain: the slots must be bounded by what "
     "the block can hold, not allocated for the count, and the inventory must not fail",
     {"H.1", "G.1"}},
    {"header_only.bin",
     "two providers in a row whose answers claim components but have no room for one: "
     "growing the slots by nothing must not free them (realloc to 0) and free them again",
     {"G.1"},
     true},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, InventoryAnswer, ::testing::ValuesIn(kAnswers),
                         [](const ::testing::TestParamInfo<AnswerCase> &info) {
                             std::string name = info.param.fixture;
                             return name.substr(0, name.find('.'));
                         });

} // namespace
