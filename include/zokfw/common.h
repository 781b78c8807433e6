/* Shared macros of the public headers. Valid C and C++. */
#ifndef ZOKFW_COMMON_H
#define ZOKFW_COMMON_H

#include <stddef.h>
#include <stdint.h>

/* ZOKFW_EXPORT marks a name the library exports; ZOKFW_PRINTF lets the
 * compiler check a printf-style format. */
#if defined(__GNUC__)
#define ZOKFW_EXPORT __attribute__((visibility("default")))
#define ZOKFW_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define ZOKFW_EXPORT
#define ZOKFW_PRINTF(f, a)
#endif

/* C linkage for the declarations between the two from C++. */
#ifdef __cplusplus
#define ZOKFW_BEGIN_DECLS extern "C" {
#define ZOKFW_END_DECLS }
#else
#define ZOKFW_BEGIN_DECLS
#define ZOKFW_END_DECLS
#endif

/* Layout checks usable from C11 and C++. */
#ifdef __cplusplus
#define ZOKFW_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ZOKFW_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#endif
