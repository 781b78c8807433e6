/*
 * Cabinet (MSCF) reader: one folder, MSZIP blocks, no chaining, no
 * per-folder or per-block reserve. Each on-disk structure has its own reader
 * that converts the little-endian file fields into the host-order structure
 * below; `cab_extract` drives them.
 *
 * Results: 0 success; -1 NULL argument or the cabinet cannot be opened; -2
 * short read or "File parsing error!"; -3 out of memory; -4 a cabinet or
 * block of an unsupported shape (also: unsafe or unterminated file names, data
 * without file entries); -5 zlib's inflate cannot be loaded; -6 an output file
 * cannot be created; a zlib code with bit 30 set.
 */
#ifndef ZOKFW_FORMATS_CAB_H
#define ZOKFW_FORMATS_CAB_H

#include <stdio.h>
#include <zlib.h>

#include "zokfw/common.h"

ZOKFW_BEGIN_DECLS

#define CAB_HEADER_SIZE 36
#define CAB_FOLDER_SIZE 8
#define CAB_FILE_FIXED_SIZE 16
#define CAB_FILE_NAME_MAX 256
#define CAB_DATA_HEADER_SIZE 8
#define CAB_FLAG_RESERVE_PRESENT 0x0004
#define CAB_ZLIB_ERROR_BIT 0x40000000

/* The cabinet header, host order. */
typedef struct CabHeader {
    uint8_t signature[4];
    uint32_t reserved1;
    uint32_t cbCabinet;
    uint32_t reserved2;
    uint32_t coffFiles;
    uint32_t reserved3;
    uint8_t versionMinor;
    uint8_t versionMajor;
    uint16_t cFolders;
    uint16_t cFiles;
    uint16_t flags;
    uint16_t setID;
    uint16_t iCabinet;
} CabHeader;

/* The reserved area: the header reserve size, the per-folder and per-block
 * reserve sizes, then the header reserve bytes. Heap block of
 * cbCFHeader + 6 bytes. */
typedef struct CabReservedHdr {
    uint16_t cbCFHeader;
    uint8_t cbCFFolder;
    uint8_t cbCFData;
    uint8_t abReserve[];
} CabReservedHdr;

/* A folder entry, host order. */
typedef struct CabFolder {
    uint32_t coffCabStart;
    uint16_t cCFData;
    uint16_t typeCompress;
} CabFolder;

/* A file entry: the fixed part in host order and the name area. A name that
 * fills all 256 bytes carries no NUL. */
typedef struct CabFileEntry {
    uint32_t cbFile;
    uint32_t uoffFolderStart;
    uint16_t iFolder;
    uint16_t date;
    uint16_t time;
    uint16_t attribs;
    char szName[CAB_FILE_NAME_MAX];
} CabFileEntry;

/* A data block: header in host order and cbData data bytes (heap block of
 * cbData + 8 bytes). */
typedef struct CabDataBlock {
    uint32_t csum;
    uint16_t cbData;
    uint16_t cbUncomp;
    uint8_t ab[];
} CabDataBlock;

ZOKFW_STATIC_ASSERT(sizeof(CabHeader) == CAB_HEADER_SIZE, "cabinet header is 36 bytes");
ZOKFW_STATIC_ASSERT(offsetof(CabHeader, coffFiles) == 16, "coffFiles");
ZOKFW_STATIC_ASSERT(offsetof(CabHeader, cFolders) == 26, "cFolders");
ZOKFW_STATIC_ASSERT(offsetof(CabHeader, flags) == 30, "flags");
ZOKFW_STATIC_ASSERT(sizeof(CabFolder) == CAB_FOLDER_SIZE, "folder entry is 8 bytes");
ZOKFW_STATIC_ASSERT(sizeof(CabFileEntry) == 272, "file entry block is 272 bytes");
ZOKFW_STATIC_ASSERT(offsetof(CabFileEntry, szName) == CAB_FILE_FIXED_SIZE, "name follows");
ZOKFW_STATIC_ASSERT(offsetof(CabDataBlock, ab) == CAB_DATA_HEADER_SIZE, "data follows");

/* Handle of the dynamically opened zlib; opened on first use, never closed. */
ZOKFW_EXPORT extern void *gZlib;

ZOKFW_EXPORT int read_cab_header(FILE *stream, CabHeader *header);
/* Hands out a new block (release with free) even after a short read. */
ZOKFW_EXPORT int read_cab_reserved_hdr(FILE *stream, CabReservedHdr **reserved);
ZOKFW_EXPORT int read_cab_folder(FILE *stream, CabFolder *folder);
/* New 272-byte block on success (release with free). */
ZOKFW_EXPORT int read_cab_file(FILE *stream, CabFileEntry **entry);
/* New block of cbData + 8 bytes on success (release with free). */
ZOKFW_EXPORT int read_cab_datablock(FILE *stream, CabDataBlock **block);
/* Inflates one MSZIP block. The stream is created on the first block (when
 * *stream is NULL) and carries each block's output into the next as its
 * dictionary. *out is a new buffer (release with free), handed out even on
 * failure. */
ZOKFW_EXPORT int uncompress_datablock(const CabDataBlock *block, uint8_t **out, uint32_t *outLen,
                                      z_stream **stream);
/* Unpacks the cabinet into the existing directory. Files larger than the
 * free space there are refused before anything is written (-6, "no space"
 * in the log); after any failure none of the cabinet's files is left. */
ZOKFW_EXPORT int cab_extract(const char *cabPath, const char *outDir);

ZOKFW_END_DECLS

#endif
