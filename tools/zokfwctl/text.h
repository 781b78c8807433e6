/* Names of the library's numbers, and text made safe for a terminal. */
#ifndef ZOKFW_TOOLS_ZOKFWCTL_TEXT_H
#define ZOKFW_TOOLS_ZOKFWCTL_TEXT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zokfwctl {

std::string type_name(unsigned type);
std::vector<std::string> flag_names(uint32_t flags);
std::string flags_text(uint32_t flags);
std::string status_name(uint32_t status);  // "in-progress", "blades-on", ...
std::string status_label(uint32_t status); // "in progress", "failed: blades on", ...
bool status_is_failure(uint32_t status);
std::string hex(uint64_t v);

/*
 * Text from a package, a provider, a URL or an argument made safe for a
 * terminal: control characters (C0, DEL and C1, escape sequences among
 * them) become "\xNN" and bytes that are not UTF-8 become "\xNN", so that
 * nothing a supplier chose can move the cursor, retitle the window or
 * reach the terminal as half a character. Valid UTF-8 stays as it is.
 */
std::string printable(const std::string &s);
/* A size for people: "1.5 MiB", or "N <bytesWord>" below 1 KiB. */
std::string human_bytes(uint64_t n, const char *bytesWord = "B");
/* Columns of a printable text on the terminal (characters, not bytes). */
size_t text_width(const std::string &printableText);
/* A printable text cut to at most `width` characters, never inside one. */
std::string cut_to_width(const std::string &printableText, size_t width);

/* A table printed with columns as wide as their widest cell; every cell
 * is made printable. */
void print_table(FILE *out, const std::vector<std::string> &header,
                 const std::vector<std::vector<std::string>> &rows);

} // namespace zokfwctl

#endif
