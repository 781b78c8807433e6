/*
 * Accounts (a file of salted yescrypt hashes), Redfish sessions and the
 * slow-down of repeated failed logins.
 */
#ifndef ZOKFWD_ACCOUNTS_H
#define ZOKFWD_ACCOUNTS_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zokfwd {

enum class Role { Administrator, ReadOnly };
const char *role_name(Role r);
bool parse_role(const std::string &text, Role &out);
bool valid_user_name(const std::string &name);

struct Account {
    std::string name;
    Role role = Role::ReadOnly;
    std::string hash;
};

/* The accounts file, read again when it changes on disk. */
class Accounts {
public:
    explicit Accounts(std::string path) : path_(std::move(path)) {}
    /* True and the role when the password is the account's. Takes the time
     * of one hash whether or not the account exists. */
    bool verify(const std::string &user, const std::string &password, Role &role);
    size_t count();
    const std::string &path() const { return path_; }

    /* Adds or replaces an account in the file (made 0600). Empty string or
     * the error. */
    static std::string add_user(const std::string &path, const std::string &name, Role role,
                                const std::string &password);

private:
    void reload_if_changed();
    std::string path_;
    std::vector<Account> accounts_;
    int64_t mtimeNs_ = -1;
    int64_t size_ = -1;
    int64_t checked_ = 0;
    // A cache of verified HTTP Basic credentials, so that a client sending
    // Basic on every request pays for the hash once a minute: keyed by a
    // keyed digest of user and password, never the password itself.
    std::string cacheKey_;
    std::map<std::string, std::pair<Role, int64_t>> basicCache_;
};

struct Session {
    std::string id;
    std::string token;
    std::string user;
    Role role = Role::ReadOnly;
    int64_t created = 0;
    int64_t lastUsed = 0;
};

class Sessions {
public:
    Sessions(unsigned idleTimeout, unsigned maxSessions)
        : idle_(idleTimeout), max_(maxSessions)
    {
    }
    /* Null when the limit is reached. */
    const Session *create(const std::string &user, Role role);
    /* The live session of a token (its idle clock restarts), or null. */
    const Session *by_token(const std::string &token);
    const Session *by_id(const std::string &id);
    bool remove(const std::string &id);
    std::vector<const Session *> list();
    void expire();

private:
    unsigned idle_;
    unsigned max_;
    std::map<std::string, std::unique_ptr<Session>> byToken_;
};

/* Failed logins per user name and per client address: after a few, every
 * further answer to that name or address waits, longer each time. */
class LoginGuard {
public:
    /* Seconds the answer to a login attempt must wait. */
    unsigned delay(const std::string &user, const std::string &peer);
    void failed(const std::string &user, const std::string &peer);
    void succeeded(const std::string &user, const std::string &peer);

private:
    struct Entry {
        unsigned failures = 0;
        int64_t last = 0;
    };
    unsigned penalty(const std::string &key);
    void bump(const std::string &key);
    std::map<std::string, Entry> entries_;
};

} // namespace zokfwd

#endif
