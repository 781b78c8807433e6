// Carrying one update or status question to the provider that owns a
// component.
#include "zokfw/provider.h"

#include "core/unique.h"

#include <cstdlib>
#include <cstring>

using zokfw::UniqueMalloc;

namespace {

// Copies text into a fixed field as at most field-1 characters and a NUL;
// an absent text leaves the (zeroed) field empty.
void put_text(char *field, size_t size, const char *text)
{
    if (text == nullptr)
        return;
    size_t n = std::strlen(text);
    if (n > size - 1)
        n = size - 1;
    std::memcpy(field, text, n);
    field[n] = '\0';
}

bool is_blob_entry(const PackageComponent *rec, bool forced)
{
    return rec != nullptr && (forced || (rec->flags & COMP_FORCE_ONLY) == 0);
}

/*
 * Sends the request to the provider at the component's position; when that
 * provider refuses, every later provider gets the same request in turn until
 * one accepts. `lineFmt` is the log line written before each send.
 */
int provider_walk(ProviderRequest *req, const ZokFWUpComponent *comp, const char *lineFmt)
{
    uint32_t position = 0;
    for (UpdateProvider *p = libs; p != nullptr; p = p->next) {
        if (position != comp->libIndex) {
            ++position;
            continue;
        }
        zokfw_log(lineFmt, position, comp->oid);
        req->oid = comp->oid;
        ProviderAnswer *answer = nullptr;
        int rc = p->update(req, &answer);
        if (rc == 0)
            return 0;
        zokfw_log("Library returend %d %p\n", rc, static_cast<void *>(answer));
    }
    return -1;
}

} // namespace

extern "C" {

int updateComponent(ZokFWUpComponent *comp, const char *path)
{
    if (comp == nullptr || path == nullptr)
        return -1;
    zokfw_log("Updating with filename %s\n", path);
    if (libs == nullptr) {
        zokfw_log("No libraries loaded. Did we init?\n");
        return -1;
    }
    const size_t len = std::strlen(path);
    const size_t size = PROVIDER_REQUEST_BASE_SIZE + len;
    UniqueMalloc<ProviderRequest> req(static_cast<ProviderRequest *>(std::calloc(1, size)));
    if (!req) {
        zokfw_log("Unable to allocate memory for request\n");
        return -1;
    }
    req->size = static_cast<uint32_t>(size);
    req->op = PROVIDER_OP_UPDATE_FILE;
    // The path may run past the 396 bytes of the body: the block is sized
    // for it, so copy through the block's bytes, not the array member.
    std::memcpy(reinterpret_cast<char *>(req.get()) + offsetof(ProviderRequest, body), path,
                len + 1);
    if (provider_walk(req.get(), comp, "Updating library index %x oid %x\n") == 0)
        return 0;
    req.reset();
    zokfw_log("Did not find component to update\n");
    return -1;
}

int updateBlob(ZokFWUpComponent *comp, PackageComponent **records, uint32_t count, uint32_t flags)
{
    if (libs == nullptr) {
        zokfw_log("%s: No libraries loaded. Did we init?\n", "updateBlob");
        return -1;
    }
    if (comp == nullptr || records == nullptr || count == 0 || records[0] == nullptr)
        return -1;
    const bool forced = (flags & 0x2u) != 0;
    uint32_t entries = 0;
    for (uint32_t i = 1; i < count; ++i)
        if (is_blob_entry(records[i], forced))
            ++entries;
    if (entries == 0) {
        zokfw_log("%s: Did not find any components that need updating...\n", "updateBlob");
        return 0;
    }
    const size_t size = PROVIDER_BLOB_HEADER_SIZE + size_t(PROVIDER_BLOB_ENTRY_SIZE) * entries;
    UniqueMalloc<ProviderRequest> req(static_cast<ProviderRequest *>(std::calloc(1, size)));
    if (!req) {
        zokfw_log("%s: Couldn't allocate memory for request...\n", "updateBlob");
        return -1;
    }
    req->size = static_cast<uint32_t>(size);
    req->op = PROVIDER_OP_UPDATE_BLOB;
    req->oid = comp->oid;

    BlobBody &body = req->body.blob;
    // The directory of the package's metadata file; a path without one (or
    // longer than the field) gives an empty or cut directory, never an
    // overrun.
    const PackageComponent *head = records[0];
    const char *meta = ZOKFW_REC_STR(head, fqdd);
    const char *slash = meta ? std::strrchr(meta, '/') : nullptr;
    if (slash != nullptr) {
        size_t n = static_cast<size_t>(slash - meta);
        if (n > sizeof body.dir - 1)
            n = sizeof body.dir - 1;
        std::memcpy(body.dir, meta, n);
    }
    // The version may fill all 64 bytes without a terminator.
    const char *version = ZOKFW_REC_STR(head, rev);
    if (version != nullptr)
        std::strncpy(body.version, version, sizeof body.version);
    body.count = entries;

    // Entries lie beyond the one the base struct declares: address them
    // through the block's bytes.
    char *entryBase = reinterpret_cast<char *>(req.get()) + PROVIDER_BLOB_HEADER_SIZE;
    uint32_t e = 0;
    for (uint32_t i = 1; i < count; ++i) {
        const PackageComponent *rec = records[i];
        if (!is_blob_entry(rec, forced))
            continue;
        auto *entry = reinterpret_cast<BlobEntry *>(entryBase + size_t(PROVIDER_BLOB_ENTRY_SIZE) * e);
        put_text(entry->name, sizeof entry->name, ZOKFW_REC_STR(rec, name));
        put_text(entry->file, sizeof entry->file, ZOKFW_REC_STR(rec, fqdd));
        put_text(entry->version, sizeof entry->version, ZOKFW_REC_STR(rec, rev));
        entry->id = static_cast<uint32_t>(rec->pciid & 0xffffffffu);
        entry->flags = (forced ? BLOB_ENTRY_FORCED : 0u) |
                       ((rec->flags & COMP_BLOB_MARK) ? BLOB_ENTRY_MARK : 0u);
        ++e;
    }
    return provider_walk(req.get(), comp, "Updating index %x oid %x\n");
}

int updateGetStatus(ZokFWUpComponent *comp)
{
    if (libs == nullptr) {
        zokfw_log("%s: No libraries loaded. Did we init?\n", "updateGetStatus");
        return -1;
    }
    if (comp == nullptr)
        return -1;
    UniqueMalloc<ProviderRequest> req(
        static_cast<ProviderRequest *>(std::calloc(1, PROVIDER_REQUEST_BASE_SIZE)));
    if (!req) {
        zokfw_log("%s: Unable to allocate memory for request\n", "updateGetStatus");
        return -1;
    }
    req->size = PROVIDER_REQUEST_BASE_SIZE;
    req->op = PROVIDER_OP_GET_STATUS;
    UpdateProvider *p = libs;
    for (uint32_t pos = 0; p != nullptr && pos < comp->libIndex; ++pos)
        p = p->next;
    if (p == nullptr) {
        req.reset();
        zokfw_log("%s: Did not find component to obtain status\n", "updateGetStatus");
        return -1;
    }
    zokfw_log("%s: Getting status: library index %x oid %x\n", "updateGetStatus", comp->libIndex,
              comp->oid);
    req->oid = comp->oid;
    ProviderAnswer *answer = nullptr;
    int rc = p->update(req.get(), &answer);
    zokfw_log("%s: Library returned %d %p\n", "updateGetStatus", rc, static_cast<void *>(answer));
    return rc;
}

} // extern "C"
