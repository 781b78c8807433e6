// Names of the library's numbers, and text made safe for a terminal.
#include "text.h"

#include <zokfw.h>

#include <algorithm>

namespace zokfwctl {

std::string type_name(unsigned type)
{
    switch (type) {
    case COMP_TYPE_KOLV_ROM: return "kolv-rom";
    case COMP_TYPE_ENCL_ROM: return "enclosure-rom";
    case COMP_TYPE_HDD_ROM: return "hdd";
    case COMP_TYPE_CHASSIS: return "chassis";
    // An unknown type is shown as its decimal number.
    default: return std::to_string(type);
    }
}

std::vector<std::string> flag_names(uint32_t flags)
{
    std::vector<std::string> names;
    if (flags & COMP_NEEDS_BLADES_OFF)
        names.push_back("blades-off");
    if (flags & COMP_NEEDS_CHASSIS_ON)
        names.push_back("chassis-on");
    if (flags & COMP_FORCE_ONLY)
        names.push_back("force-only");
    if (flags & COMP_BLOB_MARK)
        names.push_back("blob");
    // Bits beyond the four named ones are gathered into a single hex entry, so none are lost.
    uint32_t rest = flags & ~(COMP_NEEDS_BLADES_OFF | COMP_NEEDS_CHASSIS_ON | COMP_FORCE_ONLY |
                              COMP_BLOB_MARK);
    if (rest != 0)
        names.push_back(hex(rest));
    return names;
}

std::string flags_text(uint32_t flags)
{
    std::string s;
    for (const std::string &n : flag_names(flags))
        s += (s.empty() ? "" : ",") + n;
    // Example: no flags at all gives "-".
    return s.empty() ? "-" : s;
}

std::string status_name(uint32_t status)
{
    switch (status) {
    case UPD_STATUS_NONE: return "none";
    case UPD_STATUS_DOWNLOADING: return "downloading";
    case UPD_STATUS_PREPARING: return "preparing";
    case UPD_STATUS_IN_PROGRESS: return "in-progress";
    case UPD_STATUS_COMPLETE: return "complete";
    case UPD_STATUS_ERR_DOWNLOAD: return "download-failed";
    case UPD_STATUS_ERR_PACKAGE: return "package-error";
    case UPD_STATUS_ERR_FAILED: return "failed";
    case UPD_STATUS_ERR_POWER_LOCK: return "power-lock-failed";
    case UPD_STATUS_ERR_PARTIAL: return "partial";
    case UPD_STATUS_ERR_NO_COMPONENT: return "no-component";
    case UPD_STATUS_ERR_NO_COMPONENTS: return "no-components";
    case UPD_STATUS_ERR_BLADES_ON: return "blades-on";
    case UPD_STATUS_ERR_CHASSIS_OFF: return "chassis-off";
    // An unknown status keeps its value, in hex, in the name.
    default: return "unknown-" + hex(status);
    }
}

std::string status_label(uint32_t status)
{
    switch (status) {
    case UPD_STATUS_NONE: return "waiting";
    case UPD_STATUS_DOWNLOADING: return "downloading";
    case UPD_STATUS_PREPARING: return "preparing";
    case UPD_STATUS_IN_PROGRESS: return "in progress";
    case UPD_STATUS_COMPLETE: return "done";
    case UPD_STATUS_ERR_DOWNLOAD: return "failed: package could not be fetched";
    case UPD_STATUS_ERR_PACKAGE: return "failed: package not usable";
    case UPD_STATUS_ERR_FAILED: return "failed: provider refused the update";
    case UPD_STATUS_ERR_POWER_LOCK: return "failed: power lock refused";
    case UPD_STATUS_ERR_PARTIAL: return "failed: partial update";
    case UPD_STATUS_ERR_NO_COMPONENT: return "failed: no such component";
    case UPD_STATUS_ERR_NO_COMPONENTS: return "failed: no components";
    case UPD_STATUS_ERR_BLADES_ON: return "failed: blades are on";
    case UPD_STATUS_ERR_CHASSIS_OFF: return "failed: chassis is off";
    default: return "status " + hex(status);
    }
}

bool status_is_failure(uint32_t status)
{
    // Any status with bit 31 set counts as a failure, whether or not it is one of the named ones.
    return (status & 0x80000000u) != 0;
}

std::string hex(uint64_t v)
{
    // "0x", 16 hex digits and the terminator need 19 bytes, so 24 always fits.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

namespace {

/* Length of the well-formed UTF-8 sequence at `p` (at most `left` bytes)
 * and its code point, or 0 when the bytes there are not one. Overlong
 * forms, surrogates and values past U+10FFFF are not well-formed. */
size_t utf8_sequence(const unsigned char *p, size_t left, uint32_t &cp)
{
    const unsigned char b = p[0];
    size_t n;
    uint32_t min;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if ((b & 0xe0) == 0xc0) {
        n = 2, cp = b & 0x1f, min = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
        n = 3, cp = b & 0x0f, min = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
        n = 4, cp = b & 0x07, min = 0x10000;
    } else {
        // Continuation bytes (10xxxxxx) and bytes 0xf8 to 0xff cannot start a sequence.
        return 0;
    }
    // A sequence cut short by the end of the string is not well-formed.
    if (n > left)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        // Example: bytes e2 82 ac give 0x2, then 0x82, then 0x20ac. That is at least 0x800, so 3
        // is returned.
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Example: c0 80 decodes to 0, which is below 0x80, so it is rejected as overlong.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

/* Characters a terminal acts on instead of showing: C0, DEL, C1, and the
 * bidirectional overrides that make text read other than it is stored. */
bool is_control(uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

void escape_bytes(std::string &out, const unsigned char *p, size_t n)
{
    // Example: the byte 0x1b becomes "\x1b".
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out += "\\x";
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 0xf];
    }
}

} // namespace

std::string printable(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    // Viewed as unsigned, so that byte tests such as b < 0x80 work for bytes at or above 0x80.
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        uint32_t cp = 0;
        const size_t n = utf8_sequence(p + i, s.size() - i, cp);
        // Only the first byte of a bad sequence is escaped. Decoding resumes at the next byte, so
        // a valid character right after it is kept.
        if (n == 0) {
            escape_bytes(out, p + i, 1);
            ++i;
            continue;
        }
        // A control character is escaped byte by byte. Example: U+0085 (c2 85) becomes "\xc2\x85".
        if (is_control(cp))
            escape_bytes(out, p + i, n);
        else
            out.append(s, i, n);
        i += n;
    }
    return out;
}

size_t text_width(const std::string &text)
{
    size_t w = 0;
    // Counts bytes that are not continuation bytes, which is one per code point. Example: "é",
    // stored as c3 a9, counts 1.
    for (unsigned char c : text)
        w += (c & 0xc0) != 0x80;
    return w;
}

std::string cut_to_width(const std::string &text, size_t width)
{
    size_t w = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes are skipped, so a cut can only land before a lead byte. Example:
        // "abc" cut to width 2 gives "ab".
        if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80)
            continue;
        if (w == width)
            return text.substr(0, i);
        ++w;
    }
    return text;
}

