/*
 * Keeps the accounts file in memory and checks passwords against its yescrypt hashes, tracks
 * Redfish sessions by token with an idle timeout, and counts failed logins per user name and per
 * client address to work out a growing delay. Accounts::verify and count first call
 * reload_if_changed, which stats the file at most once a second and reparses it only when its
 * modification time or size has moved. The cache of verified Basic credentials is cleared whenever
 * the account set may have changed. add_user is static and rewrites the file atomically, so a
 * running Accounts picks the change up through that same reload.
 */
#include "accounts.h"
#include "common.h"

#include <crypt.h>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zokfwd {

namespace {

// How long a verified Basic credential stays cached, in seconds.
constexpr int64_t kBasicCacheSeconds = 60;
// When the cache reaches this many entries it is emptied at once rather than pruned.
constexpr size_t kBasicCacheMax = 256;
// Failures before any delay applies: the third failure is the first to cost time.
constexpr unsigned kFreeFailures = 3;
constexpr unsigned kMaxDelay = 16;
// A name or address whose last failure is older than these 15 minutes starts again from zero.
constexpr int64_t kFailureMemory = 15 * 60;
// Upper bound on tracked names and addresses; past it the oldest entry is dropped.
constexpr size_t kGuardMax = 4096;
/* yescrypt cost: 8 MiB and about 10 ms per hash, so that a verification
 * fits the daemon's memory on the controller (the library default takes
 * 16 MiB). */
constexpr unsigned long kHashCost = 4;

/* A valid hash of a password nobody knows, so that an unknown user costs
 * the same time as a known one. */
const std::string &dummy_hash()
{
    // Built once, on first use, and reused; if salt generation or hashing fails it stays empty and
    // is retried on the next call.
    static std::string h;
    if (h.empty()) {
        char setting[CRYPT_GENSALT_OUTPUT_SIZE];
        // The prefix "$y$" selects yescrypt; a null entropy pointer lets libxcrypt draw its own
        // random salt.
        if (crypt_gensalt_rn("$y$", kHashCost, nullptr, 0, setting, sizeof setting) != nullptr) {
            auto data = std::make_unique<crypt_data>();
            std::memset(data.get(), 0, sizeof(crypt_data));
            // The password is random and never kept, so no input can match this hash.
            const std::string pw = random_hex(16);
            const char *r = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
            // libxcrypt signals failure with a string starting with '*', which must never become a
            // usable hash.
            if (r != nullptr && r[0] != '*')
                h = r;
        }
    }
    return h;
}

bool hash_matches(const std::string &password, const std::string &hash)
{
    // An empty hash never matches, so an account line with nothing after the second colon cannot
    // log in.
    if (hash.empty())
        return false;
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char *r = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
    // The recomputed string must equal the stored one in length and bytes; CRYPTO_memcmp compares
    // without stopping at the first difference.
    bool ok = r != nullptr && r[0] != '*' && std::strlen(r) == hash.size() &&
              CRYPTO_memcmp(r, hash.data(), hash.size()) == 0;
    // The crypt_data scratch area can hold password-derived material, so it is wiped before being
    // freed.
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return ok;
}

// SHA-256 over key, user and password, used as the Basic cache key so that the cache never holds a
// password.
std::string digest(const std::string &key, const std::string &user, const std::string &password)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, key.data(), key.size());
    // The extra byte is the string's terminating NUL, which separates user from password: "ab"+"c"
    // and "a"+"bc" give different digests.
    EVP_DigestUpdate(ctx, user.data(), user.size() + 1);
    EVP_DigestUpdate(ctx, password.data(), password.size());
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char *>(md), len);
}

std::vector<Account> parse_accounts(const std::string &text)
{
    std::vector<Account> out;
    std::istringstream in(text);
    std::string line;
    // Each line is NAME:ROLE:HASH; the hash is everything after the second colon and may itself
    // contain colons, as "$y$..." does not but other formats might.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t a = line.find(':');
        size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        // Lines without two colons, with an invalid name or with an unknown role are skipped
        // silently rather than failing the whole file.
        if (b == std::string::npos)
            continue;
        Account acc;
        acc.name = line.substr(0, a);
        if (!valid_user_name(acc.name) || !parse_role(line.substr(a + 1, b - a - 1), acc.role))
            continue;
        acc.hash = line.substr(b + 1);
        out.push_back(acc);
    }
    return out;
}

} // namespace

const char *role_name(Role r)
{
    return r == Role::Administrator ? "Administrator" : "ReadOnly";
}

