/* The platform's package signature check: 0 means the package at `path` is
 * signed by a trusted key. Provided here by libzokfw_sigverify
 * (standins/sigverify). */
#ifndef ZOKFW_PLATFORM_SIGNATURE_H
#define ZOKFW_PLATFORM_SIGNATURE_H

#ifdef __cplusplus
extern "C" {
#endif

int VerifySignature(const char *path);

#ifdef __cplusplus
}
#endif

#endif