void print_table(FILE *out, const std::vector<std::string> &header,
                 const std::vector<std::vector<std::string>> &rawRows)
{
    // Cells are made printable before widths are measured, so an escape like "\x1b" counts as four
    // columns.
    std::vector<std::vector<std::string>> rows;
    for (const auto &r : rawRows) {
        rows.emplace_back();
        for (const std::string &cell : r)
            rows.back().push_back(printable(cell));
    }
    std::vector<size_t> width(header.size(), 0);
    for (size_t i = 0; i < header.size(); ++i)
        width[i] = text_width(header[i]);
    // Cells beyond the header's count are ignored, both for widths and in the output.
    for (const auto &r : rows)
        for (size_t i = 0; i < r.size() && i < width.size(); ++i)
            width[i] = std::max(width[i], text_width(r[i]));
    auto line = [&](const std::vector<std::string> &cells) {
        std::string s;
        for (size_t i = 0; i < cells.size() && i < width.size(); ++i) {
            s += cells[i];
            // The last cell of a line gets no padding. Other cells are padded to their column
            // width plus two spaces. Example: a column 5 wide holding "ab" adds 5 spaces.
            if (i + 1 < cells.size())
                s += std::string(width[i] - text_width(cells[i]) + 2, ' ');
        }
        std::fprintf(out, "%s\n", s.c_str());
    };
    line(header);
    for (const auto &r : rows)
        line(r);
}

std::string human_bytes(uint64_t n, const char *bytesWord)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n);
    size_t u = 0;
    // Division stops at TiB. Example: 1536 gives "1.5 KiB", while 1023 stays "1023 B" with the
    // exact count.
    while (v >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
        v /= 1024;
        ++u;
    }
    char buf[48];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%llu %s", static_cast<unsigned long long>(n), bytesWord);
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

} // namespace zokfwctl
