/*
 * Provider registry: reads /etc/zokfwup.ini, loads every provider library it
 * names and keeps them, in file order, in the list `libs` for the life of
 * the process.
 */
#include "zokfw/provider.h"
#include "zokfw/update.h"

#include "core/paths.h"
#include "core/unique.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
ZOKFW_EXPORT UpdateProvider *libs = nullptr;
ZOKFW_EXPORT int gIsInited = 0;
}

namespace {

constexpr char kMarker[] = "[update_providers]";

int send_simple(ProviderUpdateFn fn, uint32_t op)
{
    ProviderRequest req;
    std::memset(&req, 0, sizeof req);
    req.size = PROVIDER_REQUEST_BASE_SIZE;
    req.op = op;
    ProviderAnswer *answer = nullptr;
    return fn(&req, &answer);
}

/* Loads one provider; null when it was skipped (and logged). */
zokfw::UniqueLib load_provider(const char *path, ProviderUpdateFn *fn)
{
    zokfw::UniqueLib handle(::dlopen(path, RTLD_LAZY));
    if (!handle) {
        zokfw_log("Cannot open lib %s (%s)\n", path, ::dlerror());
        return nullptr;
    }
    ::dlerror();
    void *sym = ::dlsym(handle.get(), "update");
    if (sym == nullptr) {
        const char *err = ::dlerror();
        zokfw_log("Cannot find function update in %s (%s)\n", path, err ? err : "");
        return nullptr;
    }
    *fn = reinterpret_cast<ProviderUpdateFn>(sym);
    int rc = send_simple(*fn, PROVIDER_OP_INIT);
    if (rc != 0) {
        zokfw_log("init response = %d\n", rc);
        return nullptr;
    }
    return handle;
}

} // namespace

extern "C" char *skip_whitespace(char *text)
{
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n')
        ++text;
    return text;
}

extern "C" int init(void)
{
    const std::string config = zokfw::paths::resolve(zokfw::paths::kProviderConfig);
    zokfw::UniqueMalloc<char> text;
    {
        zokfw::UniqueFile f(std::fopen(config.c_str(), "re"));
        if (!f)
            return -1;
        if (std::fseek(f.get(), 0, SEEK_END) != 0)
            return -1;
        long length = std::ftell(f.get());
        if (length < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0)
            return -1;
        text.reset(static_cast<char *>(std::calloc(static_cast<size_t>(length) + 1, 1)));
        if (!text)
            return -1;
        size_t got = std::fread(text.get(), 1, static_cast<size_t>(length), f.get());
        // An empty file is a short read too: there is nothing to configure.
        if (got == 0 || got < static_cast<size_t>(length))
            zokfw_log("Error reading ini file!\n");
        text.get()[got] = '\0';
    }

    char *cursor = std::strstr(text.get(), kMarker);
    if (cursor == nullptr)
        return -1;
    cursor += sizeof kMarker - 1;

    UpdateProvider *head = nullptr;
    UpdateProvider *tail = nullptr;
    for (;;) {
        cursor = skip_whitespace(cursor);
        char *eq = std::strchr(cursor, '=');
        if (eq == nullptr)
            break;
        char *path = eq + 1;
        // The path ends at the first line end of its own line, CR or LF, so
        // that a stray carriage return further down cannot swallow the items
        // in between; a last item without any line end is still loaded.
        char *end = path + std::strcspn(path, "\r\n");
        const bool last = (*end == '\0');
        *end = '\0';
        cursor = last ? end : end + 1;

        ProviderUpdateFn fn = nullptr;
        zokfw::UniqueLib handle = load_provider(path, &fn);
        if (handle) {
            auto *node = static_cast<UpdateProvider *>(std::calloc(1, sizeof(UpdateProvider)));
            if (node == nullptr)
                return -1; // providers accepted so far stay in the list
            node->handle = handle.release();
            node->update = fn;
            node->next = nullptr;
            if (head == nullptr) {
                head = node;
                libs = head;
            } else {
                tail->next = node;
            }
            tail = node;
        }
        if (last)
            break;
    }
    return 0;
}

extern "C" int conditionalInit(void)
{
    if (gIsInited == 1)
        return 0;
    int rc = init();
    if (rc == 0) {
        gIsInited = 1;
        handleBackendKilled();
    }
    return rc;
}

extern "C" int prepare_for_fork(void)
{
    if (libs == nullptr) {
        zokfw_log("No libraries loaded. Did we init?\n");
        return -1;
    }
    int rc = -1;
    for (UpdateProvider *p = libs; p != nullptr; p = p->next) {
        rc = send_simple(p->update, PROVIDER_OP_PREPARE_FORK);
        if (rc != 0)
            zokfw_log("Library returned %d\n", rc);
    }
    return rc;
}
