/* Recording why a package query failed, for zokfw_last_failure(). */
#ifndef ZOKFW_CORE_FAILURE_H
#define ZOKFW_CORE_FAILURE_H

#include "zokfw/failure.h"

namespace zokfw {

/* Starts a query: no cause known. */
void clear_failure();
/* Records `reason` (ZOKFW_FAILURE_*) unless a cause is already known. */
void note_failure(int reason);
/* A failed write or create: ENOSPC and EDQUOT record "no space", EROFS
 * "read-only"; other errors record nothing. */
void note_errno(int err);
/* A write below `dir` failed and its errno is gone (a libcurl or unpacker
 * result): the file system tells a read-only mount or a full one. */
void note_write_failure(const char *dir);

} // namespace zokfw

#endif
