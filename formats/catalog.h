/* Catalog parser: a cabinet carrying "Catalog.xml", walked with libxml2's
 * streaming reader into one package record per supported device of every
 * component that applies to this chassis. */
#ifndef ZOKFW_FORMATS_CATALOG_H
#define ZOKFW_FORMATS_CATALOG_H

#include <libxml/xmlreader.h>

#include "zokfw/common.h"
#include "zokfw/records.h"

ZOKFW_BEGIN_DECLS

/* The component is left out. */
#define CATALOG_EXCLUDED 0x80000000u
/* The document ended or failed inside the component: it is incomplete and is
 * left out as well. */
#define CATALOG_INCOMPLETE 0x40000000u

/* One Device of a component, in document order. */
typedef struct CatalogDevice {
    struct CatalogDevice *next;
    char *componentID;
    uint16_t vendorID;
    uint16_t deviceID;
    uint16_t subVendorID;
    uint16_t subDeviceID;
} CatalogDevice;

/* What the walk knows about the current component; emptied after each. */
typedef struct CatalogContext {
    uint32_t flags;
    char *version;
    char *path;
    char *name;
    CatalogDevice *devices;
    CatalogDevice *lastDevice;
} CatalogContext;

ZOKFW_EXPORT int cab_is_valid(const char *path);
/* Unpacks into the catalog directory and returns its path (a constant, never
 * freed), or NULL. */
ZOKFW_EXPORT void *cab_parse(const char *path);
ZOKFW_EXPORT int cab_get_payload_dir(void *handle, uint32_t *count, char ***paths);
ZOKFW_EXPORT int cab_get_package_data(void *handle, char **version, uint32_t *count,
                                      PackageComponent ***comps);
ZOKFW_EXPORT int cab_cleanup(void *handle);

ZOKFW_EXPORT int parseCatalogXML(const char *catalogPath, uint32_t *count,
                                 PackageComponent ***comps);
/* Records of the component at the reader's node, laid back to back in one
 * heap block, or NULL; *count gets their number. */
ZOKFW_EXPORT PackageComponent *processNode(xmlTextReaderPtr reader, CatalogContext *ctx,
                                           uint32_t *count);
ZOKFW_EXPORT void processSWComponent(xmlTextReaderPtr reader, CatalogContext *ctx);
ZOKFW_EXPORT void processSupportedDevice(xmlTextReaderPtr reader, CatalogContext *ctx);
/* 1 supported, 0 known but not supported, 2 unrecognised. */
ZOKFW_EXPORT int systemIsSupported(uint32_t systemId);

ZOKFW_END_DECLS

#endif