bool parse_role(const std::string &text, Role &out)
{
    if (text == "Administrator") {
        out = Role::Administrator;
        return true;
    }
    if (text == "ReadOnly") {
        out = Role::ReadOnly;
        return true;
    }
    return false;
}

bool valid_user_name(const std::string &name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '@'))
            return false;
    return true;
}

void Accounts::reload_if_changed()
{
    const int64_t now = now_seconds();
    // A check happens at most once per second; mtimeNs_ starts at -1 so the very first call always
    // reads the file.
    if (now == checked_ && mtimeNs_ != -1)
        return;
    checked_ = now;
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) {
        // A missing file means no accounts; the cache is cleared only if there was something to
        // lose, and mtimeNs_ 0 marks the file as absent.
        if (!accounts_.empty() || mtimeNs_ != 0)
            basicCache_.clear();
        accounts_.clear();
        mtimeNs_ = 0;
        size_ = -1;
        return;
    }
    const int64_t m = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Both nanosecond mtime and size must match to skip the reparse, which catches a rewrite
    // within the same timestamp tick that changed the length.
    if (m == mtimeNs_ && st.st_size == size_)
        return;
    std::string text;
    // Files over 1 MiB or unreadable keep the previous accounts; mtimeNs_ is not updated, so the
    // read is retried on the next second.
    if (!read_file(path_, text, 1 << 20)) {
        log_line("cannot read the accounts file %s", path_.c_str());
        return;
    }
    // Any group or other permission bit triggers only a warning; the file is still used.
    if (st.st_mode & 077)
        log_line("the accounts file %s is readable by others; make it 0600", path_.c_str());
    accounts_ = parse_accounts(text);
    mtimeNs_ = m;
    size_ = st.st_size;
    // Cleared after every reparse, so a removed account or a changed password cannot stay valid
    // through the cache.
    basicCache_.clear();
}

size_t Accounts::count()
{
    reload_if_changed();
    return accounts_.size();
}

bool Accounts::verify(const std::string &user, const std::string &password, Role &role)
{
    reload_if_changed();
    // The digest key is made on first use and lives only in memory, so cache keys differ on each
    // daemon run.
    if (cacheKey_.empty())
        cacheKey_ = random_hex(32);
    const int64_t now = now_seconds();
    const std::string key = digest(cacheKey_, user, password);
    auto hit = basicCache_.find(key);
    if (hit != basicCache_.end()) {
        // An expired hit is erased and the full hash check runs again.
        if (hit->second.second > now) {
            role = hit->second.first;
            return true;
        }
        basicCache_.erase(hit);
    }
    const Account *acc = nullptr;
    // No break: if a name appears twice the last line wins.
    for (const Account &a : accounts_)
        if (a.name == user)
            acc = &a;
    // The hash is computed even for an unknown user, against the dummy hash, and only then is the
    // missing account rejected.
    const bool ok = hash_matches(password, acc ? acc->hash : dummy_hash()) && acc != nullptr;
    if (!ok)
        return false;
    role = acc->role;
    if (basicCache_.size() >= kBasicCacheMax)
        basicCache_.clear();
    // Only successful checks are cached; a wrong password always pays the full hash cost.
    basicCache_[key] = {role, now + kBasicCacheSeconds};
    return true;
}

std::string Accounts::add_user(const std::string &path, const std::string &name, Role role,
                               const std::string &password)
{
    if (!valid_user_name(name))
        return "user names are 1 to 64 characters of letters, digits, '.', '_', '-' and '@'";
    if (password.empty())
        return "the password is empty";
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$y$", kHashCost, nullptr, 0, setting, sizeof setting) == nullptr)
        return "cannot make a salt for the password hash";
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char *h = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
    if (h == nullptr || h[0] == '*')
        return "cannot hash the password";
    const std::string hash = h;
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));

    const std::string dir = path.substr(0, path.rfind('/'));
    if (!dir.empty() && !make_dirs(dir, 0700))
        return "cannot create the directory " + dir;
    std::string text;
    // A missing or unreadable file is treated as empty, so the first user creates the file with a
    // header comment.
    read_file(path, text, 1 << 20);
    std::istringstream in(text);
    std::string line, out;
    bool replaced = false;
    while (std::getline(in, line)) {
        // Matches lines that start with "name:" exactly, so "bob" does not touch "bobby:". The
        // first such line is replaced in place and later ones with the same name are dropped.
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            if (!replaced)
                out += name + ":" + role_name(role) + ":" + hash + "\n";
            replaced = true;
            continue;
        }
        out += line + "\n";
    }
    if (!replaced) {
        if (out.empty())
            out = "# zokfwd accounts: NAME:ROLE:HASH (zokfwd --add-user NAME --role ROLE)\n";
        out += name + ":" + role_name(role) + ":" + hash + "\n";
    }
    if (!write_file_atomic(path, out, 0600))
        return "cannot write the accounts file " + path;
    ::chmod(path.c_str(), 0600);
    return std::string();
}

