// The update history: a hash-chained, append-only journal of update runs
// (format, chain and rotation rules in include/zokfw/history.h).
#include "update/history.h"

#include "zokfw/history.h"
#include "zokfw/inventory.h"
#include "zokfw/update.h"

#include "core/paths.h"
#include "core/unique.h"
#include "platform/signature.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zokfw {
namespace history {

namespace {

using Json = nlohmann::ordered_json;

// Size in bytes past which the current history file is rotated before an append (1 MiB);
// zokfw_history_set_limits replaces it, with 0 meaning this default.
constexpr size_t kDefaultLimit = 1024 * 1024;
// Rotated files kept by rotate() unless zokfw_history_set_limits sets another count; never below
// 1.
constexpr unsigned kDefaultKeep = 4;
// Rotated files looked at by the readers, whatever this process keeps.
constexpr unsigned kMaxRotated = 999;
// The prev of record 1: as many zero digits as a SHA-256 hex digest has characters, so it has the
// same form as every other prev.
const std::string kGenesis(64, '0');

// Atomic so zokfw_history_set_limits may run while another thread appends; each append reads it
// once at the rotation check.
std::atomic<size_t> gLimit{kDefaultLimit};
std::atomic<unsigned> gKeep{kDefaultKeep};
// Numbers the pending files of one process, so two recorders started by threads of the same pid
// get distinct paths.
std::atomic<unsigned> gPendingSerial{0};

// Lower-case hex, two digits per byte, high nibble first: the byte 0xA5 becomes "a5".
std::string hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Digest of the string's bytes as 64 hex digits; an empty string if OpenSSL fails, which then
// matches no stored hash.
std::string sha256(const std::string &text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1)
        return std::string();
    return hex(md, len);
}

// SHA-256 and size of a file, in one pass.
bool file_digest(const char *path, std::string &digest, uint64_t &size)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO; the S_ISREG check then rejects anything
    // that is not a regular file.
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return false;
    // Hashed in 256 KiB pieces so a large package is never held in memory whole; size counts
    // exactly the bytes fed to the digest.
    std::vector<unsigned char> buf(256 * 1024);
    size = 0;
    for (;;) {
        ssize_t got = ::read(fd.get(), buf.data(), buf.size());
        // A read interrupted by a signal is retried; any other error fails the whole digest rather
        // than giving the hash of a prefix.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(got)) != 1)
            return false;
        size += static_cast<uint64_t>(got);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
        return false;
    digest = hex(md, len);
    return true;
}

// Current time in UTC as "YYYY-MM-DDTHH:MM:SSZ", twenty characters, which fits the 32-byte buffer.
std::string utc_now()
{
    std::time_t t = std::time(nullptr);
    struct tm tm;
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Any mode value other than the three known ones is recorded as "unknown".
const char *mode_name(uint32_t mode)
{
    switch (mode) {
    case BACKGROUND_INLINE:
        return "inline";
    case BACKGROUND_THREAD:
        return "thread";
    case BACKGROUND_FORK:
        return "fork";
    default:
        return "unknown";
    }
}

// Invalid UTF-8 from a provider's names must not stop a record.
std::string dump(const Json &j)
{
    // Compact output (-1) with ensure_ascii set escapes every newline or control character inside
    // strings, so a record always dumps to one line, which split() and the hash chain rely on.
    return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// exists tells whether the file could be opened; O_NOFOLLOW refuses a symbolic link in its place,
// and a read error ends the text early without a report.
std::string read_whole(const std::string &path, bool &exists)
{
    std::string text;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    exists = static_cast<bool>(fd);
    if (!fd)
        return text;
    char buf[64 * 1024];
    for (;;) {
        ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buf, static_cast<size_t>(got));
    }
    return text;
}

// Resumes after partial writes and EINTR until every byte is out; a zero-byte write counts as
// failure so the loop cannot spin.
bool write_all(int fd, const std::string &data)
{
    const char *p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        left -= static_cast<size_t>(w);
    }
    return true;
}

// 0 names the current file, n the n-th rotated one: history_file(2) is the resolved history path
// with ".2" appended.
std::string history_file(unsigned n)
{
    std::string p = paths::resolve(paths::kHistoryFile);
    if (n > 0)
        p += "." + std::to_string(n);
    return p;
}

// Creates each ancestor, then the directory itself, mode 0755: "/var/lib/zk" gives "/var",
// "/var/lib", "/var/lib/zk"; starting at 1 skips the leading slash. Existing parts pass; the first
// other failure stops the loop without a report.
void make_dirs(const std::string &dir)
{
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = dir.find('/', pos + 1);
        const std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return;
    }
}

