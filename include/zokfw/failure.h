/* Why a package query failed, where its return code does not tell (a
 * redirect does: ZOKFW_FETCH_REDIRECTED). */
#ifndef ZOKFW_FAILURE_H
#define ZOKFW_FAILURE_H

#include "common.h"

ZOKFW_BEGIN_DECLS

/* Causes of a failed package query (zokfw_last_failure). */
#define ZOKFW_FAILURE_NONE 0      /* nothing beyond what the return code says */
#define ZOKFW_FAILURE_NO_SPACE 1  /* no space left to store, copy or unpack the package */
#define ZOKFW_FAILURE_READ_ONLY 2 /* the file system to write to is read-only */
/* The unpacker refused the archive before writing anything: a member with an
 * absolute name or a ".." component, a link or device member, two members
 * for one file, or a directory that does not hold together. */
#define ZOKFW_FAILURE_REFUSED_MEMBERS 3

/*
 * The cause of the last failed getComponentsSupportedBySource() on the
 * calling thread, one of ZOKFW_FAILURE_*; ask right after the call returned
 * non-zero. The query clears it when it starts; a query that succeeded
 * leaves ZOKFW_FAILURE_NONE. The first cause found stands (what failed after
 * it followed from it). Per thread: a query on another thread neither sets
 * nor clears it. Reads a thread-local value only: callable at any time,
 * initialised or not. The library's log has the details either way.
 */
ZOKFW_EXPORT int zokfw_last_failure(void);

ZOKFW_END_DECLS

#endif
