/*
 * Builds firmware packages for tests. make_zip writes members as real files in a sibling ".stage"
 * directory and runs Info-ZIP zip on them by name, make_raw_zip writes entries directly with
 * libzip, and SigningKey makes an Ed25519 key with OpenSSL and signs through the build's
 * zokfw-sign. Every path handed to the shell passes through quote.
 */
#include "support/packages.h"
#include "support/testenv.h"

#include <sys/stat.h>
#include <zip.h>

#include <memory>

namespace zokfw {
namespace test {

namespace {

// Single-quotes a string for the shell; an embedded quote closes, escapes and reopens, so it's
// becomes 'it'\''s'.
std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

bool make_zip(const std::string &zip_path, const Members &members)
{
    const std::string stage = zip_path + ".stage";
    remove_tree(stage);
    ::mkdir(stage.c_str(), 0755);
    std::string names;
    for (const auto &m : members) {
        // A trailing '/' makes a directory member; its content is ignored.
        if (!m.first.empty() && m.first.back() == '/')
            run("mkdir -p " + quote(stage + "/" + m.first));
        else
            write_file(stage + "/" + m.first, m.second);
        names += " " + quote(m.first);
    }
    ::unlink(zip_path.c_str());
    /* Without -r only the named entries go in, in the given order. */
    const int r = run("cd " + quote(stage) + " && zip -q -X " + quote(zip_path) + names);
    remove_tree(stage);
    return r == 0;
}

bool make_raw_zip(const std::string &zip_path, const std::vector<RawEntry> &entries)
{
    int err = 0;
    zip_t *z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (z == nullptr)
        return false;
    for (const auto &e : entries) {
        // With freep 0 libzip neither copies nor frees the buffer and reads it at zip_close, so
        // each content string must outlive that call.
        zip_source_t *src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
        if (src == nullptr)
            break;
        zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) {
            zip_source_free(src);
            zip_discard(z);
            return false;
        }
        // The Unix mode sits in the top 16 bits of the external attributes: a symlink entry
        // carries 0120777 << 16, and its content is read as the link target.
        const zip_uint32_t mode = (e.symlink ? S_IFLNK | 0777 : S_IFREG | 0644);
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                         mode << 16);
    }
    return zip_close(z) == 0;
}

SigningKey::SigningKey(const std::string &dir, const std::string &trust_dir)
    : priv_(dir + "/signing-key.pem")
{
    run("openssl genpkey -algorithm ed25519 -out " + quote(priv_) + " 2>/dev/null");
    if (!trust_dir.empty())
        run("openssl pkey -in " + quote(priv_) + " -pubout -out " +
            quote(trust_dir + "/test.pem") + " 2>/dev/null");
}

bool SigningKey::sign(const std::string &zip_path) const
{
    return run(quote(build_dir() + "/zokfw-sign") + " --key " + quote(priv_) + " " +
               quote(zip_path)) == 0;
}

std::string zok_manifest(const std::string &vendor_version,
                         const std::vector<ManifestDevice> &devices)
{
    // Values are spliced in without escaping; pci is raw attribute text.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SoftwareComponent vendorVersion=\"" +
                      vendor_version + "\">\n  <SupportedDevices>\n";
    for (const auto &d : devices) {
        xml += "    <Device";
        if (!d.component_id.empty())
            xml += " componentID=\"" + d.component_id + "\"";
        xml += ">\n";
        if (!d.pci.empty())
            xml += "      <PCIInfo " + d.pci + "/>\n";
        if (!d.display.empty())
            xml += "      <Display lang=\"en\"><![CDATA[" + d.display + "]]></Display>\n";
        xml += "    </Device>\n";
    }
    return xml + "  </SupportedDevices>\n</SoftwareComponent>\n";
}

} // namespace test
} // namespace zokfw
