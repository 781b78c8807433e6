#include "support/update_scenario.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace zokfw {
namespace test {

// Each line is one component= entry with fields split by '|'; the sixth field is the FQDD and the
// seventh, 100, 101 or 102, is the componentID that a package can name.
const char *const kDeviceInventory = "component=0x10|1|0|0|0|FQDD.A|100|Alpha|1.0\n"
                                     "component=0x11|1|0|0|0|FQDD.B|101|Beta|1.0\n"
                                     "component=0x12|1|0|0|0|FQDD.C|102|Gamma|1.0\n";

const std::vector<ManifestDevice> kAlphaBeta = {{"100", "Alpha fw", ""}, {"101", "Beta fw", ""}};

const char *const kChassisInventory = "component=0x100|1|9|0|0|FQDD.Chassis|CHS|Chassis|1.0\n"
                                      "component=0x101|1|9|0|0x10|FQDD.Fan|FAN|fan|2.00\n"
                                      "component=0x102|1|9|0|0x20|FQDD.PSU|PSU|psu|1.00\n";

const char *const kChassisMetadata = "hdr,1.2.3\n"
                                     "fan,fan.bin,0x10,2.00,GT,YES\n"
                                     "psu,psu.bin,0x20,1.50,NE,YES\n";

void UpdateScenario::SetUp()
{
    // mkdir has to create the directory, so a <root>/pkgs left over from an earlier run fails
    // SetUp instead of mixing old packages in.
    ASSERT_EQ(0, ::mkdir(root().path("/pkgs").c_str(), 0755));
    root().set_chassis("chassis_power_state=4\nblade_slots=2\n");
}

void UpdateScenario::provider(const std::string &inventory, const std::string &extra)
{
    // A fresh device: what an earlier update wrote is forgotten.
    for (const char *leftover : {".state", ".journal"})
        std::remove(root().path(std::string("/providers/provA.so") + leftover).c_str());
    // The provider's configuration is the extra settings, then a newline, then the inventory, so
    // the extra lines come before the component= entries; write_ini gets a list that holds provA
    // alone.
    root().write_ini({root().add_provider("provA", extra + "\n" + inventory)});
}

std::string UpdateScenario::zok_package(const std::vector<ManifestDevice> &devices,
                                        const std::string &name)
{
    const std::string path = root().path("/pkgs/" + name);
    // Every package has version "2.0" and the same single payload image.bin, so packages differ
    // only in their devices and file name.
    make_zok_package(root(), path, "2.0", devices, {{"image.bin", "firmware\nversion=2.0\n"}});
    return "file://" + path;
}

std::string UpdateScenario::chassis_package(const std::string &name)
{
    const std::string path = root().path("/pkgs/" + name);
    make_chassis_package(path, kChassisMetadata, {{"fan.bin", "fan"}, {"psu.bin", "psu"}});
    return "file://" + path;
}

ZokFWUpSharedMem *UpdateScenario::shm()
{
    getZokFWUpSharedMem();
    return gSharedMem;
}

uint32_t UpdateScenario::current_status()
{
    // 0xdeadbeef, the same value as kNoSlot, is returned unchanged if getUpdateStatus writes
    // nothing. Only the status pointer is passed, and the index pointer is null.
    uint32_t st = 0xdeadbeef;
    getUpdateStatus(nullptr, &st);
    return st;
}

uint32_t UpdateScenario::current_index()
{
    // The index is read the same way, with a null status pointer.
    uint32_t index = 0xdeadbeef;
    getUpdateStatus(&index, nullptr);
    return index;
}

namespace {

// A worker thread may be writing the block: read it the way the library
// does, with relaxed atomic loads.
std::string load_name(const char *field)
{
    std::string out;
    // Copies at most 256 characters and stops at the first NUL, so a field with no NUL in that
    // range yields its first 256 characters.
    for (size_t i = 0; i < 256; ++i) {
        char c = __atomic_load_n(&field[i], __ATOMIC_RELAXED);
        if (c == '\0')
            break;
        out += c;
    }
    return out;
}

} // namespace

std::string UpdateScenario::current_fqdd()
{
    ZokFWUpSharedMem *s = shm();
    return s ? load_name(s->currentFqdd) : std::string();
}

uint32_t UpdateScenario::slot(const std::string &fqdd)
{
    ZokFWUpSharedMem *s = shm();
    if (s == nullptr)
        return kNoSlot;
    // The first slot whose name equals fqdd wins, and its status is loaded with the same relaxed
    // ordering as the name.
    for (const StatusSlot &sl : s->slots)
        if (fqdd == load_name(sl.fqdd))
            return __atomic_load_n(&sl.status, __ATOMIC_RELAXED);
    return kNoSlot;
}

bool UpdateScenario::log_in_order(const std::vector<std::string> &lines)
{
    const std::string log = root().log();
    // Each search starts just past the previous match, so matches can neither overlap nor go
    // backward. With the log "b a b", the lines {"a","b"} are found, while {"b","b","a"} fails on
    // "a".
    size_t at = 0;
    for (const std::string &l : lines) {
        at = log.find(l, at);
        if (at == std::string::npos) {
            ADD_FAILURE() << "missing or out of order: " << l << "\nlog:\n" << log;
            return false;
        }
        at += l.size();
    }
    return true;
}

} // namespace test
} // namespace zokfw
