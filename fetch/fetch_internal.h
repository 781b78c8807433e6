/* Operations of the fetchers that are exported under their own names but are
 * not part of the public interface. */
#ifndef ZOKFW_FETCH_INTERNAL_H
#define ZOKFW_FETCH_INTERNAL_H

#include "zokfw/common.h"

ZOKFW_BEGIN_DECLS

/* Mounts `share_name` ("//host/share") at the mount point. 0 mounted, -1
 * refused or mount failed, 1 mounted but the mount-table entry could not be
 * added. On 0 and 1 *mount_point receives the mount point (free()). */
ZOKFW_EXPORT int cifs_mount_share(const char *share_name, const char *user, const char *password,
                                  char **mount_point);

/* Size of the option buffers that appendCifsSmbNtlm writes to. */
#define ZOKFW_CIFS_OPTIONS_SIZE 1024

/* Writes base + dialect option of `version` (1 to 3) + (security > 0) the
 * security option into `dest` (ZOKFW_CIFS_OPTIONS_SIZE bytes); returns dest. */
ZOKFW_EXPORT char *appendCifsSmbNtlm(const char *base, char *dest, int version, int security);

/* Unmounts `mount_point` and drops its entries from the mount table. */
ZOKFW_EXPORT int umount_share(const char *mount_point);

ZOKFW_END_DECLS

#endif
