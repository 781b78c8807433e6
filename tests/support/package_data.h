/* What a format's package-data operation hands back, owned for a test, and
 * the simulated provider's inventory lines. */
#ifndef ZOKFW_TESTS_SUPPORT_PACKAGE_DATA_H
#define ZOKFW_TESTS_SUPPORT_PACKAGE_DATA_H

#include "core/record.h"
#include "zokfw/records.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace zokfw {
namespace test {

/* The result, version and description of one parse; released with it. */
struct ParsedPackage {
    int result = 0;
    char *version = nullptr;
    uint32_t count = 0;
    PackageComponent **comps = nullptr;

    ParsedPackage() = default;
    ParsedPackage(const ParsedPackage &) = delete;
    ParsedPackage &operator=(const ParsedPackage &) = delete;
    ~ParsedPackage()
    {
        std::free(version);
        zokfw::free_records(comps, count);
    }
};

/* Simulated-provider configuration that installs these components, one
 * "component=" line each, in chain order. */
inline std::string components_conf(const std::vector<std::string> &components)
{
    std::string conf;
    for (const auto &c : components)
        conf += "component=" + c + "\n";
    return conf;
}

} // namespace test
} // namespace zokfw

#endif
