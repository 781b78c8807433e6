/* A simulated controller for the update tests: providers, chassis and
 * packages, and short ways to read the shared block. */
#ifndef ZOKFW_TESTS_UPDATE_SCENARIO_H
#define ZOKFW_TESTS_UPDATE_SCENARIO_H

#include "support/update_env.h"

#include "zokfw/update.h"

#include <string>
#include <vector>

namespace zokfw {
namespace test {

/* Three device components whose componentIDs a ZOK package can name. */
extern const char *const kDeviceInventory;
/* The chassis infrastructure: the chassis itself, a fan at 2.00, a PSU at
 * 1.00 (type 9 each). */
extern const char *const kChassisInventory;
/* Package devices naming the first two of kDeviceInventory (FQDD.A and
 * FQDD.B). */
extern const std::vector<ManifestDevice> kAlphaBeta;
/* What slot() reads for an FQDD without a slot. */
constexpr uint32_t kNoSlot = 0xdeadbeef;
/* metadata.txt of a chassis package 1.2.3: fan 2.00 GT (force-only against
 * the installed 2.00), psu 1.50 NE (blob-marked). */
extern const char *const kChassisMetadata;

class UpdateScenario : public ::testing::Test {
protected:
    void SetUp() override;

    TempRoot &root() { return env.root; }
    /* Installs provider "provA" with the inventory and extra configuration. */
    void provider(const std::string &inventory, const std::string &extra = "");
    /* A signed ZOK package in <root>/pkgs naming the componentIDs, with one
     * payload file; returns its file:// URL. */
    std::string zok_package(const std::vector<ManifestDevice> &devices,
                            const std::string &name = "dev.zip");
    /* The chassis package in <root>/pkgs; returns its file:// URL. */
    std::string chassis_package(const std::string &name = "chassis.zip");

    ZokFWUpSharedMem *shm();
    uint32_t current_status();
    uint32_t current_index();
    std::string current_fqdd();
    /* The slot status of an FQDD, or kNoSlot when it has no slot. */
    uint32_t slot(const std::string &fqdd);
    std::vector<std::string> journal() { return root().provider_journal("provA"); }
    bool log_has(const std::string &text) { return root().log().find(text) != std::string::npos; }
    /* True when the lines appear in the log in this order. */
    bool log_in_order(const std::vector<std::string> &lines);

    UpdateRoot env;
};

} // namespace test
} // namespace zokfw

#endif
