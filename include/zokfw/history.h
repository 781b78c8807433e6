/*
 * The update history and the trusted keys, for front ends.
 *
 * At the end of every update request that took the update semaphore (both
 * entry points, every background mode, success, failure and refusal) the
 * library appends one record to the history: one JSON object per line in
 * /var/log/zokfw/history.jsonl (below ZOKFW_ROOT when set). Each record
 * carries "seq" (1, 2, ... across all files) and "prev", the SHA-256 (hex)
 * of the exact bytes of the record before it without its newline; the first
 * record ever carries 64 zeros. When the file would grow past the size limit
 * it is renamed to history.jsonl.1 (older ones move to .2, ...; the oldest
 * beyond the kept count is removed) and the chain goes on in a new file: its
 * first record carries the hash of the last record of history.jsonl.1.
 * history.head holds the number and hash of the last record written, so that
 * records cut from the end are found too. A back end killed during an
 * update leaves its unfinished record behind; the recovery after it appends
 * that record with "outcome": "killed".
 *
 * Record fields: seq, prev, time (end, UTC ISO 8601), start, entry
 * ("updateAllComponents" or "updateComponentsByIndex"), mode ("inline",
 * "thread", "fork"), flags, url (credentials removed; where the package
 * came from when the front end said so, see zokfw_history_source, and then
 * local_url, the copy the update read), package {sha256,
 * size, signer (key fingerprint or null)} or null when nothing was fetched,
 * components [{fqdd, before, package, after, status}], result (the run's
 * return value), status (the request's final status word), outcome
 * ("complete", "failed", "killed").
 */
#ifndef ZOKFW_HISTORY_H
#define ZOKFW_HISTORY_H

#include "common.h"

ZOKFW_BEGIN_DECLS

/*
 * Every record of the history, oldest first (rotated files included), as a
 * JSON array of the record objects, NUL-terminated. A torn line (the end of
 * a write cut by a power loss) is left out. Returns a malloc'd text the
 * caller frees, or NULL when memory runs out; a missing history reads "[]".
 * Thread-safe; does not take the writers' lock.
 */
ZOKFW_EXPORT char *zokfw_history_read(void);

/*
 * Checks the chain of every history file. Returns 0 when it is intact (torn
 * lines are reported as warnings only), 1 when it is broken, -1 when the
 * history cannot be read. When `report` is not NULL it receives a malloc'd
 * JSON object: {"ok": bool, "records": n, "first": seq, "last": seq,
 * "problems": [{"file", "line", "seq", "what"}], "warnings": [...]} where
 * "line" counts from 1 in "file". The first problem is where the chain
 * breaks.
 */
ZOKFW_EXPORT int zokfw_history_verify(char **report);

/*
 * Size limit of the current history file in bytes (default 1 MiB; 0 keeps
 * the default) and the number of rotated files kept (default 4, at least 1).
 * Process-wide, inherited by forked back ends. Returns 0.
 */
ZOKFW_EXPORT int zokfw_history_set_limits(size_t maxBytes, unsigned keep);

/*
 * Where a package came from, for a front end that downloads it itself and
 * hands the update its local copy: the next update request of this process
 * (any thread, or a back end forked after the call) whose URL is exactly
 * `localUrl` records `sourceUrl` (credentials removed) as its "url" and
 * `localUrl` as "local_url". Each registration serves one request; a NULL
 * `sourceUrl` withdraws it. At most 64 are kept (the oldest go first).
 * Returns 0, or -1 for a NULL `localUrl` or when memory runs out.
 */
ZOKFW_EXPORT int zokfw_history_source(const char *localUrl, const char *sourceUrl);

/*
 * The trusted keys of /etc/zokfw/keys (below ZOKFW_ROOT): a malloc'd JSON
 * array, one object per Ed25519 public key found, {"file", "fingerprint",
 * "revoked"}, where revoked tells whether the revocation file
 * /etc/zokfw/keys.revoked lists its fingerprint (such a key no longer
 * verifies anything). NULL when memory runs out; "[]" without keys.
 */
ZOKFW_EXPORT char *zokfw_keys_list(void);

/* What the signature check says of a package file (zokfw_package_signature). */
#define ZOKFW_SIGNATURE_VALID 0      /* signed by a trusted key */
#define ZOKFW_SIGNATURE_UNREADABLE 1 /* the file cannot be read */
#define ZOKFW_SIGNATURE_UNSIGNED 2   /* no signature in the accepted form */
#define ZOKFW_SIGNATURE_UNTRUSTED 3  /* the signature matches no trusted key */
#define ZOKFW_SIGNATURE_NO_KEYS 4    /* no trusted key could be loaded */
#define ZOKFW_SIGNATURE_INTERNAL 5   /* memory or the crypto library failed */
#define ZOKFW_SIGNATURE_AMBIGUOUS 6  /* signed, but the archive reads two ways */
#define ZOKFW_SIGNATURE_REVOKED 7    /* signed by a key of the revocation file */

/*
 * Checks the signature of the package file at `path` as an update would,
 * without unpacking it: one of ZOKFW_SIGNATURE_*. When a trusted key matched
 * (valid or revoked) and `fingerprint` is not NULL, its fingerprint (64 hex
 * digits, SHA-256 of the DER public key) is written there (`size` >= 65);
 * otherwise it is left an empty string. Chassis packages carry no signature
 * (UNSIGNED). Thread-safe. A report only: the update checks its own
 * snapshot of the package again.
 */
ZOKFW_EXPORT int zokfw_package_signature(const char *path, char *fingerprint, size_t size);

ZOKFW_END_DECLS

#endif
