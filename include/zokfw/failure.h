/* Why a package query or a download failed, where its return code does not
 * tell (a redirect does: ZOKFW_FETCH_REDIRECTED). */
#ifndef ZOKFW_FAILURE_H
#define ZOKFW_FAILURE_H

#include "common.h"

ZOKFW_BEGIN_DECLS

/* Causes of a failed package query or download (zokfw_last_failure). */
#define ZOKFW_FAILURE_NONE 0      /* nothing beyond what the return code says */
#define ZOKFW_FAILURE_NO_SPACE 1  /* no space left to store, copy or unpack the package */
#define ZOKFW_FAILURE_READ_ONLY 2 /* the file system to write to is read-only */
/* The unpacker refused the archive before writing anything: a member with an
 * absolute name or a ".." component, a link or device member, two members
 * for one file, or a directory that does not hold together. */
#define ZOKFW_FAILURE_REFUSED_MEMBERS 3
/* zokfw_download: the server has no such file (HTTP 404 or 410, FTP 550). */
#define ZOKFW_FAILURE_NOT_FOUND 4
/* zokfw_download: the server refused the credentials or the access (HTTP
 * 401, 403, 407; FTP login or access denied). */
#define ZOKFW_FAILURE_DENIED 5
/* zokfw_download: the server could not be reached (name not resolved, no
 * connection on any attempt). */
#define ZOKFW_FAILURE_UNREACHABLE 6
/* zokfw_download: the transfer broke on every attempt allowed. */
#define ZOKFW_FAILURE_RETRIES_EXHAUSTED 7

/*
 * The cause of the last failed getComponentsSupportedBySource() or
 * zokfw_download() on the calling thread, one of ZOKFW_FAILURE_*; ask right
 * after the call returned non-zero. Each of the two clears it when it
 * starts; a call that succeeded leaves ZOKFW_FAILURE_NONE. The first cause found stands (what failed after
 * it followed from it). Per thread: a query on another thread neither sets
 * nor clears it. Reads a thread-local value only: callable at any time,
 * initialised or not. The library's log has the details either way.
 */
ZOKFW_EXPORT int zokfw_last_failure(void);

ZOKFW_END_DECLS

#endif
