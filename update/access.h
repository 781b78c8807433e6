/*
 * Who may use the update's shared objects: the status block, the update
 * semaphore and the holder lock file are readable and writable by the
 * library's user and one group only (mode 0660), so that no other local
 * user can steer, fake or block an update. The group is configured in the
 * library's configuration file (core/paths.h kProviderConfig):
 *
 *   [update_access]
 *   group = fwadmin        (a group name, or a numeric group id)
 *   [update_providers]
 *   ...
 *
 * The section goes before [update_providers]: every line after that marker
 * is read as a provider. Without it, the creating process's own group.
 * Internal (hidden).
 */
#ifndef ZOKFW_UPDATE_ACCESS_H
#define ZOKFW_UPDATE_ACCESS_H

#include <sys/types.h>

namespace zokfw {
namespace upd {

constexpr mode_t kSharedObjectMode = 0660;

/* The configured group, or the effective group of this process. */
gid_t access_group();

/* Whether an object found already made (owner, group, permission bits) is
 * one this process may use: nobody outside the owner and the group may
 * reach it, and its owner is this user, root or a member of the group
 * (only they can give it that group). */
bool object_trusted(uid_t owner, gid_t group, mode_t mode, gid_t accessGroup);

/* Gives a file this process has just created, or an existing one of its own
 * whose access is wider, the mode and the group; checks a file of another
 * owner. False (with a log line naming `what`) when the file must not be
 * used. */
bool settle_file_access(int fd, const char *what);

} // namespace upd
} // namespace zokfw

#endif
