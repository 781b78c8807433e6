/* Test support: firmware packages built at test time with the real tools
 * (Info-ZIP zip, OpenSSL, zokfw-sign), and hostile archives that those tools
 * refuse to make, written with libzip. */
#ifndef ZOKFW_TESTS_PACKAGES_H
#define ZOKFW_TESTS_PACKAGES_H

#include <string>
#include <utility>
#include <vector>

namespace zokfw {
namespace test {

/* Member name and content; a name ending in '/' is a directory. */
using Members = std::vector<std::pair<std::string, std::string>>;

/* Zips the members with Info-ZIP zip into `zip_path` (replaced when it
 * exists), in the given order. True on success. */
bool make_zip(const std::string &zip_path, const Members &members);

/* A raw archive entry for hostile archives: any name, optionally stored as
 * a symbolic link whose content is the link target. */
struct RawEntry {
    std::string name;
    std::string content;
    bool symlink = false;
};
/* Writes the entries with libzip, names unchecked. True on success. */
bool make_raw_zip(const std::string &zip_path, const std::vector<RawEntry> &entries);

/* An Ed25519 signing key made with OpenSSL below `dir`; `trust_dir`, when not
 * empty, receives its public half as a trusted key. */
class SigningKey {
public:
    SigningKey(const std::string &dir, const std::string &trust_dir);
    const std::string &private_pem() const { return priv_; }
    /* Signs a zip in place with build/zokfw-sign. True on success. */
    bool sign(const std::string &zip_path) const;

private:
    std::string priv_;
};

/* One Device of a ZOK manifest. Empty optional parts are left out. */
struct ManifestDevice {
    std::string component_id; /* no attribute when empty */
    std::string display;      /* no Display element when empty */
    std::string pci;          /* raw attributes of PCIInfo, no element when empty */
};
std::string zok_manifest(const std::string &vendor_version,
                         const std::vector<ManifestDevice> &devices);

} // namespace test
} // namespace zokfw

#endif
