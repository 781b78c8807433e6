/*
 * The table of registered package formats and the dispatch through it. A
 * package is offered to each row in turn; the first row that claims it
 * handles it from then on, so the signed ZOK format must stay ahead of the
 * chassis format, which claims any zip archive.
 *
 * Only these two formats are registered, on purpose. The catalog, the three
 * ROM formats and the null format are built and exported with the same five
 * operations for the controller's own tools, which call them by name when
 * they already know what a file is. Offered every package here, they would
 * do harm: a catalog describes a repository rather than being an update, and
 * the ROM and null formats recognise a file by a few bytes or not at all (an
 * HDD image is any file whose bytes 18 and 63 are not zero; the null format
 * claims every file), so they would claim files of other formats and hand
 * unsigned images to the providers.
 */
#include "formats/chassis.h"
#include "formats/zok.h"

#include "zokfw/formats.h"

extern "C" {

const FormatParser parsers[] = {
    {"ZOK", zok_is_valid, zok_parse, zok_get_payload_dir, zok_get_package_data, zok_cleanup},
    {"Chassis Package", chassis_is_valid, chassis_parse, chassis_get_payload_dir,
     chassis_get_package_data, chassis_cleanup},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

const int parser_count = sizeof parsers / sizeof parsers[0];

} // extern "C"

namespace {

/* The row of an identifier, or null when the identifier names no format
 * (-1, out of range, or the terminator row). */
const FormatParser *row(int parserId)
{
    if (parserId < 0 || parserId >= parser_count || parsers[parserId].name == nullptr)
        return nullptr;
    return &parsers[parserId];
}

} // namespace

extern "C" {

int get_parser(const char *path)
{
    for (int id = 0; parsers[id].name != nullptr; ++id) {
        if (parsers[id].is_valid(path)) {
            zokfw_log("%s: Found valid parser for file. Parser is %s (%x)\n", "get_parser",
                      parsers[id].name, static_cast<unsigned>(id));
            return id;
        }
    }
    return -1;
}

void *parse(int parserId, const char *path)
{
    const FormatParser *p = row(parserId);
    return p ? p->parse(path) : nullptr;
}

int get_payload_list(int parserId, void *handle, uint32_t *count, char ***paths)
{
    const FormatParser *p = row(parserId);
    return p ? p->get_payload_dir(handle, count, paths) : -1;
}

int get_package_data(int parserId, void *handle, char **version, uint32_t *count,
                     PackageComponent ***records)
{
    const FormatParser *p = row(parserId);
    return p ? p->get_package_data(handle, version, count, records) : -1;
}

int cleanup(int parserId, void *handle)
{
    const FormatParser *p = row(parserId);
    return p ? p->cleanup(handle) : -1;
}

} // extern "C"
