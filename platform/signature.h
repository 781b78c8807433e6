/* The platform's package signature check: 0 means the package at `path` is
 * signed by a trusted key. Provided here by libzokfw_sigverify
 * (standins/sigverify). */
#ifndef ZOKFW_PLATFORM_SIGNATURE_H
#define ZOKFW_PLATFORM_SIGNATURE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int VerifySignature(const char *path);

/* The result VerifySignature gives a package signed by a revoked key: not a
 * trusted signed package, told apart from the other refusals. */
#define ZOKFW_SIG_REVOKED 7

/* As VerifySignature; when a trusted key (revoked or not) matches, its
 * fingerprint (64 hex digits, SHA-256 of the DER public key) is copied to
 * `fingerprint` (size >= 65), otherwise it is left empty. */
int VerifySignatureKey(const char *path, char *fingerprint, size_t size);

#ifdef __cplusplus
}
#endif

#endif