const Session *Sessions::create(const std::string &user, Role role)
{
    expire();
    // Expired sessions are pruned first, so only live sessions count against the limit.
    if (byToken_.size() >= max_)
        return nullptr;
    auto s = std::make_unique<Session>();
    // The id is a public handle for listing and deletion; the token is the secret the client
    // presents, and the map is keyed by token.
    s->id = random_hex(12);
    s->token = random_hex(32);
    s->user = user;
    s->role = role;
    s->created = s->lastUsed = now_seconds();
    const Session *p = s.get();
    byToken_[s->token] = std::move(s);
    return p;
}

const Session *Sessions::by_token(const std::string &token)
{
    auto it = byToken_.find(token);
    if (it == byToken_.end())
        return nullptr;
    const int64_t now = now_seconds();
    // Only this session's idle time is checked here; others are left for expire.
    if (now - it->second->lastUsed > static_cast<int64_t>(idle_)) {
        byToken_.erase(it);
        return nullptr;
    }
    it->second->lastUsed = now;
    return it->second.get();
}

const Session *Sessions::by_id(const std::string &id)
{
    expire();
    for (auto &e : byToken_)
        if (e.second->id == id)
            return e.second.get();
    return nullptr;
}

// Removes by id without checking idle time, so an expired session not yet pruned is still found
// and removed.
bool Sessions::remove(const std::string &id)
{
    for (auto it = byToken_.begin(); it != byToken_.end(); ++it)
        if (it->second->id == id) {
            byToken_.erase(it);
            return true;
        }
    return false;
}

std::vector<const Session *> Sessions::list()
{
    expire();
    std::vector<const Session *> out;
    for (auto &e : byToken_)
        out.push_back(e.second.get());
    // Sorted oldest first, since the map order follows the random token.
    std::sort(out.begin(), out.end(),
              [](const Session *a, const Session *b) { return a->created < b->created; });
    return out;
}

void Sessions::expire()
{
    const int64_t now = now_seconds();
    for (auto it = byToken_.begin(); it != byToken_.end();) {
        if (now - it->second->lastUsed > static_cast<int64_t>(idle_))
            it = byToken_.erase(it);
        else
            ++it;
    }
}

unsigned LoginGuard::penalty(const std::string &key)
{
    auto it = entries_.find(key);
    // No entry or a stale one costs nothing; a stale entry is erased on the way.
    if (it == entries_.end())
        return 0;
    if (now_seconds() - it->second.last > kFailureMemory) {
        entries_.erase(it);
        return 0;
    }
    const unsigned f = it->second.failures;
    if (f < kFreeFailures)
        return 0;
    // The delay doubles per failure past the free ones: 3 failures give 1 s, 4 give 2, 5 give 4, 6
    // give 8, and 7 or more stay at 16. The shift is capped at 8 so the shift itself cannot
    // overflow.
    const unsigned shift = std::min(f - kFreeFailures, 8u);
    return std::min(1u << shift, kMaxDelay);
}

unsigned LoginGuard::delay(const std::string &user, const std::string &peer)
{
    // The user name and the address are tracked under separate prefixes in one map, and the longer
    // of the two delays applies.
    return std::max(penalty("u:" + user), penalty("p:" + peer));
}

void LoginGuard::bump(const std::string &key)
{
    if (entries_.size() >= kGuardMax && !entries_.count(key)) {
        // Forget the oldest entry rather than grow without bound.
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.last < oldest->second.last)
                oldest = it;
        entries_.erase(oldest);
    }
    // A new key starts at zero failures and counts this one.
    Entry &e = entries_[key];
    ++e.failures;
    e.last = now_seconds();
}

void LoginGuard::failed(const std::string &user, const std::string &peer)
{
    bump("u:" + user);
    bump("p:" + peer);
}

// A success clears both counters, so the next failure of that name or address starts free again.
void LoginGuard::succeeded(const std::string &user, const std::string &peer)
{
    entries_.erase("u:" + user);
    entries_.erase("p:" + peer);
}

} // namespace zokfwd
