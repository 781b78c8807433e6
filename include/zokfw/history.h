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
 * "thread", "fork"), flags, url (credentials removed), package {sha256,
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
 * The trusted keys of /etc/zokfw/keys (below ZOKFW_ROOT): a malloc'd JSON
 * array, one object per Ed25519 public key found, {"file", "fingerprint",
 * "revoked"}, where revoked tells whether the revocation file
 * /etc/zokfw/keys.revoked lists its fingerprint (such a key no longer
 * verifies anything). NULL when memory runs out; "[]" without keys.
 */
ZOKFW_EXPORT char *zokfw_keys_list(void);

ZOKFW_END_DECLS

#endif