// Flushes the directory entry table, so files created or renamed there survive a power loss along
// with their contents.
void sync_dir()
{
    UniqueFd d(::open(paths::resolve(paths::kHistoryDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d)
        ::fsync(d.get());
}

// One line of a history file.
struct Line {
    size_t number; // from 1
    std::string text;
    // False only for a final line with no newline after it; the readers never take such a line as
    // a record.
    bool terminated;
    Json record; // null when the line is not a record
};

// A line is a record only if it parses as a JSON object with an unsigned "seq" and a string
// "prev". Splitting stops after an unterminated line, a trailing newline adds no empty line, and
// empty text gives no lines.
std::vector<Line> split(const std::string &text)
{
    std::vector<Line> lines;
    size_t pos = 0;
    size_t number = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        Line l;
        l.number = ++number;
        l.terminated = nl != std::string::npos;
        l.text = text.substr(pos, l.terminated ? nl - pos : std::string::npos);
        // Parsing without exceptions: malformed text comes back discarded, so a damaged line only
        // leaves record null.
        Json j = Json::parse(l.text, nullptr, false);
        if (!j.is_discarded() && j.is_object() && j.contains("seq") && j["seq"].is_number_unsigned() &&
            j.contains("prev") && j["prev"].is_string())
            l.record = std::move(j);
        // Read before l is moved into the vector.
        const bool terminated = l.terminated;
        lines.push_back(std::move(l));
        if (!terminated)
            break;
        pos = nl + 1;
    }
    return lines;
}

// The last record of a file's lines, or null.
const Line *last_record(const std::vector<Line> &lines)
{
    // Searches from the end past torn and non-record lines, so a cut final write never becomes the
    // end of the chain.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!it->record.is_null() && it->terminated)
            return &*it;
    return nullptr;
}

// Holds the writers' lock of the history for its lifetime.
class WriterLock {
public:
    // Blocks on an exclusive flock until any other writer, in this or another process, lets go; if
    // the open or the flock fails, locked() stays false and the caller must not append.
    WriterLock()
    {
        make_dirs(paths::resolve(paths::kHistoryDir));
        fd_ = UniqueFd(::open(paths::resolve(paths::kHistoryLock).c_str(),
                              O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
        if (!fd_)
            return;
        int rc;
        do {
            rc = ::flock(fd_.get(), LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        locked_ = rc == 0;
    }
    ~WriterLock()
    {
        if (locked_)
            ::flock(fd_.get(), LOCK_UN);
    }
    bool locked() const { return locked_; }

private:
    UniqueFd fd_;
    bool locked_ = false;
};

// Shifts the files up by one, oldest dropped: with keep 4, ".4" is removed, ".3" becomes ".4",
// ".2" ".3", ".1" ".2" and the current file ".1". The current file is then absent until the next
// write creates it. Runs only inside append, under the writer lock.
void rotate()
{
    const unsigned keep = gKeep.load() < 1 ? 1 : gKeep.load();
    ::unlink(history_file(keep).c_str());
    for (unsigned n = keep; n > 1; --n)
        ::rename(history_file(n - 1).c_str(), history_file(n).c_str());
    ::rename(history_file(0).c_str(), history_file(1).c_str());
    sync_dir();
}

// The number and hash of the last record in the current file, or failing
// that in the newest rotated one; the genesis without any.
void chain_end(const std::vector<Line> &current, uint64_t &seq, std::string &hash)
{
    const Line *last = last_record(current);
    std::vector<Line> older;
    if (last == nullptr) {
        bool exists = false;
        // Only when the current file holds no whole record, as right after a rotation, does the
        // chain continue from the end of ".1".
        older = split(read_whole(history_file(1), exists));
        last = last_record(older);
    }
    if (last == nullptr) {
        seq = 0;
        hash = kGenesis;
        return;
    }
    seq = last->record["seq"].get<uint64_t>();
    // The hash covers the line exactly as stored, not a reserialization, so changing any byte of
    // that line breaks its link to the next record.
    hash = sha256(last->text);
}

// Appends `body` as the next record: one write and fsync under the lock.
bool append(const Json &body)
{
    // Reading the chain end and writing the new line both happen under this lock, so two writers
    // never give out the same seq.
    WriterLock lock;
    if (!lock.locked()) {
        zokfw_log("%s: Cannot lock the update history (errno = %d)\n", "zokfw_history", errno);
        return false;
    }
    const std::string path = history_file(0);
    bool exists = false;
    std::string text = read_whole(path, exists);
    std::vector<Line> lines = split(text);
    uint64_t seq = 0;
    std::string prev;
    chain_end(lines, seq, prev);

    Json record;
    // ordered_json keeps insertion order, so seq and prev lead every line; body keys named seq or
    // prev are skipped and cannot override the chain.
    record["seq"] = seq + 1;
    record["prev"] = prev;
    for (auto it = body.begin(); it != body.end(); ++it)
        if (it.key() != "seq" && it.key() != "prev")
            record[it.key()] = it.value();
    const std::string line = dump(record);

    // A line cut by a power loss stays as it is, as evidence; the new record
    // starts a line of its own and chains to the last whole record.
    bool torn = !text.empty() && text.back() != '\n';
    if (torn)
        zokfw_log("%s: Torn last line %zu in %s kept; record %llu chains to the record before it\n",
                  "zokfw_history", lines.size(), path.c_str(), static_cast<unsigned long long>(seq + 1));
    // The 2 covers the record's newline and a possible separating newline: with the limit at
    // 1048576, a 1048000-byte file and a 600-byte line give 1048602, so the file rotates. An empty
    // file never rotates, so an oversized record still lands in a file of its own.
    if (!text.empty() && text.size() + line.size() + 2 > gLimit.load()) {
        rotate();
        torn = false;
    }
    // In a torn file the leading newline ends the cut line, leaving it a non-record line that
    // verification reports as a warning.
    std::string data = (torn ? "\n" : "") + line + "\n";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
    // The record counts as written only after fsync; on failure the head is left as it was.
    if (!fd || !write_all(fd.get(), data) || ::fsync(fd.get()) != 0) {
        zokfw_log("%s: Cannot write the update history %s (errno = %d)\n", "zokfw_history", path.c_str(),
                  errno);
        return false;
    }
    // The head lets a reader see records cut from the end.
    const std::string head = paths::resolve(paths::kHistoryHead);
    // Written to a temporary file and renamed over the head, so a reader finds either the old or
    // the new head whole.
    const std::string tmp = head + ".tmp";
    Json h;
    h["seq"] = seq + 1;
    // Digest of the line without its newline, the same text the next record's prev and
    // zokfw_history_verify hash.
    h["sha256"] = sha256(line);
    UniqueFd hf(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
    if (!hf || !write_all(hf.get(), dump(h) + "\n") || ::fsync(hf.get()) != 0 ||
        ::rename(tmp.c_str(), head.c_str()) != 0) {
        // A head that cannot be written does not fail the append: the record is already on disk,
        // and verification reports the lagging head.
        zokfw_log("%s: Cannot write the history head %s (errno = %d)\n", "zokfw_history", head.c_str(), errno);
        ::unlink(tmp.c_str());
    }
    sync_dir();
    return true;
}

// Fills in each tried component's version now in the inventory.
/* FQDD -> version of every component the inventory reports now; empty
 * when it cannot be read. */
std::map<std::string, std::string> inventory_versions()
{
    std::map<std::string, std::string> now;
    uint32_t count = 0;
    ZokFWUpComponent **comps = nullptr;
    if (getAllZokFWUpComponents(&count, &comps) != 0)
        return now;
    // Each entry and the array are released here with std::free; null entries and entries without
    // an FQDD are skipped, a missing version is stored as "", and a repeated FQDD keeps the last
    // version seen.
    for (uint32_t i = 0; i < count; ++i) {
        if (comps[i] == nullptr)
            continue;
        const char *fqdd = ZOKFW_REC_STR(comps[i], fqdd);
        const char *rev = ZOKFW_REC_STR(comps[i], rev);
        if (fqdd != nullptr)
            now[fqdd] = rev != nullptr ? rev : "";
        std::free(comps[i]);
    }
    std::free(comps);
    return now;
}

// Components the inventory no longer lists keep "after" null; an empty list skips the inventory
// read.
void versions_after(Json &components)
{
    if (!components.is_array() || components.empty())
        return;
    const std::map<std::string, std::string> now = inventory_versions();
    for (Json &c : components) {
        auto it = now.find(c.value("fqdd", std::string()));
        if (it != now.end())
            c["after"] = it->second;
    }
}

// A malloc'd, NUL-terminated copy so C callers can release it with free; null when allocation
// fails.
char *to_malloc(const std::string &text)
{
    char *out = static_cast<char *>(std::malloc(text.size() + 1));
    if (out != nullptr)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// The history files, oldest first: (path, name shown).
std::vector<std::pair<std::string, std::string>> history_files()
{
    // Counts rotated files up from ".1" and stops at the first gap or at 999: with ".1" and ".2"
    // present the list is ".2", ".1", current. The current file is always listed and reads as
    // empty when absent.
    std::vector<std::pair<std::string, std::string>> files;
    const std::string name = "history.jsonl";
    unsigned n = 1;
    while (n <= kMaxRotated && ::access(history_file(n).c_str(), F_OK) == 0)
        ++n;
    for (unsigned k = n - 1; k >= 1; --k)
        files.emplace_back(history_file(k), name + "." + std::to_string(k));
    files.emplace_back(history_file(0), name);
    return files;
}

} // namespace

std::string strip_credentials(const char *url)
{
    std::string s(url != nullptr ? url : "");
    const size_t start = s.find("://");
    if (start == std::string::npos)
        return s;
    const size_t host = start + 3;
    const size_t end = s.find_first_of("/?#", host);
    const size_t at = s.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    // The at < host test keeps an '@' found before the host from being taken.
    if (at == std::string::npos || at < host)
        return s;
    return s.substr(0, host) + s.substr(at + 1);
}

// One run's record as built so far, with its pending copy on disk; byFqdd holds each FQDD's index
// in record["components"], so repeated reports for one component update a single entry.
struct Recorder::State {
    Json record;
    std::string pendingPath;
    UniqueFd pending;
    bool begun = false;
    bool done = false;
    std::map<std::string, size_t> byFqdd;
    std::map<std::string, std::string> before; // fqdd -> version, when read ahead

    // Truncates first so no tail of a longer earlier version remains; there is no fsync, and
    // nothing is written when begin could not keep a pending file.
    void save_pending()
    {
        if (!pending)
            return;
        const std::string text = dump(record) + "\n";
        if (::ftruncate(pending.get(), 0) != 0 || ::pwrite(pending.get(), text.data(), text.size(), 0) !=
                                                      static_cast<ssize_t>(text.size()))
            zokfw_log("%s: Cannot write %s (errno = %d)\n", "zokfw_history", pendingPath.c_str(), errno);
    }
};

Recorder::Recorder() : s_(new State) {}

Recorder::~Recorder()
{
    // A run always finishes its record; should one not, the pending file
    // goes to the recovery rather than being lost.
}

namespace {

// Front ends register the source of a local copy in one thread and the
// update may start in another, or in a back end forked later: a
// process-wide table, consumed by the request it names.
std::mutex gSourcesLock;
// Kept in registration order: the front is the oldest and is dropped first when the table reaches
// kMaxSources.
std::deque<std::pair<std::string, std::string>> gSources; // local URL, source URL
constexpr size_t kMaxSources = 64;

} // namespace

// Removing the entry means each registration serves one request; a null or unregistered url gives
// an empty string.
std::string take_source(const char *url)
{
    if (url == nullptr)
        return {};
    std::lock_guard<std::mutex> hold(gSourcesLock);
    for (auto it = gSources.begin(); it != gSources.end(); ++it)
        if (it->first == url) {
            std::string source = std::move(it->second);
            gSources.erase(it);
            return source;
        }
    return {};
}

// Only the first call counts. Fields not known yet are set to null now, so every record has the
// same key order and a recovered record shows which parts were never filled.
void Recorder::begin(const char *entry, uint32_t mode, uint32_t flags, const char *url)
{
    if (s_->begun)
        return;
    s_->begun = true;
    Json &r = s_->record;
    r["time"] = nullptr;
    r["start"] = utc_now();
    r["entry"] = entry;
    r["mode"] = mode_name(mode);
    r["flags"] = flags;
    const std::string source = take_source(url);
    // With a registered source, url is where the package came from and local_url the local copy
    // used.
    if (source.empty()) {
        r["url"] = strip_credentials(url);
    } else {
        r["url"] = strip_credentials(source.c_str());
        r["local_url"] = strip_credentials(url);
    }
    r["package"] = nullptr;
    r["components"] = Json::array();
    r["result"] = nullptr;
    r["status"] = nullptr;
    r["outcome"] = nullptr;
    r["pid"] = static_cast<long>(::getpid());

    make_dirs(paths::resolve(paths::kHistoryDir));
    // e.g. the prefix followed by "1234.0", then "1234.1" for the next recorder of pid 1234.
    s_->pendingPath = paths::resolve(paths::kHistoryPendingPrefix) + std::to_string(::getpid()) + "." +
                      std::to_string(gPendingSerial.fetch_add(1));
    s_->pending = UniqueFd(::open(s_->pendingPath.c_str(),
                                  O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
    // The lock is held for the whole run through this descriptor and tells recover_pending the run
    // is alive; flock locks conflict across separate opens even in one process. Without a pending
    // file the run still records, but only at its final append.
    if (!s_->pending || ::flock(s_->pending.get(), LOCK_EX | LOCK_NB) != 0) {
        zokfw_log("%s: Cannot keep the pending record %s (errno = %d)\n", "zokfw_history",
                  s_->pendingPath.c_str(), errno);
        s_->pending = UniqueFd();
        return;
    }
    s_->save_pending();
}

void Recorder::package(const char *path)
{
    if (!s_->begun || path == nullptr)
        return;
    Json p;
    std::string digest;
    uint64_t size = 0;
    // Digest and size are null when the path is not a readable regular file.
    if (file_digest(path, digest, size)) {
        p["sha256"] = digest;
        p["size"] = size;
    } else {
        p["sha256"] = nullptr;
        p["size"] = nullptr;
    }
    char fp[80] = "";
    // The check's result is stored as returned; signer is set only if the call filled the
    // fingerprint buffer.
    const int sig = VerifySignatureKey(path, fp, sizeof fp);
    p["signer"] = fp[0] != '\0' ? Json(fp) : Json(nullptr);
    p["signature"] = sig;
    s_->record["package"] = p;
    s_->save_pending();
}

// tried with ok false creates a new entry as failed or leaves an existing one, then the status
// becomes in-progress until a later tried settles it; recovery turns a still in-progress entry
// into interrupted.
void Recorder::attempt(const ZokFWUpComponent *comp, const char *packageVersion)
{
    if (!s_->begun || comp == nullptr)
        return;
    const char *fqdd = ZOKFW_REC_STR(comp, fqdd);
    // Components without an FQDD all share the entry keyed by "", here and in tried.
    auto it = s_->byFqdd.find(fqdd != nullptr ? fqdd : "");
    // A component that already took the package stays complete.
    if (it != s_->byFqdd.end() && s_->record["components"][it->second]["status"] == "complete")
        return;
    tried(comp, packageVersion, false);
    // Looked up again because tried may just have inserted the entry, leaving the earlier iterator
    // at end.
    it = s_->byFqdd.find(fqdd != nullptr ? fqdd : "");
    s_->record["components"][it->second]["status"] = "in-progress";
    s_->save_pending();
}

void Recorder::versions_before()
{
    // Read once per run; an empty result, as from a failed read, lets a later call try again.
    if (!s_->begun || !s_->before.empty())
        return;
    s_->before = inventory_versions();
}

void Recorder::tried(const ZokFWUpComponent *comp, const char *packageVersion, bool ok)
{
    if (!s_->begun || comp == nullptr)
        return;
    const char *fqdd = ZOKFW_REC_STR(comp, fqdd);
    const char *rev = ZOKFW_REC_STR(comp, rev);
    const std::string key = fqdd != nullptr ? fqdd : "";
    Json &list = s_->record["components"];
    auto it = s_->byFqdd.find(key);
    if (it == s_->byFqdd.end()) {
        Json c;
        c["fqdd"] = key;
        // A first report takes before from the inventory read ahead when it has this FQDD,
        // otherwise from the component's own version.
        const auto known = s_->before.find(key);
        if (known != s_->before.end())
            c["before"] = known->second;
        else
            c["before"] = rev != nullptr ? Json(rev) : Json(nullptr);
        c["package"] = packageVersion != nullptr ? Json(packageVersion) : Json(nullptr);
        c["after"] = nullptr;
        c["status"] = ok ? "complete" : "failed";
        s_->byFqdd[key] = list.size();
        list.push_back(c);
    } else {
        // Later reports: ok always gives complete and updates the package version; a failure
        // changes only an in-progress entry, so complete never goes back to failed.
        Json &c = list[it->second];
        // A later payload that went through settles an earlier failure.
        if (ok || c["status"] == "in-progress")
            c["status"] = ok ? "complete" : "failed";
        if (ok && packageVersion != nullptr)
            c["package"] = packageVersion;
    }
    s_->save_pending();
}

void Recorder::finish(int result, uint32_t requestStatus)
{
    // Finishes once; the outcome is complete only for result 0.
    if (!s_->begun || s_->done)
        return;
    s_->done = true;
    Json &r = s_->record;
    versions_after(r["components"]);
    r["time"] = utc_now();
    r["result"] = result;
    r["status"] = requestStatus;
    r["outcome"] = result == 0 ? "complete" : "failed";
    append(r);
    if (s_->pending) {
        // Gone before the lock drops: a recoverer that got in between finds
        // no link left and passes it over.
        ::unlink(s_->pendingPath.c_str());
        s_->pending = UniqueFd();
    }
}

// Turns each pending file of a run that died into a history record with outcome "killed". Names
// are gathered and the directory closed before any file is handled.
void recover_pending(uint32_t requestStatus)
{
    const std::string dir = paths::resolve(paths::kHistoryDir);
    // The pending prefix as a bare file name: the history directory and its slash are cut from the
    // front of kHistoryPendingPrefix.
    const std::string prefix = std::string(paths::kHistoryPendingPrefix).substr(std::strlen(paths::kHistoryDir) + 1);
    std::vector<std::string> names;
    {
        UniqueDir d(::opendir(dir.c_str()));
        if (!d)
            return;
        while (struct dirent *e = ::readdir(d.get()))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                names.emplace_back(e->d_name);
    }
    for (const std::string &n : names) {
        const std::string path = dir + "/" + n;
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue; // a run still going, or another recoverer
        struct stat st;
        // A run that finished after this open has unlinked the file, and its record is already in
        // the history.
        if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0)
            continue; // finished meanwhile
        bool exists = false;
        Json r = Json::parse(read_whole(path, exists), nullptr, false);
        // An unreadable pending file still yields a record, so the killed run leaves a trace.
        if (r.is_discarded() || !r.is_object()) {
            r = Json::object();
            r["entry"] = nullptr;
            r["note"] = "the unfinished record could not be read";
        }
        if (r.contains("components") && r["components"].is_array()) {
            for (Json &c : r["components"])
                if (c.is_object() && c.value("status", std::string()) == "in-progress")
                    c["status"] = "interrupted";
            versions_after(r["components"]);
        }
        r["time"] = utc_now();
        r["result"] = nullptr;
        r["status"] = requestStatus;
        r["outcome"] = "killed";
        zokfw_log("%s: Recording the update of a killed back end (%s)\n", "zokfw_history", n.c_str());
        // The pending file goes only once its record is appended; otherwise it waits for the next
        // recovery.
        if (append(r))
            ::unlink(path.c_str());
    }
}

} // namespace history
} // namespace zokfw

using zokfw::history::Json;

extern "C" {

// Torn and non-record lines are left out; an empty history gives "[]", any exception null. The
// caller frees the result with free.
char *zokfw_history_read(void)
{
    try {
        Json all = Json::array();
        for (const auto &f : zokfw::history::history_files()) {
            bool exists = false;
            for (const auto &l : zokfw::history::split(zokfw::history::read_whole(f.first, exists)))
                if (!l.record.is_null() && l.terminated)
                    all.push_back(l.record);
        }
        return zokfw::history::to_malloc(zokfw::history::dump(all));
    } catch (...) {
        return nullptr;
    }
}

// Returns 0 when no problem was found, 1 when some were, -1 on an exception; report, when given,
// receives a malloc'd JSON summary or stays null.
int zokfw_history_verify(char **report)
{
    namespace h = zokfw::history;
    if (report != nullptr)
        *report = nullptr;
    try {
        Json problems = Json::array();
        Json warnings = Json::array();
        auto note = [](Json &list, const std::string &file, size_t line, const Json &seq,
                       const std::string &what) {
            Json p;
            p["file"] = file;
            p["line"] = line;
            p["seq"] = seq;
            p["what"] = what;
            list.push_back(p);
        };
        uint64_t records = 0;
        bool have = false;
        uint64_t lastSeq = 0;
        uint64_t firstSeq = 0;
        std::string lastHash;
        std::string lastFile;
        size_t lastLine = 0;
        size_t endLine = 0;
        const auto files = h::history_files();
        for (size_t fi = 0; fi < files.size(); ++fi) {
            const auto &f = files[fi];
            bool exists = false;
            const std::string text = h::read_whole(f.first, exists);
            std::vector<h::Line> lines = h::split(text);
            const bool newest = fi + 1 == files.size();
            if (newest)
                endLine = lines.size();
            for (const h::Line &l : lines) {
                if (l.record.is_null() || !l.terminated) {
                    // A cut final line gets its own message; any other unusable line, even a whole
                    // but unparsable last one, is skipped.
                    const bool atEnd = &l == &lines.back();
                    note(warnings, f.second, l.number, nullptr,
                         atEnd && !l.terminated ? "torn last line (a write cut short), not a record"
                                                : "not a record (a torn write), skipped");
                    continue;
                }
                const uint64_t seq = l.record["seq"].get<uint64_t>();
                const std::string prev = l.record["prev"].get<std::string>();
                // The first record may have any seq, since rotation drops old files; only a record
                // 1 whose prev is not the genesis is a problem.
                if (!have) {
                    firstSeq = seq;
                    if (seq == 1 && prev != h::kGenesis)
                        note(problems, f.second, l.number, seq, "the first record does not start the chain");
                    else if (seq != 1)
                        note(warnings, f.second, l.number, seq,
                             "records before " + std::to_string(seq) + " were rotated out");
                } else if (seq != lastSeq + 1) {
                    // After records 5 and 6, a record 8 is reported here as following 6; its hash
                    // is not compared, and the walk goes on from 8.
                    note(problems, f.second, l.number, seq,
                         "record " + std::to_string(seq) + " follows record " + std::to_string(lastSeq) +
                             ": records removed, inserted or reordered here");
                } else if (prev != lastHash) {
                    // Numbers in order, hash not: the record before was changed.
                    note(problems, lastFile, lastLine, lastSeq,
                         "record " + std::to_string(lastSeq) + " was changed after it was written");
                }
                have = true;
                ++records;
                lastSeq = seq;
                // The same hash append puts into the next prev: over the stored line text.
                lastHash = h::sha256(l.text);
                lastFile = f.second;
                lastLine = l.number;
            }
        }
        // Records cut from the end leave the head ahead of the file.
        bool headExists = false;
        Json head = Json::parse(h::read_whole(zokfw::paths::resolve(zokfw::paths::kHistoryHead), headExists),
                                nullptr, false);
        const std::string current = "history.jsonl";
        if (!headExists) {
            if (have)
                note(warnings, current, endLine, nullptr, "no head file: records cut from the end cannot be seen");
        } else if (head.is_discarded() || !head.is_object() || !head.contains("seq") ||
                   !head["seq"].is_number_unsigned() || !head.contains("sha256")) {
            note(warnings, current, endLine, nullptr, "the head file is unreadable");
        } else {
            const uint64_t hs = head["seq"].get<uint64_t>();
            if (!have || hs > lastSeq) {
                note(problems, have ? lastFile : current, have ? lastLine + 1 : 1, hs,
                     "the history ends at record " + std::to_string(have ? lastSeq : 0) + " but record " +
                         std::to_string(hs) + " was written: records cut from the end");
            } else if (hs == lastSeq && head["sha256"] != lastHash) {
                note(problems, lastFile, lastLine, lastSeq,
                     "record " + std::to_string(lastSeq) + " was changed after it was written");
            } else if (hs + 1 == lastSeq) {
                // The record was fsynced but the head rename never happened, as append writes the
                // head second.
                note(warnings, lastFile, lastLine, lastSeq, "the head lags one record (a write cut short)");
            } else if (hs < lastSeq) {
                // Head two or more behind, e.g. head 10 with last record 12: records were added
                // without append's head update.
                note(problems, lastFile, lastLine, lastSeq,
                     "records after " + std::to_string(hs) + " were not written by the library");
            }
        }
        Json out;
        out["ok"] = problems.empty();
        out["records"] = records;
        out["first"] = have ? Json(firstSeq) : Json(nullptr);
        out["last"] = have ? Json(lastSeq) : Json(nullptr);
        out["problems"] = problems;
        out["warnings"] = warnings;
        if (report != nullptr)
            *report = h::to_malloc(h::dump(out));
        return problems.empty() ? 0 : 1;
    } catch (...) {
        return -1;
    }
}

// Affects later appends in this process only.
int zokfw_history_set_limits(size_t maxBytes, unsigned keep)
{
    zokfw::history::gLimit.store(maxBytes == 0 ? zokfw::history::kDefaultLimit : maxBytes);
    zokfw::history::gKeep.store(keep < 1 ? 1 : keep);
    return 0;
}

} // extern "C"

// An existing entry for localUrl is replaced, a null sourceUrl only removes it, and a full table
// drops its oldest entry first.
extern "C" int zokfw_history_source(const char *localUrl, const char *sourceUrl)
{
    if (localUrl == nullptr)
        return -1;
    try {
        std::lock_guard<std::mutex> hold(zokfw::history::gSourcesLock);
        auto &table = zokfw::history::gSources;
        for (auto it = table.begin(); it != table.end(); ++it)
            if (it->first == localUrl) {
                table.erase(it);
                break;
            }
        if (sourceUrl == nullptr)
            return 0;
        if (table.size() >= zokfw::history::kMaxSources)
            table.pop_front();
        table.emplace_back(localUrl, sourceUrl);
        return 0;
    } catch (...) {
        return -1;
    }
}
