/* Packages on http, https, ftp and ftps servers are downloaded by zokfwctl
 * itself (zokfw_download), so that a dropped connection is resumed and the
 * operator sees the transfer; the library then reads the local copy. */
#ifndef ZOKFW_TOOLS_ZOKFWCTL_DOWNLOAD_H
#define ZOKFW_TOOLS_ZOKFWCTL_DOWNLOAD_H

#include "ctl.h"
#include "credentials.h"
#include "follow.h"

#include <string>

namespace zokfwctl {

/* True for the URLs that zokfwctl downloads itself. */
bool downloads_itself(const std::string &url);

/* The downloaded copy below the library's /fwupd: removed when the object
 * goes, unless release()d to an update that removes it. */
class LocalCopy {
public:
    LocalCopy() = default;
    ~LocalCopy();
    LocalCopy(const LocalCopy &) = delete;
    LocalCopy &operator=(const LocalCopy &) = delete;
    bool empty() const { return path_.empty(); }
    std::string url() const { return "file://" + path_; }
    void reset(const std::string &path);
    void release() { path_.clear(); }

private:
    std::string path_;
};

/*
 * Downloads `url` into `copy`, showing the progress: on a terminal one line
 * on standard error that is redrawn (bytes, rate, time left, attempt);
 * with --json one JSON object per line on standard error
 * ({"event":"download",...}); otherwise a line when an attempt resumes.
 * An interrupt stops the download and removes what arrived. kExitOk, or
 * the failure already reported.
 */
int download_package(const Context &ctx, const std::string &url, const Credentials &cred,
                     Interrupts &interrupts, LocalCopy &copy);

} // namespace zokfwctl

#endif
