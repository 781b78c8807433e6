/* Where the package parsers unpack. An update unpacks into the fixed
 * scratch directories below the root; a query that runs beside an update
 * must never write or empty those, so it opens a private directory for its
 * thread, and the parsers of that thread unpack inside it instead. */
#ifndef ZOKFW_FORMATS_SCRATCH_H
#define ZOKFW_FORMATS_SCRATCH_H

#include <deque>
#include <string>

namespace zokfw {
namespace formats {

/* The full path to unpack into for the fixed scratch directory `fixed`
 * ("/fwupd/chassis"): inside the private directory of this thread while
 * one is open (named after the fixed path's last component), else the
 * fixed path below the root. The text lives as long as the private
 * directory, or for good; it serves as a parse handle. */
const char *scratch_dir(const char *fixed);

/* True while a private directory is open in this thread. */
bool scratch_is_private();

/* A directory of its own (mode 0700, below the root's /fwupd) for the
 * parsers of this thread, removed with everything in it when the object
 * goes. Not nested: a second one in the same thread is refused. */
class PrivateScratch {
public:
    PrivateScratch();
    ~PrivateScratch();
    PrivateScratch(const PrivateScratch &) = delete;
    PrivateScratch &operator=(const PrivateScratch &) = delete;

    /* False when the directory could not be made (logged). */
    bool ok() const { return !dir_.empty(); }
    const std::string &dir() const { return dir_; }
    const char *intern(const std::string &path);

private:
    std::string dir_;
    std::deque<std::string> names_; /* stable addresses for the handles */
};

} // namespace formats
} // namespace zokfw

#endif
