/* The FRU RPC client library, loaded at run time by this name. */
#ifndef ZOKFW_PLATFORM_FRU_H
#define ZOKFW_PLATFORM_FRU_H

#define FRU_RPC_LIBRARY "libhbxrpc_c.so.9"
#define FRU_RPC_ENTRY "HBXReadMBFRU_rpc"
#define FRU_BUFFER_SIZE 256
#define FRU_PLATFORM_NAME_OFFSET 19
#define FRU_PLATFORM_NAME_LENGTH 29

#ifdef __cplusplus
extern "C" {
#endif

/* Called with 0, 256 and a 256-byte buffer. */
typedef int (*HBXReadMBFRU_rpc_fn)(int target, int length, unsigned char *buffer);

#ifdef __cplusplus
}
#endif

#endif
