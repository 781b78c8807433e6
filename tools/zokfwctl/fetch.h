/* Fetching and recognising a package while interrupts are watched: an
 * operator who stops zokfwctl during a download leaves nothing behind. */
#ifndef ZOKFW_TOOLS_ZOKFWCTL_FETCH_H
#define ZOKFW_TOOLS_ZOKFWCTL_FETCH_H

#include "ctl.h"
#include "follow.h"
#include "library.h"

#include <functional>
#include <string>

namespace zokfwctl {

/*
 * The applicability query on `url`, run in a thread of its own while this
 * thread watches `interrupts`. Without an interrupt: the query's result,
 * `interrupted` false.
 *
 * (http, https, ftp and ftps packages are downloaded before, by
 * download_package, which an interrupt cancels; `url` is then the local
 * copy.) A download by the library (tftp://) can take as long as the
 * server makes it, so an interrupt does not wait for it: the temporary
 * copies this process is writing below the library's /fwupd are removed,
 * the interruption is reported and the process ends here with
 * kExitInterrupted. A local read or a copy from a share ends soon and
 * leaves a mount behind when cut short: it is waited for, whatever it kept
 * is removed, and `interrupted` comes back true.
 */
PackageInfo fetch_package(const Context &ctx, const std::string &url, const Credentials &cred,
                          bool keepLocal, Interrupts &interrupts, bool &interrupted);

/* Runs `work` (a call into the library that fetches `url`) in a thread of
 * its own while this thread watches `interrupts`, by the rules above; the
 * caller removes whatever the work kept when `interrupted` comes back true. */
void run_watched(const Context &ctx, const std::string &url, Interrupts &interrupts,
                 bool &interrupted, const std::function<void()> &work);

/* The failure of a fetch that an interrupt stopped. */
int interrupted_fetch(const Context &ctx, const std::string &url);

} // namespace zokfwctl

#endif
