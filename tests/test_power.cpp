/*
 * Checks blade power scanning and per-component power requirements against a chassis simulated
 * through the test root's chassis settings. areAnyBladesOn walks the platform's blade slots but
 * stops at the chassis's own slot count. It reports 1 when a slot's power value is 1 or its health
 * has bit 0x0001 or 0x0200 set. check_component_power_requirements walks the records in order and
 * lets the first one carrying a power flag decide the result.
 */
#include "support/update_env.h"

#include "update/update_ops.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace zokfw::test;

TEST(BladesOn, ScanFollowsTheBladeService)
{
    struct Case {
        const char *name;
        const char *chassis;
        int on;
        std::vector<std::string> logLines;
    } cases[] = {
        {"no slots", "blade_slots=0\n", 0, {}},
        {"every slot without information", "blade_slots=4\n", 0, {}},
        {"power value 1", "blade_slots=3\nblade.2.power=1\n", 1, {}},
        {"health bit 0x0001", "blade_slots=3\nblade.3.health=0x1\n", 1, {}},
        {"health bit 0x0200 alone", "blade_slots=2\nblade.1.health=0x200\n", 1, {}},
        {"other health bits and power 2", "blade_slots=2\nblade.1.health=0x1fe\nblade.1.power=2\n",
         0, {}},
        {"platform larger than the chassis",
         "blade_slots=6\nchassis_slots=2\nblade.1.power=0\nblade.2.power=0\n", 0,
         {"Blade number 3 is invalid. Chassis must only have 2 slots"}},
        {"a blade beyond the chassis is never asked",
         "blade_slots=6\nchassis_slots=2\nblade.4.power=1\n", 0,
         {"Blade number 3 is invalid. Chassis must only have 2 slots"}},
        {"failed health read counts as off",
         "blade_slots=2\nblade.1.health_rc=5\nblade.1.power=1\nblade.2.power=1\n", 1,
         {"Failed to get blade health info for slot 1 (rc = 5)"}},
        {"failed power read counts as off", "blade_slots=1\nblade.1.power_rc=-3\nblade.1.power=1\n",
         0, {"Failed to get blade power info for slot 1 (rc = -3)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        root.set_chassis(c.chassis);
        // Each case also checks the exact log lines, so a healthy scan logs nothing. When slot 3
        // exceeds a two-slot chassis, one line is logged and the scan stops, so blade 4's power of
        // 1 is never seen. A failed power read does not count its value.
        EXPECT_EQ(c.on, areAnyBladesOn());
        EXPECT_EQ(c.logLines, split_lines(root.log()));
    }
}

namespace {

// Builds a zeroed heap record with only flags set; the test frees it with std::free.
PackageComponent *record(uint32_t flags)
{
    auto *r = static_cast<PackageComponent *>(std::calloc(1, sizeof(PackageComponent)));
    r->flags = flags;
    return r;
}

} // namespace

TEST(PowerRequirements, FirstDecidingRecordWins)
{
    // B marks a record that needs the blades off, C one that needs the chassis on.
    const uint32_t B = COMP_NEEDS_BLADES_OFF, C = COMP_NEEDS_CHASSIS_ON;
    const uint32_t kNull = 0xffffffffu; // stands for a null slot
    struct Case {
        const char *name;
        std::vector<uint32_t> flags;
        bool chassisOff;
        bool bladeOn;
        int rc;
        int force; // preset 7: untouched stays 7
    } cases[] = {
        {"chassis-on record first, chassis off", {C, B}, true, false, -2, 7},
        {"blades-off record first decides alone", {B, C}, true, false, 0, 1},
        {"blades-off record with a blade on", {0, B, C}, false, true, -1, 1},
        {"chassis on and needed", {C}, false, true, 0, 7},
        {"null slots are passed over", {kNull, C, kNull}, true, false, -2, 7},
        {"nothing deciding", {0, kNull, COMP_FORCE_ONLY}, true, true, 0, 7},
        {"empty description", {}, true, true, 0, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        // The test maps a chassis that is off to power state 1 and one that is on to 4; a single
        // slot holds the blade, whose power is 1 or 0.
        root.set_chassis(std::string("chassis_power_state=") + (c.chassisOff ? "1" : "4") +
                         "\nblade_slots=1\nblade.1.power=" + (c.bladeOn ? "1" : "0") + "\n");
        std::vector<PackageComponent *> recs;
        for (uint32_t f : c.flags)
            recs.push_back(f == kNull ? nullptr : record(f));
        // force starts at 7 so a write shows: a deciding blades-off record sets it to 1 whether it
        // passes or fails.
        int force = 7;
        // -2 when the deciding record needs the chassis on and it is off, -1 when it needs blades
        // off and one is on, otherwise 0. Later records are not checked, so {B, C} with the
        // chassis off still returns 0.
        EXPECT_EQ(c.rc, check_component_power_requirements(static_cast<uint32_t>(recs.size()),
                                                           recs.data(), &force));
        EXPECT_EQ(c.force, force);
        for (auto *r : recs)
            std::free(r);
    }
}
