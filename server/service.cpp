/*
 * Serves a Redfish-style HTTP interface to the firmware-update library: begin() sorts a request
 * head into an immediate answer, a body read, or a streamed upload, and handle() and
 * handle_upload() then route it under mu_. An update runs submit, start_request, optionally
 * launch_download and follow_download, then launch, started, observe on poll ticks, and finalize.
 * Each step saves the Task as JSON in the task directory, so recover() can resume after a restart.
 * Library work goes through call(), whose callbacks run with mu_ held, and poll() re-arms
 * pollTimer_ until stop() sets stopping_.
 */
#include "service.h"
#include "common.h"
#include "libcalls.h"
#include "text.h"
#include "messages.h"
#include "paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

using nlohmann::json;
namespace http = boost::beast::http;

namespace zokfwd {

namespace {

// dispatch compares the request path, with its query and trailing slashes removed, against these
// exact strings; a subresource is recognised by one of them followed by '/'.
constexpr const char *kRoot = "/redfish/v1";
constexpr const char *kUpdateService = "/redfish/v1/UpdateService";
constexpr const char *kInventory = "/redfish/v1/UpdateService/FirmwareInventory";
constexpr const char *kSimpleUpdate =
    "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate";
constexpr const char *kCheckPackage =
    "/redfish/v1/UpdateService/Actions/Oem/ZokfwUpdateService.CheckPackage";
constexpr const char *kUpload = "/redfish/v1/UpdateService/upload";
constexpr const char *kTaskService = "/redfish/v1/TaskService";
constexpr const char *kTasks = "/redfish/v1/TaskService/Tasks";
constexpr const char *kMonitors = "/redfish/v1/TaskService/TaskMonitors";
constexpr const char *kSessionService = "/redfish/v1/SessionService";
constexpr const char *kSessions = "/redfish/v1/SessionService/Sessions";
constexpr const char *kManagers = "/redfish/v1/Managers";
constexpr const char *kManager = "/redfish/v1/Managers/ChassisManager";
constexpr const char *kLogServices = "/redfish/v1/Managers/ChassisManager/LogServices";
constexpr const char *kHistoryLog = "/redfish/v1/Managers/ChassisManager/LogServices/UpdateHistory";
constexpr const char *kHistoryEntries =
    "/redfish/v1/Managers/ChassisManager/LogServices/UpdateHistory/Entries";
// Seconds sent in Retry-After on every 503 built by error(), and the argument of each
// ServiceTemporarilyUnavailable message.
constexpr unsigned kRetryAfter = 30;
// Cap in bytes on the UpdateParameters part of an upload: the data callback refuses once params_
// would pass it, so 65536 bytes are accepted and 65537 fail the upload.
constexpr size_t kMaxParams = 64 * 1024;
// Number of finished tasks the pruning in submit leaves counted with the new one; older tasks lose
// both their map entry and their JSON file.
constexpr size_t kKeptTasks = 100;

// Sent by ui_file with every page file: resources only from the service's own origin (images also
// from data: URLs), no framing of the page, and no base URI or form target elsewhere.
const char *kCsp = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' "
                   "data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                   "form-action 'self'";

// Compact JSON (indent -1) in which invalid UTF-8 inside strings is replaced instead of throwing,
// so a name or message with stray bytes cannot abort building a response.
std::string dump(const json &j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A weak entity tag derived from the body alone, so identical bodies always get identical tags and
// a changed body almost surely a new one.
std::string etag_of(const std::string &body)
{
    // Room for any digest OpenSSL can produce; only the first 8 of SHA-256's 32 bytes are used.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(body.data(), body.size(), md, &len, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string h;
    // Eight bytes as 16 lowercase hex digits, high nibble first: a byte 0xA7 gives "a7".
    for (unsigned i = 0; i < 8; ++i) {
        h += digits[md[i] >> 4];
        h += digits[md[i] & 15];
    }
    // The W/ prefix marks the tag weak, in standard HTTP entity-tag syntax.
    return "W/\"" + h + "\"";
}

/* The resource with its @odata.etag, and the same tag for the header. */
std::pair<std::string, std::string> with_etag(json j)
{
    // The tag is taken from the resource before @odata.etag is inserted, so the served body
    // carries a tag of itself without that property; the ETag header and the property always
    // agree.
    const std::string tag = etag_of(dump(j));
    j["@odata.etag"] = tag;
    return {dump(j), tag};
}

// The reference form {"@odata.id": id} used for every link and collection member built here.
json odata_id(const std::string &id)
{
    return json{{"@odata.id", id}};
}

/* Status words as the step of a task or the current step of the service:
 * "waiting", "downloading", "preparing", "in progress", "complete", and for
 * a failure "failed". */
std::string step_word(uint32_t s)
{
    // Every failure status collapses to the single word "failed"; the library's detail is given
    // separately through reason_words.
    if (zokfwctl::status_is_failure(s))
        return "failed";
    // The idle status reads "waiting" instead of the library's name for it.
    if (s == UPD_STATUS_NONE)
        return "waiting";
    // Other statuses are the library's name with hyphens turned into spaces, so "in-progress"
    // becomes "in progress".
    std::string n = zokfwctl::status_name(s);
    std::replace(n.begin(), n.end(), '-', ' ');
    return n;
}

std::string status_words(uint32_t s)
{
    // Unlike step_word there is no special case: a failure keeps its own name and the idle status
    // its library name, as shown in the service-wide Oem status.
    std::string n = zokfwctl::status_name(s);
    std::replace(n.begin(), n.end(), '-', ' ');
    return n;
}

std::string reason_words(uint32_t s)
{
    // The library's label with a leading "failed: " removed: "failed: X" yields "X", and any other
    // label is returned as it is.
    std::string l = zokfwctl::status_label(s);
    if (l.compare(0, 8, "failed: ") == 0)
        l = l.substr(8);
    return l;
}

std::string field_text(const char *f, size_t n)
{
    // A fixed-size char field may lack a terminator: the text stops at the first NUL or after n
    // bytes, whichever comes first, and never reads past the field.
    return std::string(f, strnlen(f, n));
}

std::string lower(std::string s)
{
    // ASCII lowering through unsigned char, which keeps std::tolower defined for bytes above 127.
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string header(const Head &h, const char *name)
{
    // Beast looks the name up case-insensitively; an absent header and an empty one both give an
    // empty string, so callers treat them alike.
    auto it = h.find(name);
    return it == h.end() ? std::string() : std::string(it->value());
}

bool base64_decode(const std::string &in, std::string &out)
{
    // Only non-empty, padded input of at most 4096 characters is decoded; credentials that are
    // unpadded or longer are refused here.
    if (in.empty() || in.size() % 4 != 0 || in.size() > 4096)
        return false;
    std::string buf(in.size(), '\0');
    // EVP_DecodeBlock writes 3 bytes for each 4 characters, so a buffer as long as the input
    // always has room.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&buf[0]),
                            reinterpret_cast<const unsigned char *>(in.data()),
                            static_cast<int>(in.size()));
    if (n < 0)
        return false;
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes, so each trailing '=' removes one: "YWI="
    // decodes to 3 bytes, of which the last is dropped, leaving 2.
    if (in[in.size() - 1] == '=')
        --len;
    if (in[in.size() - 2] == '=')
        --len;
    out.assign(buf.data(), len);
    return true;
}

std::vector<std::string> requirement_names(uint32_t flags)
{
    // The component's requirement bits as words, always in this order; a component with none of
    // the three bits gets an empty list.
    std::vector<std::string> out;
    if (flags & COMP_NEEDS_BLADES_OFF)
        out.push_back("blades-off");
    if (flags & COMP_NEEDS_CHASSIS_ON)
        out.push_back("chassis-on");
    if (flags & COMP_FORCE_ONLY)
        out.push_back("force-only");
    return out;
}

std::string str_or(const json &j, const char *key)
{
    // nlohmann's find returns end() for a missing key and for a value that is not an object, so a
    // missing key, a non-string value or a non-object j all give an empty string.
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool known_scheme(const std::string &scheme)
{
    // Exact comparison, so callers lower the scheme first; ftps and file are handled apart by
    // parse_update.
    return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "tftp" ||
           scheme == "cifs";
}

/* The download takes the first half of a task's PercentComplete, the
 * update the rest: the update's share starts here. */
int update_base_percent(const Task &t)
{
    // Without a download the update's share starts at 10 percent; after one it starts at 55, above
    // the 50 that follow_download can reach. observe spreads the remainder up to 95 over the
    // components.
    return t.download.is_null() ? 10 : 55;
}

/* True while another process holds the lock on `path` (the downloader). */
bool lock_held(const std::string &path)
{
    // O_NOFOLLOW refuses a symbolic link at the path; a file that cannot be opened at all counts
    // as not held.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    // A shared non-blocking try fails with EWOULDBLOCK only while another open file holds an
    // exclusive lock, so a free file reads as not held; the probe's own shared lock goes with the
    // close.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

} // namespace

// ---------------------------------------------------------------------------
// Uploads

UploadSink::UploadSink(const std::string &dir, const std::string &boundary)
    : dir_(dir),
      reader_(boundary, MultipartReader::Handler{
                            [this](const PartInfo &p) {
                                // Only the first part named UpdateFile that carries a filename is
                                // stored; a later one, or one without a filename, leaves inFile_
                                // false and its bytes are dropped by the data callback.
                                if (p.name == "UpdateFile" && p.hasFilename && !gotFile_) {
                                    // A fresh random name; O_EXCL makes the open fail instead of
                                    // reusing an existing file, O_NOFOLLOW refuses a link, and
                                    // mode 0600 keeps the package readable only by the daemon's
                                    // user.
                                    path_ = dir_ + "/upload-" + random_hex(12) + ".pkg";
                                    fd_ = ::open(path_.c_str(),
                                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC |
                                                     O_NOFOLLOW,
                                                 0600);
                                    // A file that cannot be created sets writeFailed_, so finish()
                                    // reports a storage failure rather than a malformed body;
                                    // returning false stops the reader.
                                    if (fd_ < 0) {
                                        path_.clear();
                                        writeFailed_ = true;
                                        return false;
                                    }
                                    // The name is the one the client sent; handle_upload makes it
                                    // printable and shortens it before showing it.
                                    filename_ = p.filename;
                                    inFile_ = true;
                                } else if (p.name == "UpdateParameters" && !gotParams_) {
                                    // Only the first UpdateParameters part is collected; later
                                    // ones are read and dropped.
                                    inParams_ = true;
                                }
                                return true;
                            },
                            [this](const char *d, size_t n) {
                                // The loop writes until all n bytes are on disk, retrying on EINTR
                                // and continuing after a short write; a failed or zero-length
                                // write ends the upload as a storage failure.
                                if (inFile_) {
                                    size_t done = 0;
                                    while (done < n) {
                                        ssize_t w = ::write(fd_, d + done, n - done);
                                        if (w < 0 && errno == EINTR)
                                            continue;
                                        if (w <= 0) {
                                            writeFailed_ = true;
                                            return false;
                                        }
                                        done += static_cast<size_t>(w);
                                    }
                                } else if (inParams_) {
                                    // Passing kMaxParams returns false without setting
                                    // writeFailed_, so finish() reports it through the reader's
                                    // failure rather than as a storage failure.
                                    if (params_.size() + n > kMaxParams)
                                        return false;
                                    params_.append(d, n);
                                }
                                return true;
                            },
                            [this]() {
                                // fsync comes before close, so a file counted as received is on
                                // disk; close still runs when fsync failed, and either failing
                                // marks the upload as not stored.
                                if (inFile_) {
                                    inFile_ = false;
                                    gotFile_ = true;
                                    bool ok = ::fsync(fd_) == 0;
                                    ok = ::close(fd_) == 0 && ok;
                                    // Cleared here so the destructor does not close the descriptor
                                    // a second time.
                                    fd_ = -1;
                                    if (!ok) {
                                        writeFailed_ = true;
                                        return false;
                                    }
                                } else if (inParams_) {
                                    // gotParams_ keeps any later UpdateParameters part from
                                    // appending to params_.
                                    inParams_ = false;
                                    gotParams_ = true;
                                }
                                return true;
                            }})
{
}

// A file still open is closed, and a path not handed on through release() is unlinked, so an
// upload that was refused or abandoned leaves nothing in the upload directory.
UploadSink::~UploadSink()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!path_.empty())
        ::unlink(path_.c_str());
}

// Checked in order: storage failure, then a multipart body that ended with its closing delimiter,
// then presence of the file part; the first failing check decides the message. The parameters are
// checked later by handle_upload.
bool UploadSink::finish(std::string &why)
{
    if (writeFailed_) {
        why = "the package could not be stored";
        return false;
    }
    if (!reader_.complete()) {
        // An empty reader error means the body simply stopped early; otherwise the reader's own
        // reason is appended.
        why = reader_.error().empty() ? "the multipart body ends before its closing boundary"
                                      : "the multipart body is malformed: " + reader_.error();
        return false;
    }
    if (!gotFile_) {
        why = "the form has no UpdateFile part with a file name";
        return false;
    }
    return true;
}

std::string UploadSink::release()
{
    // Hands the stored file to the caller, who then owns its removal; the destructor no longer
    // unlinks it, and a second call returns an empty path.
    std::string p = path_;
    path_.clear();
    return p;
}

std::unique_ptr<UploadSink> Service::make_sink(const std::string &boundary)
{
    // Each upload gets its own sink writing into the upload directory fixed at construction.
    return std::make_unique<UploadSink>(uploadDir_, boundary);
}

// ---------------------------------------------------------------------------
// Set-up

Service::Service(boost::asio::io_context &io, const Config &cfg, std::string exe)
    : io_(io), cfg_(cfg), accounts_(paths::resolve(paths::kAccounts)),
      sessions_(cfg.sessionTimeout, cfg.maxSessions), lib_(io, std::move(exe)), pollTimer_(io)
{
    // Both directories follow ZOKFW_ROOT through paths::resolve and are fixed for the life of the
    // service.
    taskDir_ = paths::resolve(paths::kTaskDir);
    uploadDir_ = paths::resolve(paths::kUploadDir);
}

void Service::start(std::function<void()> ready)
{
    // A failure is only logged; start goes on, and later writes into the missing directories fail
    // one by one.
    if (!make_dirs(taskDir_, 0700) || !make_dirs(uploadDir_, 0700))
        log_line("cannot create %s or %s", taskDir_.c_str(), uploadDir_.c_str());
    // Uploads that no task took over are leftovers of a stop.
    std::vector<std::string> keep;
    // Tasks are loaded before the sweep so that an upload named by a saved task survives it.
    load_tasks();
    for (auto &e : tasks_)
        if (!e.second.upload.empty())
            keep.push_back(e.second.upload);
    // Every entry whose name does not start with a dot and that no task names is unlinked; paths
    // are compared as the same dir + "/" + name strings that UploadSink builds.
    if (DIR *d = ::opendir(uploadDir_.c_str())) {
        while (struct dirent *e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string p = uploadDir_ + "/" + e->d_name;
            if (std::find(keep.begin(), keep.end(), p) == keep.end())
                ::unlink(p.c_str());
        }
        ::closedir(d);
    }
    // The list of page files is made once, before the service is ready.
    load_ui();
    if (accounts_.count() == 0)
        log_line("no accounts in %s: add one with 'zokfwd --add-user NAME --role Administrator'",
                 accounts_.path().c_str());
    // Recovery waits for the first inventory read, since recover() maps a task's indexes onto
    // inv_; this callback runs from call(), so with mu_ held, and only then are polling and ready
    // started.
    refresh_inventory([this, ready]() {
        for (auto &e : tasks_)
            if (e.second.state == "New" || e.second.state == "Running")
                recover(e.second);
        // The first tick comes soon after start so a recovered download or update is followed at
        // once.
        schedule_poll(250);
        ready();
    });
}

// Every library reply is handled with mu_ held, so callbacks may touch tasks_, inv_ and sessions_
// like request handlers; since std::mutex is not recursive, a callback must not lock mu_ itself.
void Service::call(json request, LibraryClient::Callback cb)
{
    lib_.call(std::move(request), [this, cb = std::move(cb)](bool ok, const json &reply) {
        std::lock_guard<std::mutex> lock(mu_);
        cb(ok, reply);
    });
}

void Service::stop()
{
    // From here begin answers 503 and closes the connection, schedule_poll and poll do nothing,
    // and the pending timer wait ends with an error code.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    pollTimer_.cancel();
    // Asks the library client to shut down; replies that still arrive run their callbacks under
    // mu_ like any other.
    lib_.shutdown();
}

void Service::load_ui()
{
    // A configured directory is used as given; otherwise the installed UI directory when it
    // exists, else the one in the source tree.
    uiDir_ = cfg_.uiDir;
    if (uiDir_.empty()) {
        struct stat st;
        uiDir_ = ::stat(ZOKFWD_UI_DIR, &st) == 0 ? ZOKFWD_UI_DIR : ZOKFWD_SOURCE_UI_DIR;
    }
    // The names are taken once, here: a request names an entry of this
    // list, never a path.
    std::function<void(const std::string &, const std::string &, int)> walk =
        [&](const std::string &dir, const std::string &prefix, int depth) {
            // depth starts at 0 and a subdirectory is entered only while depth is below 3, so
            // files up to three directory levels below the root are listed.
            DIR *d = ::opendir(dir.c_str());
            if (d == nullptr)
                return;
            while (struct dirent *e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n.empty() || n[0] == '.')
                    continue;
                // Only names of letters, digits, '.', '_' and '-' are listed, so no key of
                // uiFiles_ holds a character that a URL would need escaped.
                bool plain = true;
                for (unsigned char c : n)
                    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-'))
                        plain = false;
                if (!plain)
                    continue;
                const std::string full = dir + "/" + n;
                struct stat st;
                // lstat, so a symbolic link is neither a directory nor a regular file here and is
                // neither entered nor served.
                if (::lstat(full.c_str(), &st) != 0)
                    continue;
                if (S_ISDIR(st.st_mode) && depth < 3) {
                    walk(full, prefix + n + "/", depth + 1);
                    continue;
                }
                if (!S_ISREG(st.st_mode))
                    continue;
                // Everything after the last dot; a name with no dot yields the whole name, which
                // matches no extension and is served as application/octet-stream.
                const std::string ext = lower(n.substr(n.rfind('.') + 1));
                std::string type = "application/octet-stream";
                if (ext == "html")
                    type = "text/html; charset=utf-8";
                else if (ext == "js" || ext == "mjs")
                    type = "text/javascript; charset=utf-8";
                else if (ext == "css")
                    type = "text/css; charset=utf-8";
                else if (ext == "json")
                    type = "application/json";
                else if (ext == "svg")
                    type = "image/svg+xml";
                else if (ext == "png")
                    type = "image/png";
                else if (ext == "ico")
                    type = "image/x-icon";
                else if (ext == "txt")
                    type = "text/plain; charset=utf-8";
                else if (ext == "woff2")
                    type = "font/woff2";
                // Keys are paths below the UI root with '/' between parts, e.g. "js/app.js" for
                // the file js/app.js; the value pairs the full path with its content type.
                uiFiles_[prefix + n] = {full, type};
            }
            ::closedir(d);
        };
    walk(uiDir_, "", 0);
}

Response Service::ui_file(const std::string &name)
{
    // An empty name, from "/ui" or "/ui/", stands for index.html; only names listed at start are
    // served, so a file added later stays unknown until restart.
    auto it = uiFiles_.find(name.empty() ? "index.html" : name);
    if (it == uiFiles_.end()) {
        Response r;
        r.status = 404;
        r.contentType = "text/plain; charset=utf-8";
        r.body = "not found\n";
        return r;
    }
    Response r;
    // The file is read again on each request; a listed file that can no longer be read answers the
    // same 404 as an unknown name.
    if (!read_file(it->second.first, r.body, 16 << 20)) {
        r.status = 404;
        r.contentType = "text/plain; charset=utf-8";
        r.body = "not found\n";
        return r;
    }
    r.contentType = it->second.second;
    // Page files carry these security headers; the Redfish JSON answers built by json_response do
    // not.
    r.headers.push_back({"Content-Security-Policy", kCsp});
    r.headers.push_back({"X-Content-Type-Options", "nosniff"});
    r.headers.push_back({"Referrer-Policy", "no-referrer"});
    r.headers.push_back({"Cache-Control", "no-store"});
    r.headers.push_back({"X-Frame-Options", "DENY"});
    return r;
}

// ---------------------------------------------------------------------------
// Responses

Response Service::error(unsigned status, const std::string &id, const std::vector<std::string> &args,
                        const std::string &extra)
{
    // The code and message come from the Base registry entry, and the full message object is also
    // the only element of @Message.ExtendedInfo; extra is passed on to message() as it is.
    json m = message("Base.1.19.0." + id, args, extra);
    json body = {{"error",
                  {{"code", "Base.1.19.0." + id},
                   {"message", m["Message"]},
                   {"@Message.ExtendedInfo", json::array({m})}}}};
    Response r;
    r.status = status;
    r.body = dump(body);
    // Only 503 answers get Retry-After, with the same kRetryAfter that the busy messages quote.
    if (status == 503)
        r.headers.push_back({"Retry-After", std::to_string(kRetryAfter)});
    return r;
}

Response Service::json_response(json j, unsigned status)
{
    // Every JSON resource answered this way carries an ETag header equal to its @odata.etag.
    Response r;
    r.status = status;
    auto b = with_etag(std::move(j));
    r.body = std::move(b.first);
    r.headers.push_back({"ETag", b.second});
    return r;
}

Response Service::cached(const std::string &body, const std::string &etag)
{
    // For bodies built in advance, such as the inventory: a GET copies the stored text and tag and
    // leaves status and content type at Response's defaults.
    Response r;
    r.body = body;
    r.headers.push_back({"ETag", etag});
    return r;
}

// ---------------------------------------------------------------------------
// Authentication

namespace {

/* HTTP wants a challenge on every 401, and clients that send Basic
 * credentials only when asked (Ansible's uri module) need it. The web
 * page's own requests get none (a refused X-Auth-Token, or a script's
 * request as the browser marks it): a Basic challenge would make the
 * browser open its own login box over the page. */
Response basic_challenge(Response r, const std::string &fetchMode)
{
    // No Sec-Fetch-Mode (a client that is not a browser) or a top-level navigation gets the
    // challenge; cors, same-origin and any other mode does not.
    if (fetchMode.empty() || fetchMode == "navigate")
        r.headers.push_back({"WWW-Authenticate", "Basic realm=\"zokfwd\", charset=\"UTF-8\""});
    return r;
}

} // namespace

bool Service::authenticate(const Head &head, const std::string &peer, Identity &who, Response &err)
{
    // A token, when present, decides alone: an unknown one fails without trying Basic credentials
    // and without a challenge.
    const std::string token = header(head, "X-Auth-Token");
    if (!token.empty()) {
        const Session *s = sessions_.by_token(token);
        if (s == nullptr) {
            err = error(401, "NoValidSession");
            return false;
        }
        who.authenticated = true;
        who.user = s->user;
        who.role = s->role;
        who.sessionId = s->id;
        return true;
    }
    const std::string auth = header(head, "Authorization");
    // The scheme word is matched case-insensitively and spaces after it are skipped; "Basic " with
    // nothing after it is not longer than 6 and falls to the missing-credentials answer.
    if (auth.size() > 6 && lower(auth.substr(0, 6)) == "basic ") {
        std::string decoded;
        size_t b = auth.find_first_not_of(' ', 6);
        if (b == std::string::npos || !base64_decode(auth.substr(b), decoded) ||
            decoded.find(':') == std::string::npos) {
            err = basic_challenge(error(401, "NoValidSession"), header(head, "Sec-Fetch-Mode"));
            return false;
        }
        // The user name ends at the first colon, and the password is everything after it, later
        // colons included.
        const std::string user = decoded.substr(0, decoded.find(':'));
        std::string password = decoded.substr(decoded.find(':') + 1);
        // The guard's delay is taken before verifying; a failure then waits the larger of this and
        // the delay after counting the failure.
        const unsigned delay = guard_.delay(user, peer);
        Role role;
        const bool ok = accounts_.verify(user, password, role);
        // The decoded credentials are overwritten in place once verified, so neither string keeps
        // the password afterwards.
        std::fill(password.begin(), password.end(), '\0');
        std::fill(decoded.begin(), decoded.end(), '\0');
        if (!ok) {
            guard_.failed(user, peer);
            log_line("failed login of '%s' from %s (HTTP Basic)",
                     zokfwctl::printable(user).c_str(), peer.c_str());
            err = basic_challenge(error(401, "NoValidSession"), header(head, "Sec-Fetch-Mode"));
            err.delay = std::max(delay, guard_.delay(user, peer));
            return false;
        }
        // A success with Basic credentials creates no session and leaves who.sessionId empty, so
        // such a caller matches no session of its own in the session resources.
        guard_.succeeded(user, peer);
        who.authenticated = true;
        who.user = user;
        who.role = role;
        return true;
    }
    // Neither a token nor Basic credentials: the client is asked for them.
    err = basic_challenge(error(401, "AuthenticationTokenRequired"), header(head, "Sec-Fetch-Mode"));
    return false;
}

Plan Service::begin(const Head &head, const std::string &peer)
{
    // Runs before the body is read and decides how the request goes on: an answer in
    // plan.response, ReadBody for handle(), or Upload for a multipart body streamed into an
    // UploadSink.
    std::lock_guard<std::mutex> lock(mu_);
    Plan plan;
    if (stopping_) {
        plan.response = error(503, "ServiceShuttingDown");
        plan.response.close = true;
        return plan;
    }
    // The same normalisation as handle(): the query is cut off and trailing slashes removed,
    // keeping a lone "/".
    std::string target(head.target());
    std::string path = target.substr(0, target.find('?'));
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const http::verb verb = head.method();

    // Unauthenticated: the entry points, the login, the page.
    const bool open = path == "/redfish" || path == kRoot || path == "/redfish/v1/odata" ||
                      path == "/redfish/v1/$metadata" || path == "/" || path == "/ui" ||
                      path.compare(0, 4, "/ui/") == 0;
    // POST to the session collection is the login and carries its credentials in the body; other
    // verbs on the collection need authentication.
    const bool login = path == kSessions && verb == http::verb::post;
    // The open paths are open only to GET and HEAD; any other verb must authenticate and is then
    // refused by dispatch.
    if ((open && (verb == http::verb::get || verb == http::verb::head)) || login) {
        plan.kind = Plan::ReadBody;
        return plan;
    }
    Identity who;
    Response err;
    if (!authenticate(head, peer, who, err)) {
        plan.response = err;
        return plan;
    }
    plan.identity = who;
    // A POST to the upload URI is always taken here, while CheckPackage is an upload only with a
    // multipart boundary; a JSON CheckPackage goes on as ReadBody to dispatch.
    const bool upload = path == kUpload || path == kCheckPackage;
    const std::string boundary =
        upload ? MultipartReader::boundary_of(header(head, "Content-Type")) : std::string();
    if (upload && verb == http::verb::post && (path == kUpload || !boundary.empty())) {
        // The role is checked before any of the body is read, so a refused caller never writes
        // into the upload directory.
        if (who.role != Role::Administrator) {
            plan.response = error(403, "InsufficientPrivilege");
            return plan;
        }
        if (boundary.empty()) {
            plan.response = error(415, "UnrecognizedRequestBody", {},
                                  "Send the package as multipart/form-data with the parts "
                                  "UpdateParameters and UpdateFile.");
            return plan;
        }
        // A running update is refused before the body is read; submit and check_package check
        // again after the upload, since an update may begin meanwhile.
        if (active_task() != nullptr) {
            plan.response = error(503, "ServiceTemporarilyUnavailable",
                                  {std::to_string(kRetryAfter)},
                                  "Another update is running; retry when it has ended.");
            return plan;
        }
        plan.kind = Plan::Upload;
        // The boundary goes with the plan so that the caller can build the sink through make_sink.
        plan.boundary = boundary;
        plan.check = path == kCheckPackage;
        return plan;
    }
    plan.kind = Plan::ReadBody;
    return plan;
}

// ---------------------------------------------------------------------------
// Resources

json Service::service_root()
{
    // A fixed document; the links point at the other top-level resources served by dispatch.
    return json{{"@odata.id", kRoot},
                {"@odata.type", "#ServiceRoot.v1_21_0.ServiceRoot"},
                {"@odata.context", "/redfish/v1/$metadata#ServiceRoot.ServiceRoot"},
                {"Id", "RootService"},
                {"Name", "Root Service"},
                {"RedfishVersion", "1.21.0"},
                {"UUID", "9b7f8c1e-0d3a-4f6e-a5b2-5a4f6b7c8d9e"},
                {"Product", "KOLV chassis manager firmware update service"},
                {"Vendor", "KOLV"},
                {"UpdateService", odata_id(kUpdateService)},
                {"TaskService", odata_id(kTaskService)},
                {"SessionService", odata_id(kSessionService)},
                {"Managers", odata_id(kManagers)},
                {"Links", {{"Sessions", odata_id(kSessions)}}}};
}

json Service::update_service()
{
    // The Oem status defaults to nulls and an empty slot list, and stays so when the shared block
    // cannot be attached or copied.
    json status = {{"CurrentStep", nullptr},
                   {"CurrentIndex", nullptr},
                   {"CurrentTarget", nullptr},
                   {"PowerLocked", false},
                   {"Slots", json::array()}};
    ZokFWUpSharedMem snap;
    if (getZokFWUpSharedMem() == 0 && snapshot_block(snap)) {
        status["CurrentStep"] = status_words(snap.currentStatus);
        // An index of all one bits means no current component and leaves CurrentIndex null.
        if (snap.currentIndex != 0xffffffffu)
            status["CurrentIndex"] = snap.currentIndex;
        const std::string cur = field_text(snap.currentFqdd, sizeof snap.currentFqdd);
        if (!cur.empty())
            status["CurrentTarget"] = cur;
        status["PowerLocked"] = snap.powerLocked != 0;
        // All ZOKFW_STATUS_SLOTS slots are listed in slot order; a slot with an empty FQDD shows
        // both FQDD and Status as null.
        for (unsigned i = 0; i < ZOKFW_STATUS_SLOTS; ++i) {
            const std::string f = field_text(snap.slots[i].fqdd, sizeof snap.slots[i].fqdd);
            status["Slots"].push_back(
                {{"Slot", i},
                 {"FQDD", f.empty() ? json(nullptr) : json(f)},
                 {"Status", f.empty() ? json(nullptr) : json(status_words(snap.slots[i].status))}});
        }
    }
    // MaxImageSizeBytes is cfg_.maxUpload, and the OEM CheckPackage action is announced next to
    // SimpleUpdate.
    return json{
        {"@odata.id", kUpdateService},
        {"@odata.type", "#UpdateService.v1_17_1.UpdateService"},
        {"Id", "UpdateService"},
        {"Name", "Update Service"},
        {"Description", "Firmware update of the chassis and its components"},
        {"ServiceEnabled", true},
        {"Status", {{"State", "Enabled"}, {"Health", "OK"}}},
        {"FirmwareInventory", odata_id(kInventory)},
        {"MultipartHttpPushUri", kUpload},
        {"MaxImageSizeBytes", cfg_.maxUpload},
        {"Actions",
         {{"#UpdateService.SimpleUpdate",
           {{"target", kSimpleUpdate},
            {"TransferProtocol@Redfish.AllowableValues",
             {"HTTP", "HTTPS", "FTP", "TFTP", "CIFS"}}}},
          {"Oem",
           {{"#ZokfwUpdateService.CheckPackage", {{"target", kCheckPackage}}}}}}},
        {"Oem", {{"Zokfw", {{"Status", status}}}}}};
}

json Service::session_json(const Session &s)
{
    // The token is no part of the resource; login sends it only in the X-Auth-Token header.
    return json{{"@odata.id", std::string(kSessions) + "/" + s.id},
                {"@odata.type", "#Session.v1_8_0.Session"},
                {"Id", s.id},
                {"Name", "User Session"},
                {"UserName", s.user},
                {"Roles", {role_name(s.role)}},
                {"CreatedTime", iso_time(s.created)},
                {"SessionType", "Redfish"}};
}

json Service::task_json(const Task &t)
{
    // Component start and end times of 0 mean not yet and are shown as null.
    json comps = json::array();
    for (const TaskComponent &c : t.comps)
        comps.push_back({{"Index", c.index},
                         {"FQDD", c.fqdd},
                         {"Name", c.name},
                         {"Step", c.step},
                         {"State", c.state},
                         {"Result", c.result},
                         {"Reason", c.reason},
                         {"StartTime", c.start ? json(iso_time(c.start)) : json(nullptr)},
                         {"EndTime", c.end ? json(iso_time(c.end)) : json(nullptr)}});
    // Finishing, the state held only in memory while finalize waits for the inventory, is shown as
    // Running, the same state save() writes for it.
    json j = {{"@odata.id", std::string(kTasks) + "/" + t.id},
              {"@odata.type", "#Task.v1_7_4.Task"},
              {"Id", t.id},
              {"Name", "Firmware update task " + t.id},
              {"TaskState", t.state == "Finishing" ? "Running" : t.state},
              {"TaskStatus", t.status},
              {"PercentComplete", t.percent},
              {"StartTime", iso_time(t.start)},
              {"TaskMonitor", std::string(kMonitors) + "/" + t.id},
              {"HidePayload", true},
              {"Messages", t.messages},
              {"Oem",
               {{"Zokfw",
                 {{"ImageURI", t.image},
                  {"CurrentStep", t.requestStep},
                  {"Components", comps}}}}}};
    if (t.end)
        j["EndTime"] = iso_time(t.end);
    // Only a task that downloads its package itself shows this; its PercentComplete is the
    // download's own, capped at 100, e.g. 30 of 120 bytes gives 25, and null while the total is
    // unknown (0).
    if (t.download.is_object()) {
        const uint64_t received = t.download.value("received", uint64_t(0));
        const uint64_t total = t.download.value("total", uint64_t(0));
        j["Oem"]["Zokfw"]["Download"] = {
            {"State", t.download.value("state", "Running")},
            {"BytesReceived", received},
            {"BytesTotal", total != 0 ? json(total) : json(nullptr)},
            {"PercentComplete",
             total != 0 ? json(std::min<uint64_t>(100, received * 100 / total)) : json(nullptr)},
            {"BytesPerSecond", t.download.value("rate", uint64_t(0))},
            {"Attempt", t.download.value("attempt", 1u)}};
    }
    return j;
}

const InvItem *Service::item_by_id(const std::string &id) const
{
    // Linear search by Id; rebuild_inventory keeps Ids distinct from earlier ones.
    for (const InvItem &i : inv_)
        if (i.id == id)
            return &i;
    return nullptr;
}

void Service::rebuild_inventory(const json &comps)
{
    // Items and their bodies are built in a local list, and inv_ is replaced only after all are
    // done, so readers under mu_ see either the old or the new inventory.
    std::vector<InvItem> items;
    json members = json::array();
    for (const json &c : comps) {
        InvItem it;
        it.index = c.value("index", 0u);
        // These four are kept as raw JSON values, which may be null or not strings; the is_string
        // checks below decide how each is shown.
        it.fqdd = c["fqdd"];
        it.componentId = c["componentId"];
        it.name = c["name"];
        it.version = c["version"];
        it.type = c.value("type", 0u);
        it.flags = c.value("flags", 0u);
        it.updateable = c.value("updateable", false);
        // Every component needs an Id; one without an FQDD goes by index.
        const std::string fqdd = it.fqdd.is_string() ? it.fqdd.get<std::string>() : std::string();
        // An FQDD is percent-encoded to make a URI segment; a component without one is named by
        // index, e.g. index 4 gives "Index-4".
        it.id = fqdd.empty() ? "Index-" + std::to_string(it.index) : percent_encode(fqdd);
        // An Id already used by an earlier item gets "-" and the index appended, e.g. a second "X"
        // at index 7 becomes "X-7".
        for (const InvItem &o : items)
            if (o.id == it.id)
                it.id += "-" + std::to_string(it.index);
        const std::string uri = std::string(kInventory) + "/" + it.id;
        json j = {{"@odata.id", uri},
                  {"@odata.type", "#SoftwareInventory.v1_14_0.SoftwareInventory"},
                  {"Id", it.id},
                  {"Name", it.name.is_string() ? it.name : json(fqdd)},
                  {"Version", it.version.is_string() ? it.version : json("")},
                  {"Updateable", it.updateable},
                  {"SoftwareId", it.componentId.is_string() ? it.componentId : json("")},
                  {"Status", {{"State", "Enabled"}, {"Health", "OK"}}},
                  {"Oem",
                   {{"Zokfw",
                     {{"Index", it.index},
                      {"FQDD", fqdd},
                      {"ComponentId", nullptr},
                      {"Type", zokfwctl::type_name(it.type)},
                      {"Requirements", requirement_names(it.flags)}}}}}};
        // The Oem ComponentId is a number only when the whole string parses; base 0 takes decimal,
        // 0x hex and leading-zero octal, so "0x1F" gives 31 while "12a" leaves it null.
        if (it.componentId.is_string()) {
            const std::string cid = it.componentId.get<std::string>();
            char *end = nullptr;
            unsigned long long v = std::strtoull(cid.c_str(), &end, 0);
            if (!cid.empty() && end != nullptr && *end == '\0')
                j["Oem"]["Zokfw"]["ComponentId"] = v;
        }
        // Each item and the collection get their tag now, so a GET answers from stored text
        // without building JSON.
        auto b = with_etag(j);
        it.body = std::move(b.first);
        it.etag = std::move(b.second);
        members.push_back(odata_id(uri));
        items.push_back(std::move(it));
    }
    inv_ = std::move(items);
    json coll = {{"@odata.id", kInventory},
                 {"@odata.type", "#SoftwareInventoryCollection.SoftwareInventoryCollection"},
                 {"Name", "Firmware Inventory Collection"},
                 {"Members@odata.count", members.size()},
                 {"Members", members}};
    auto b = with_etag(coll);
    invBody_ = std::move(b.first);
    invEtag_ = std::move(b.second);
}

// Concurrent refreshes merge: while one read is pending, later callers only queue their done
// callback, and every queued callback runs once when that read ends, whether it succeeded or not.
void Service::refresh_inventory(std::function<void()> done)
{
    if (done)
        invWaiters_.push_back(std::move(done));
    if (invRefreshing_)
        return;
    invRefreshing_ = true;
    // poll retries every 30 seconds from this time while no inventory has ever loaded.
    invTried_ = now_seconds();
    call({{"op", "inventory"}}, [this](bool ok, const json &reply) {
        invRefreshing_ = false;
        // Success needs the call to succeed, the reply's ok flag, and an array of components.
        if (ok && reply.value("ok", false) && reply["components"].is_array()) {
            rebuild_inventory(reply["components"]);
            invLoaded_ = true;
        } else {
            log_line("cannot read the inventory (library code %d); are update providers "
                     "configured?",
                     ok ? reply.value("rc", 0) : -1);
            // A failed read keeps the last good inventory; only before any success is an empty one
            // built, so the collection always has a body to serve.
            if (!invLoaded_)
                rebuild_inventory(json::array());
        }
        // The waiters are moved out first, so one that calls refresh_inventory again starts a new
        // read instead of joining this finished one.
        auto waiters = std::move(invWaiters_);
        invWaiters_.clear();
        for (auto &w : waiters)
            w();
    });
}

// ---------------------------------------------------------------------------
// Dispatch

void Service::handle(const Head &head, std::string body, const Identity &who,
                     const std::string &peer, Reply reply)
{
    // mu_ is held for the whole dispatch, so reply may run with the lock held, and library
    // callbacks wait until it is released.
    std::lock_guard<std::mutex> lock(mu_);
    std::string target(head.target());
    std::string path = target.substr(0, target.find('?'));
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    dispatch(head, path, std::move(body), who, peer, std::move(reply));
}

void Service::login(const std::string &body, const std::string &peer, Reply reply)
{
    // Checked in order: JSON syntax, an object, then UserName and Password each for presence and
    // string type; the first failure answers 400.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) {
        reply(error(400, "MalformedJSON"));
        return;
    }
    if (!j.is_object()) {
        reply(error(400, "UnrecognizedRequestBody"));
        return;
    }
    for (const char *k : {"UserName", "Password"}) {
        if (!j.contains(k)) {
            reply(error(400, "PropertyMissing", {k}));
            return;
        }
        if (!j[k].is_string()) {
            reply(error(400, "PropertyValueTypeError", {dump(j[k]), k}));
            return;
        }
    }
    const std::string user = j["UserName"].get<std::string>();
    std::string password = j["Password"].get<std::string>();
    // The same delay rule as Basic login: a failure waits the larger of the delay before and after
    // counting it.
    const unsigned delay = guard_.delay(user, peer);
    Role role;
    const bool ok = accounts_.verify(user, password, role);
    std::fill(password.begin(), password.end(), '\0');
    // The password inside the parsed document is overwritten as well; the local copy's length was
    // left unchanged by the fill, so it covers the whole string.
    j["Password"].get_ref<std::string &>().assign(password.size(), '\0');
    if (!ok) {
        guard_.failed(user, peer);
        log_line("failed login of '%s' from %s", zokfwctl::printable(user).c_str(), peer.c_str());
        Response r = error(401, "NoValidSession");
        r.delay = std::max(delay, guard_.delay(user, peer));
        reply(std::move(r));
        return;
    }
    guard_.succeeded(user, peer);
    // The credentials were right and counted as a success even when the session store refuses a
    // new session.
    const Session *s = sessions_.create(user, role);
    if (s == nullptr) {
        reply(error(503, "SessionLimitExceeded"));
        return;
    }
    // The session is answered as 201 with its resource, the token only in X-Auth-Token, and
    // Location naming the new session.
    Response r = json_response(session_json(*s), 201);
    r.headers.push_back({"X-Auth-Token", s->token});
    r.headers.push_back({"Location", std::string(kSessions) + "/" + s->id});
    // A success still waits the delay that stood before this attempt.
    Response out = r;
    out.delay = delay;
    reply(std::move(out));
}

void Service::dispatch(const Head &head, const std::string &path, std::string body,
                       const Identity &who, const std::string &peer, Reply reply)
{
    // HEAD is handled like GET throughout; whether its body is dropped is left to the caller of
    // reply.
    const http::verb verb = head.method();
    const bool get = verb == http::verb::get || verb == http::verb::head;
    auto notAllowed = [&]() {
        Response r = error(405, "OperationNotAllowed");
        reply(std::move(r));
    };
    // On false the 403 has already been sent, and the caller only returns.
    auto admin = [&]() {
        if (who.role == Role::Administrator)
            return true;
        reply(error(403, "InsufficientPrivilege"));
        return false;
    };

    // Every branch below ends by calling reply or by handing it to a method that will.
    if (path == "/") {
        Response r;
        r.status = 302;
        r.contentType = "text/plain; charset=utf-8";
        r.headers.push_back({"Location", "/ui/"});
        return reply(std::move(r));
    }
    if (path == "/ui") {
        // Only the exact target "/ui" is redirected to "/ui/", so relative links in the page
        // resolve below it; "/ui/" and targets with a query are served index.html directly.
        if (std::string(head.target()) == "/ui") {
            Response r;
            r.status = 301;
            r.contentType = "text/plain; charset=utf-8";
            r.headers.push_back({"Location", "/ui/"});
            return reply(std::move(r));
        }
        return get ? reply(ui_file("")) : notAllowed();
    }
    if (path.compare(0, 4, "/ui/") == 0)
        return get ? reply(ui_file(path.substr(4))) : notAllowed();
    if (path == "/redfish")
        return get ? reply(json_response(json{{"v1", "/redfish/v1/"}})) : notAllowed();
    if (path == kRoot)
        return get ? reply(json_response(service_root())) : notAllowed();
    if (path == "/redfish/v1/odata") {
        if (!get)
            return notAllowed();
        // The OData service document lists these six singletons, all under the names shown.
        json doc = {{"@odata.context", "/redfish/v1/$metadata"}, {"value", json::array()}};
        for (const auto &e : std::vector<std::pair<const char *, const char *>>{
                 {"Service", kRoot},
                 {"UpdateService", kUpdateService},
                 {"TaskService", kTaskService},
                 {"SessionService", kSessionService},
                 {"Sessions", kSessions},
                 {"Managers", kManagers}})
            doc["value"].push_back({{"name", e.first}, {"kind", "Singleton"}, {"url", e.second}});
        return reply(json_response(doc));
    }
    if (path == "/redfish/v1/$metadata") {
        if (!get)
            return notAllowed();
        Response r;
        r.contentType = "application/xml";
        r.body =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<edmx:Edmx xmlns:edmx=\"http://docs.oasis-open.org/odata/ns/edmx\" Version=\"4.0\">\n";
        // Each namespace is referenced through the schema file named by the part before its first
        // dot, and a versioned one also includes the plain name, e.g. "Task.v1_7_4" gives
        // Task_v1.xml with both "Task.v1_7_4" and "Task".
        for (const char *ns : {"ServiceRoot.v1_21_0", "UpdateService.v1_17_1",
                               "SoftwareInventoryCollection", "SoftwareInventory.v1_14_0",
                               "TaskService.v1_3_0", "TaskCollection", "Task.v1_7_4",
                               "SessionService.v1_2_0", "SessionCollection", "Session.v1_8_0",
                               "ManagerCollection", "Manager.v1_4_0", "LogServiceCollection",
                               "LogService.v1_9_0", "LogEntryCollection", "LogEntry.v1_21_0",
                               "Message.v1_3_0", "Resource.v1_24_0"}) {
            std::string base(ns);
            base = base.substr(0, base.find('.'));
            r.body += "  <edmx:Reference Uri=\"http://redfish.dmtf.org/schemas/v1/" + base +
                      "_v1.xml\">\n    <edmx:Include Namespace=\"" + ns + "\"/>\n" +
                      (base != ns ? "    <edmx:Include Namespace=\"" + base + "\"/>\n"
                                  : std::string()) +
                      "  </edmx:Reference>\n";
        }
        r.body += "  <edmx:DataServices>\n    <Schema xmlns=\"http://docs.oasis-open.org/odata/ns/"
                  "edm\" Namespace=\"Service\">\n      <EntityContainer Name=\"Service\" "
                  "Extends=\"ServiceRoot.v1_21_0.ServiceContainer\"/>\n    </Schema>\n  "
                  "</edmx:DataServices>\n</edmx:Edmx>\n";
        return reply(std::move(r));
    }
    if (path == kSessionService) {
        if (!get)
            return notAllowed();
        // SessionTimeout is the configured one that the session store was built with.
        return reply(json_response(
            {{"@odata.id", kSessionService},
             {"@odata.type", "#SessionService.v1_2_0.SessionService"},
             {"Id", "SessionService"},
             {"Name", "Session Service"},
             {"ServiceEnabled", true},
             {"SessionTimeout", cfg_.sessionTimeout},
             {"Status", {{"State", "Enabled"}, {"Health", "OK"}}},
             {"Sessions", odata_id(kSessions)}}));
    }
    if (path == kSessions) {
        if (verb == http::verb::post)
            return login(body, peer, std::move(reply));
        if (!get)
            return notAllowed();
        json members = json::array();
        // Administrators see every session; others see only the one their token belongs to.
        for (const Session *s : sessions_.list())
            if (who.role == Role::Administrator || s->id == who.sessionId)
                members.push_back(odata_id(std::string(kSessions) + "/" + s->id));
        return reply(json_response({{"@odata.id", kSessions},
                                    {"@odata.type", "#SessionCollection.SessionCollection"},
                                    {"Name", "Session Collection"},
                                    {"Members@odata.count", members.size()},
                                    {"Members", members}}));
    }
    if (path.compare(0, std::strlen(kSessions) + 1, std::string(kSessions) + "/") == 0) {
        const std::string id = path.substr(std::strlen(kSessions) + 1);
        // Looked up before the verb is checked, so an invisible session answers 404 for any verb.
        const Session *s = sessions_.by_id(id);
        // Another user's session is not even shown to exist, unless the
        // caller administers the service.
        if (s == nullptr || (who.role != Role::Administrator && s->id != who.sessionId))
            return reply(error(404, "ResourceNotFound", {"Session", id}));
        if (get)
            return reply(json_response(session_json(*s)));
        // Whoever can see the session may delete it: an administrator any, others only their own.
        if (verb == http::verb::delete_) {
            sessions_.remove(id);
            Response r;
            r.status = 204;
            r.contentType.clear();
            return reply(std::move(r));
        }
        return notAllowed();
    }
    if (path == kUpdateService)
        return get ? reply(json_response(update_service())) : notAllowed();
    if (path == kInventory) {
        if (!get)
            return notAllowed();
        // The text and tag stored by the last rebuild_inventory.
        return reply(cached(invBody_, invEtag_));
    }
    if (path.compare(0, std::strlen(kInventory) + 1, std::string(kInventory) + "/") == 0) {
        const std::string id = path.substr(std::strlen(kInventory) + 1);
        const InvItem *it = item_by_id(id);
        if (it == nullptr)
            return reply(error(404, "ResourceNotFound", {"SoftwareInventory", id}));
        return get ? reply(cached(it->body, it->etag)) : notAllowed();
    }
    // All three actions need POST and an administrator; a POST to the upload URI that begin did
    // not take as multipart reaches here and is told to use multipart.
    if (path == kSimpleUpdate || path == kCheckPackage || path == kUpload) {
        if (verb != http::verb::post)
            return notAllowed();
        if (!admin())
            return;
        if (path == kUpload)
            return reply(error(415, "UnrecognizedRequestBody", {},
                               "Send the package as multipart/form-data."));
        json j = json::parse(body, nullptr, false);
        if (j.is_discarded())
            return reply(error(400, "MalformedJSON"));
        if (!j.is_object())
            return reply(error(400, "UnrecognizedRequestBody"));
        if (path == kCheckPackage) {
            const char *action = "ZokfwUpdateService.CheckPackage";
            // CheckPackage takes the SimpleUpdate parameters without Targets; keys beginning with
            // '@' are refused here too, although parse_update lets annotations pass.
            for (auto it = j.begin(); it != j.end(); ++it)
                if (it.key() != "ImageURI" && it.key() != "Username" && it.key() != "Password" &&
                    it.key() != "TransferProtocol" && it.key() != "ForceUpdate" &&
                    it.key() != "Oem")
                    return reply(error(400, "ActionParameterUnknown", {action, it.key()}));
            UpdateRequest req;
            Response err;
            bool ok = false;
            // Parsed as a SimpleUpdate, so ImageURI is required and the same URL rules and
            // credential handling apply.
            parse_update(j, true, req, err, ok);
            if (!ok)
                return reply(std::move(err));
            // No upload path, so check_package removes no file and the library fetches the package
            // named by the URL itself.
            return check_package(req.url, req.user, req.password, req.hasUser, req.hasPassword,
                                 req.flags, req.image, std::string(), std::move(reply));
        }
        UpdateRequest req;
        Response err;
        bool ok = false;
        parse_update(j, true, req, err, ok);
        if (!ok)
            return reply(std::move(err));
        // submit answers 202 with the new task, or 503 when an update is already running.
        return submit(std::move(req), std::move(reply));
    }
    if (path == kTaskService) {
        if (!get)
            return notAllowed();
        return reply(json_response({{"@odata.id", kTaskService},
                                    {"@odata.type", "#TaskService.v1_3_0.TaskService"},
                                    {"Id", "TaskService"},
                                    {"Name", "Task Service"},
                                    {"ServiceEnabled", true},
                                    {"CompletedTaskOverWritePolicy", "Oldest"},
                                    {"LifeCycleEventOnTaskStateChange", false},
                                    {"DateTime", iso_time(now_seconds())},
                                    {"Status", {{"State", "Enabled"}, {"Health", "OK"}}},
                                    {"Tasks", odata_id(kTasks)}}));
    }
    if (path == kTasks) {
        if (!get)
            return notAllowed();
        // Task ids are map keys as strings, so they are sorted by number here: "10" comes after
        // "9".
        std::vector<const Task *> list;
        for (const auto &e : tasks_)
            list.push_back(&e.second);
        std::sort(list.begin(), list.end(), [](const Task *a, const Task *b) {
            return std::stoull(a->id) < std::stoull(b->id);
        });
        json members = json::array();
        for (const Task *t : list)
            members.push_back(odata_id(std::string(kTasks) + "/" + t->id));
        return reply(json_response({{"@odata.id", kTasks},
                                    {"@odata.type", "#TaskCollection.TaskCollection"},
                                    {"Name", "Task Collection"},
                                    {"Members@odata.count", members.size()},
                                    {"Members", members}}));
    }
    // A task answers alike under the task collection and the monitor path.
    for (const char *base : {kTasks, kMonitors}) {
        const std::string prefix = std::string(base) + "/";
        if (path.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string id = path.substr(prefix.size());
        auto it = tasks_.find(id);
        if (it == tasks_.end())
            return reply(error(404, "ResourceNotFound", {"Task", id}));
        if (!get)
            return notAllowed();
        // The monitor answers 202 with the task while it runs and 200 at
        // the end. The task itself answers the same way: sushy follows the
        // task's @odata.id from the 202 body as its monitor.
        const Task &t = it->second;
        // Finishing counts as running, so a monitor keeps answering 202 until finalize has decided
        // the result.
        const bool running = t.state == "New" || t.state == "Running" || t.state == "Finishing";
        Response r = json_response(task_json(t), running ? 202 : 200);
        // No Retry-After: sushy 4.3 hands its text to time.sleep() and fails.
        if (running)
            r.headers.push_back({"Location", std::string(kMonitors) + "/" + t.id});
        return reply(std::move(r));
    }
    // Every path under the history log service lands here, including unknown ones, which history()
    // answers with 404.
    if (path == kManagers || path == kManager || path == kLogServices ||
        path.compare(0, std::strlen(kHistoryLog), kHistoryLog) == 0) {
        const bool action = path == std::string(kHistoryLog) + "/Actions/LogService.ClearLog";
        // The history is tamper-evident: nothing here is written, and it
        // is never cleared.
        if (action && verb == http::verb::post)
            return reply(error(400, "ActionNotSupported", {"LogService.ClearLog"},
                               "The update history is tamper-evident and is never cleared."));
        // The ClearLog action is excluded here because it gets its own answers: 400 for POST and
        // 405 for any other verb.
        if (!get && !action) {
            Response r = error(405, "OperationNotAllowed");
            r.headers.push_back({"Allow", "GET, HEAD"});
            return reply(std::move(r));
        }
        if (path == kManagers)
            return reply(json_response(
                {{"@odata.id", kManagers},
                 {"@odata.type", "#ManagerCollection.ManagerCollection"},
                 {"Name", "Manager Collection"},
                 {"Members@odata.count", 1},
                 {"Members", json::array({odata_id(kManager)})}}));
        if (path == kManager)
            return reply(json_response(
                {{"@odata.id", kManager},
                 {"@odata.type", "#Manager.v1_4_0.Manager"},
                 {"Id", "ChassisManager"},
                 {"Name", "Chassis manager"},
                 {"Description", "The chassis manager that runs the firmware update service"},
                 {"ManagerType", "EnclosureManager"},
                 {"Status", {{"State", "Enabled"}, {"Health", "OK"}}},
                 {"LogServices", odata_id(kLogServices)}}));
        if (path == kLogServices)
            return reply(json_response(
                {{"@odata.id", kLogServices},
                 {"@odata.type", "#LogServiceCollection.LogServiceCollection"},
                 {"Name", "Log Service Collection"},
                 {"Members@odata.count", 1},
                 {"Members", json::array({odata_id(kHistoryLog)})}}));
        // GET or another verb on ClearLog, which only exists as an action.
        if (action)
            return reply(error(405, "OperationNotAllowed"));
        // The log service, its entries and single entries are all read from the library by
        // history().
        return history(path, std::move(reply));
    }
    // Anything not matched above answers 404, naming the path through zokfwctl::printable.
    reply(error(404, "ResourceNotFound", {"Resource", zokfwctl::printable(path)}));
}

// ---------------------------------------------------------------------------
// The update history as a log service

namespace {

std::string history_message(const json &r)
{
    // One readable sentence per record, e.g. updateAllComponents from URL U with outcome
    // "complete" and one component gives "Update of all applicable components from U: complete. X
    // 1.0 -> 1.1 (complete)."
    const std::string entry = str_or(r, "entry");
    std::string m = entry == "updateAllComponents" ? "Update of all applicable components"
                    : entry == "updateComponentsByIndex" ? "Update of selected components"
                                                         : "Update";
    // A URL is shown only through mask_url, as everywhere else in this service.
    const std::string url = mask_url(str_or(r, "url"));
    m += url.empty() ? " without a package" : " from " + url;
    // Package facts are added only for what the record holds, joined by commas, and the signer is
    // cut to its first 16 characters.
    const json &pkg = r.contains("package") ? r["package"] : json();
    if (pkg.is_object()) {
        std::string about;
        if (pkg.contains("sha256") && pkg["sha256"].is_string())
            about += "SHA-256 " + pkg["sha256"].get<std::string>();
        if (pkg.contains("size") && pkg["size"].is_number_unsigned())
            about += (about.empty() ? "" : ", ") + std::to_string(pkg["size"].get<uint64_t>()) +
                     " bytes";
        if (pkg.contains("signer") && pkg["signer"].is_string())
            about += (about.empty() ? "" : ", ") + std::string("signed by key ") +
                     pkg["signer"].get<std::string>().substr(0, 16);
        if (!about.empty())
            m += " (" + about + ")";
    }
    const std::string outcome = str_or(r, "outcome");
    m += ": " + (outcome.empty() ? std::string("unknown outcome") : outcome) + ".";
    std::string comps;
    const json &list = r.contains("components") ? r["components"] : json();
    for (const json &c : list.is_array() ? list : json::array()) {
        // A missing field of a component shows as "-".
        auto word = [&](const char *k) {
            const std::string v = str_or(c, k);
            return v.empty() ? std::string("-") : v;
        };
        comps += (comps.empty() ? " " : "; ") + word("fqdd") + " " + word("before") + " -> " +
                 word("after") + " (" + word("status") + ")";
    }
    // Without components the sentence says so, instead of ending after the outcome.
    m += comps.empty() ? " No component was updated." : comps + ".";
    return m;
}

/* OK for a complete run; Warning when a failed run still updated a
 * component; Critical for a run that updated nothing or was killed. */
std::string history_severity(const json &r)
{
    // Only the outcome "failed" can give Warning, when at least one component still reached
    // "complete"; any outcome other than "complete" or "failed" is Critical.
    const std::string outcome = str_or(r, "outcome");
    if (outcome == "complete")
        return "OK";
    if (outcome == "failed" && r.contains("components") && r["components"].is_array())
        for (const json &c : r["components"])
            if (str_or(c, "status") == "complete")
                return "Warning";
    return "Critical";
}

json history_oem(const json &r, const std::string &hash)
{
    // A missing key, or a value that is not an object, gives null, so every Oem property appears
    // even for a sparse record.
    auto field = [&](const json &j, const char *k) {
        return j.is_object() && j.contains(k) ? j[k] : json(nullptr);
    };
    json pkg = nullptr;
    const json &p = field(r, "package");
    if (p.is_object())
        pkg = {{"SHA256", field(p, "sha256")},
               {"Size", field(p, "size")},
               {"Signer", field(p, "signer")},
               {"SignatureCode", field(p, "signature")}};
    json comps = json::array();
    const json &list = field(r, "components");
    for (const json &c : list.is_array() ? list : json::array())
        comps.push_back({{"FQDD", field(c, "fqdd")},
                         {"Before", field(c, "before")},
                         {"Package", field(c, "package")},
                         {"After", field(c, "after")},
                         {"Status", field(c, "status")}});
    // URLs are masked like the message's, and a non-string value is passed on unchanged.
    const json &url = field(r, "url");
    const json &local = field(r, "local_url");
    return {{"Zokfw",
             {{"Sequence", field(r, "seq")},
              {"Start", field(r, "start")},
              {"Time", field(r, "time")},
              {"Entry", field(r, "entry")},
              {"Mode", field(r, "mode")},
              {"Flags", field(r, "flags")},
              {"URL", url.is_string() ? json(mask_url(url.get<std::string>())) : url},
              // The copy the update read, for a package that was downloaded
              // (or fetched) first; absent otherwise.
              {"LocalURL", local.is_string() ? json(mask_url(local.get<std::string>())) : local},
              {"Package", pkg},
              {"Components", comps},
              {"Result", field(r, "result")},
              {"Status", field(r, "status")},
              {"Outcome", field(r, "outcome")},
              {"PreviousHash", field(r, "prev")},
              {"Hash", hash}}}};
}

std::string seq_text(const json &r)
{
    // An entry's Id is its record's unsigned seq; a record without one gets neither a collection
    // member nor an entry URI.
    return r.is_object() && r.contains("seq") && r["seq"].is_number_unsigned()
               ? std::to_string(r["seq"].get<uint64_t>())
               : std::string();
}

} // namespace

void Service::history(const std::string &path, Reply reply)
{
    // Each request reads the whole history from the library and answers one of three resources
    // from it: the log service with the chain check, the entry collection, or one entry by seq.
    call({{"op", "history"}}, [this, path, reply](bool ok, const json &h) {
        // hashes must pair one to one with records, since an entry's hash is taken at the same
        // index.
        if (!ok || !h.value("ok", false) || !h["records"].is_array() || !h["hashes"].is_array() ||
            h["hashes"].size() != h["records"].size())
            return reply(error(500, "InternalError", {},
                               "The update history cannot be read; see the library's log."));
        const json &records = h["records"];
        if (path == kHistoryLog) {
            const json &v = h["verify"];
            // rc is -1 when absent, shown as Intact null and Health Warning; 0 means intact (OK)
            // and a positive value broken (Critical).
            const int rc = v.value("rc", -1);
            const json &rep = v["report"];
            auto list = [&](const char *k) {
                json out = json::array();
                if (rep.is_object() && rep[k].is_array())
                    for (const json &p : rep[k])
                        out.push_back({{"File", p.value("file", "")},
                                       {"Line", p.value("line", json(nullptr))},
                                       {"Sequence", p.value("seq", json(nullptr))},
                                       {"What", p.value("what", "")}});
                return out;
            };
            const json problems = list("problems");
            // BrokenAt is the first listed problem, or null when there is none.
            json chain = {{"Intact", rc < 0 ? json(nullptr) : json(rc == 0)},
                          {"Records", rep.is_object() ? rep.value("records", json(nullptr))
                                                      : json(nullptr)},
                          {"FirstSequence", rep.is_object() ? rep.value("first", json(nullptr))
                                                            : json(nullptr)},
                          {"LastSequence", rep.is_object() ? rep.value("last", json(nullptr))
                                                           : json(nullptr)},
                          {"BrokenAt", problems.empty() ? json(nullptr) : problems[0]},
                          {"Problems", problems},
                          {"Warnings", list("warnings")}};
            return reply(json_response(
                {{"@odata.id", kHistoryLog},
                 {"@odata.type", "#LogService.v1_9_0.LogService"},
                 {"Id", "UpdateHistory"},
                 {"Name", "Firmware update history"},
                 {"Description",
                  "One entry per firmware update request, hash-chained so that a changed or "
                  "removed record shows; Oem/Zokfw/Chain tells whether the chain is intact."},
                 {"ServiceEnabled", true},
                 {"LogEntryType", "OEM"},
                 {"OverWritePolicy", "WrapsWhenFull"},
                 {"Persistency", true},
                 {"DateTime", iso_time(now_seconds())},
                 {"Status",
                  {{"State", "Enabled"},
                   {"Health", rc == 0 ? "OK" : rc > 0 ? "Critical" : "Warning"}}},
                 {"Entries", odata_id(kHistoryEntries)},
                 {"Oem", {{"Zokfw", {{"Chain", chain}}}}}}));
        }
        if (path == kHistoryEntries) {
            json members = json::array();
            // Members keep the library's record order.
            for (const json &r : records) {
                const std::string id = seq_text(r);
                if (!id.empty())
                    members.push_back(odata_id(std::string(kHistoryEntries) + "/" + id));
            }
            return reply(json_response({{"@odata.id", kHistoryEntries},
                                        {"@odata.type", "#LogEntryCollection.LogEntryCollection"},
                                        {"Name", "Firmware Update History Entries"},
                                        {"Members@odata.count", members.size()},
                                        {"Members", members}}));
        }
        const std::string prefix = std::string(kHistoryEntries) + "/";
        const std::string id = path.compare(0, prefix.size(), prefix) == 0
                                   ? path.substr(prefix.size())
                                   : std::string();
        // The first record whose seq text equals the Id wins; an empty Id, from a path not below
        // Entries, matches nothing.
        for (size_t i = 0; !id.empty() && i < records.size(); ++i) {
            const json &r = records[i];
            if (seq_text(r) != id)
                continue;
            json e = {{"@odata.id", prefix + id},
                      {"@odata.type", "#LogEntry.v1_21_0.LogEntry"},
                      {"Id", id},
                      {"Name", "Firmware update " + id},
                      {"EntryType", "Oem"},
                      {"OemRecordFormat", "ZokfwUpdateHistory"},
                      {"Severity", history_severity(r)},
                      {"Message", history_message(r)},
                      {"Oem", history_oem(r, h["hashes"][i].get<std::string>())}};
            // Created is set only when the record has a time string.
            const std::string time = str_or(r, "time");
            if (!time.empty())
                e["Created"] = time;
            return reply(json_response(e));
        }
        // A path below Entries names a missing LogEntry; any other unknown path under the log
        // service is named whole.
        reply(error(404, "ResourceNotFound",
                    {id.empty() ? "Resource" : "LogEntry",
                     zokfwctl::printable(id.empty() ? path : id)}));
    });
}

// ---------------------------------------------------------------------------
// Update requests

void Service::parse_update(const json &j, bool simple, UpdateRequest &req, Response &err, bool &ok)
{
    // Checks a SimpleUpdate body (simple) or an upload's UpdateParameters and fills req; on
    // failure err holds the answer and ok stays false. Checks run in order: keys, apply time, then
    // for simple the URI and credentials, then ForceUpdate, Oem and Targets.
    ok = false;
    const std::string action = simple ? "UpdateService.SimpleUpdate" : "UpdateParameters";
    auto typeError = [&](const std::string &key, const json &v) {
        err = error(400, simple ? "ActionParameterValueTypeError" : "PropertyValueTypeError",
                    simple ? std::vector<std::string>{dump(v), key, action}
                           : std::vector<std::string>{dump(v), key});
    };
    // Keys beginning with '@' pass as annotations; UpdateParameters may hold only Targets,
    // ForceUpdate and Oem besides them.
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string &k = it.key();
        static const std::vector<std::string> known = {
            "ImageURI", "TransferProtocol", "Targets", "Username", "Password", "ForceUpdate", "Oem"};
        const bool allowed = std::find(known.begin(), known.end(), k) != known.end() &&
                             (simple || (k != "ImageURI" && k != "TransferProtocol" &&
                                         k != "Username" && k != "Password"));
        if (!allowed && k.compare(0, 1, "@") != 0) {
            err = simple ? error(400, "ActionParameterUnknown", {action, k})
                         : error(400, "PropertyUnknown", {k});
            return;
        }
    }
    // Updates are applied at once; a request to defer one must not be
    // taken as a request to apply it now.
    if (j.contains("@Redfish.OperationApplyTime")) {
        const json &t = j["@Redfish.OperationApplyTime"];
        if (!t.is_string() || t.get<std::string>() != "Immediate") {
            err = simple ? error(400, "ActionParameterValueNotInList",
                                 {t.is_string() ? t.get<std::string>() : dump(t),
                                  "@Redfish.OperationApplyTime", action})
                         : error(400, "PropertyValueNotInList",
                                 {t.is_string() ? t.get<std::string>() : dump(t),
                                  "@Redfish.OperationApplyTime"});
            return;
        }
    }
    if (simple) {
        if (!j.contains("ImageURI")) {
            err = error(400, "ActionParameterMissing", {action, "ImageURI"});
            return;
        }
        if (!j["ImageURI"].is_string())
            return typeError("ImageURI", j["ImageURI"]);
        std::string uri = j["ImageURI"].get<std::string>();
        std::string proto;
        if (j.contains("TransferProtocol")) {
            if (!j["TransferProtocol"].is_string())
                return typeError("TransferProtocol", j["TransferProtocol"]);
            proto = j["TransferProtocol"].get<std::string>();
            if (!known_scheme(lower(proto))) {
                err = error(400, "ActionParameterValueNotInList",
                            {proto, "TransferProtocol", action});
                return;
            }
        }
        // The URI must be 1 to 2048 bytes with no space, control byte or DEL; bad is only
        // collected here and reported with the format error below.
        bool bad = uri.empty() || uri.size() > 2048;
        for (unsigned char c : uri)
            if (c < 0x21 || c == 0x7f)
                bad = true;
        size_t sep = uri.find("://");
        std::string scheme = sep == std::string::npos ? std::string() : lower(uri.substr(0, sep));
        if (!bad && sep == std::string::npos) {
            if (proto.empty()) {
                err = error(400, "ActionParameterMissing", {action, "TransferProtocol"});
                return;
            }
            scheme = lower(proto);
            uri = scheme + "://" + uri;
        }
        // A package already on the controller (copied there, or on a mount)
        // is named by file:// and an absolute path to a regular file.
        bool localOk = false;
        if (!bad && scheme == "file" && proto.empty()) {
            const std::string p = uri.substr(7);
            char real[PATH_MAX];
            struct stat st;
            localOk = !p.empty() && p[0] == '/' && p.find("/../") == std::string::npos &&
                      p.find("/./") == std::string::npos && ::realpath(p.c_str(), real) &&
                      ::stat(real, &st) == 0 && S_ISREG(st.st_mode) &&
                      std::string(real).compare(0, 6, "/proc/") != 0 &&
                      std::string(real).compare(0, 5, "/sys/") != 0 &&
                      std::string(real).compare(0, 5, "/dev/") != 0;
        }
        // FTPS is no Redfish TransferProtocol value, but an ftps:// URL is
        // downloaded like the others.
        const bool schemeOk = known_scheme(scheme) || (scheme == "ftps" && proto.empty());
        // Otherwise the scheme must be known, or ftps, must equal any TransferProtocol ignoring
        // case, and must have something after "://".
        if (!localOk && (bad || !schemeOk || (!proto.empty() && lower(proto) != scheme) ||
                         uri.size() <= scheme.size() + 3)) {
            err = error(400, "ActionParameterValueFormatError", {mask_url(uri), "ImageURI", action},
                        "Give an http, https, ftp, ftps, tftp or cifs URL of the package, the "
                        "file:// URL of a package file on the chassis manager, or upload it to "
                        "the MultipartHttpPushUri.");
            return;
        }
        req.url = scheme + uri.substr(scheme.size());
        req.image = mask_url(req.url);
        // Credentials inside the URL travel as the fetch's user and
        // password instead, so that no URL handed to the library (and its
        // log) carries them.
        if (req.image != req.url) {
            const size_t hostStart = req.url.find("://") + 3;
            const size_t pathStart = req.url.find('/', hostStart);
            const size_t at = req.url.rfind('@', pathStart);
            std::string userinfo = req.url.substr(hostStart, at - hostStart);
            const size_t colon = userinfo.find(':');
            std::string user, pass;
            const bool okUser = percent_decode(userinfo.substr(0, colon), user);
            const bool okPass =
                colon == std::string::npos || percent_decode(userinfo.substr(colon + 1), pass);
            if (!okUser || !okPass) {
                err = error(400, "ActionParameterValueFormatError",
                            {req.image, "ImageURI", action});
                return;
            }
            req.user = user;
            // An empty user leaves hasUser false, while a colon always marks a password, even an
            // empty one.
            req.hasUser = !user.empty();
            if (colon != std::string::npos) {
                req.password = pass;
                req.hasPassword = true;
            }
            // The local copies holding the password are overwritten once it is stored in req.
            std::fill(userinfo.begin(), userinfo.end(), '\0');
            std::fill(pass.begin(), pass.end(), '\0');
            req.url = req.url.substr(0, hostStart) + req.url.substr(at + 1);
            req.image = req.url;
        }
        // Explicit Username and Password replace the ones taken from the URL.
        for (const char *k : {"Username", "Password"}) {
            if (!j.contains(k))
                continue;
            if (!j[k].is_string())
                return typeError(k, std::string(k) == "Password" ? json("***") : j[k]);
            if (std::string(k) == "Username") {
                req.user = j[k].get<std::string>();
                req.hasUser = true;
            } else {
                req.password = j[k].get<std::string>();
                req.hasPassword = true;
            }
        }
    }
    if (j.contains("ForceUpdate")) {
        if (!j["ForceUpdate"].is_boolean())
            return typeError("ForceUpdate", j["ForceUpdate"]);
        // Only a true ForceUpdate sets the flag; false leaves req.flags as it was.
        if (j["ForceUpdate"].get<bool>())
            req.flags |= UPD_FLAG_FORCE;
    }
    if (j.contains("Oem")) {
        const json &oem = j["Oem"];
        if (!oem.is_object())
            return typeError("Oem", oem);
        if (oem.contains("Zokfw")) {
            const json &z = oem["Zokfw"];
            if (!z.is_object())
                return typeError("Oem/Zokfw", z);
            // Only OverridePower is known inside Oem/Zokfw; other keys of Oem besides Zokfw are
            // not checked.
            for (auto it = z.begin(); it != z.end(); ++it) {
                if (it.key() != "OverridePower") {
                    err = simple ? error(400, "ActionParameterUnknown",
                                         {action, "Oem/Zokfw/" + it.key()})
                                 : error(400, "PropertyUnknown", {"Oem/Zokfw/" + it.key()});
                    return;
                }
            }
            if (z.contains("OverridePower")) {
                if (!z["OverridePower"].is_boolean())
                    return typeError("Oem/Zokfw/OverridePower", z["OverridePower"]);
                if (z["OverridePower"].get<bool>())
                    req.flags |= UPD_FLAG_OVERRIDE_POWER;
            }
        }
    }
    // Without Targets, or with an empty list, all applicable components are updated.
    req.all = true;
    if (j.contains("Targets")) {
        const json &t = j["Targets"];
        if (!t.is_array())
            return typeError("Targets", t);
        for (const json &e : t) {
            if (!e.is_string())
                return typeError("Targets", e);
            std::string target = e.get<std::string>();
            // Targets are inventory URIs; trailing slashes are ignored and the Id after the prefix
            // must match exactly, an FQDD in its percent-encoded form.
            while (target.size() > 1 && target.back() == '/')
                target.pop_back();
            const std::string prefix = std::string(kInventory) + "/";
            const InvItem *item = nullptr;
            if (target.compare(0, prefix.size(), prefix) == 0)
                item = item_by_id(target.substr(prefix.size()));
            if (item == nullptr) {
                err = simple ? error(400, "ActionParameterValueNotInList",
                                     {zokfwctl::printable(e.get<std::string>()), "Targets", action})
                             : error(400, "PropertyValueNotInList",
                                     {zokfwctl::printable(e.get<std::string>()), "Targets"});
                return;
            }
            // A component named twice is kept once, in first-seen order.
            if (std::find(req.indexes.begin(), req.indexes.end(), item->index) ==
                req.indexes.end())
                req.indexes.push_back(item->index);
        }
        req.all = req.indexes.empty();
    }
    ok = true;
}

Task *Service::active_task()
{
    // The first task, in string order of the ids, that is New, Running or Finishing; null when
    // there is none.
    for (auto &e : tasks_)
        if (e.second.state == "New" || e.second.state == "Running" ||
            e.second.state == "Finishing")
            return &e.second;
    return nullptr;
}

std::string Service::task_file(const std::string &id, const char *suffix) const
{
    // A task's files share its id as their stem: ".json" is the saved task, ".started" and ".exit"
    // are the markers handed to the update call, ".download" and ".download.lock" are the
    // downloader's state and lock.
    return taskDir_ + "/" + id + suffix;
}

void Service::submit(UpdateRequest req, Reply reply)
{
    // An uploaded package is removed before a refusal is sent, since no task will own it.
    auto refuse = [this, req](Reply &r, Response resp) {
        if (!req.upload.empty())
            ::unlink(req.upload.c_str());
        r(std::move(resp));
    };
    // A quick local check before asking the library, which also knows of updates begun outside
    // this daemon.
    if (active_task() != nullptr)
        return refuse(reply, error(503, "ServiceTemporarilyUnavailable",
                                   {std::to_string(kRetryAfter)},
                                   "Another update is running; retry when it has ended."));
    call({{"op", "busy"}}, [this, req, reply, refuse](bool ok, const json &r) mutable {
        if (!ok)
            return refuse(reply, error(500, "InternalError"));
        // active_task is checked again because another request may have made a task while the call
        // was pending.
        if (r.value("busy", false) || active_task() != nullptr)
            return refuse(reply, error(503, "ServiceTemporarilyUnavailable",
                                       {std::to_string(kRetryAfter)},
                                       "Another update is running; retry when it has ended."));
        Task t;
        // Ids count up from one past the highest id loaded.
        t.id = std::to_string(nextTask_++);
        t.start = now_seconds();
        t.image = req.image;
        // A URL that needed credentials is not kept with the task, since the credentials are not
        // kept either; recover therefore cannot restart such a task.
        t.needsCredentials = req.hasUser || req.hasPassword;
        if (!t.needsCredentials)
            t.url = req.url;
        t.all = req.all;
        t.indexes = req.indexes;
        t.flags = req.flags;
        t.upload = req.upload;
        t.messages.push_back(message("TaskEvent.1.0.3.TaskStarted", {t.id}));
        // Only the newest finished tasks are kept.
        std::vector<std::string> done;
        for (const auto &e : tasks_)
            if (e.second.state != "New" && e.second.state != "Running")
                done.push_back(e.first);
        std::sort(done.begin(), done.end(), [](const std::string &a, const std::string &b) {
            return std::stoull(a) < std::stoull(b);
        });
        // The oldest finished tasks go until kKeptTasks - 1 remain, leaving room for the new one:
        // with 105 finished, the 6 oldest are removed and 99 stay.
        for (size_t i = 0; i + kKeptTasks < done.size() + 1 && i < done.size(); ++i) {
            ::unlink(task_file(done[i], ".json").c_str());
            tasks_.erase(done[i]);
        }
        // stored refers to the element in the map, which the calls below change in place.
        Task &stored = tasks_[t.id] = t;
        save(stored);
        log_line("task %s: update of %s from %s", stored.id.c_str(),
                 stored.all ? "all applicable components"
                            : (std::to_string(stored.indexes.size()) + " component(s)").c_str(),
                 zokfwctl::printable(stored.image).c_str());
        Response resp = json_response(task_json(stored), 202);
        resp.headers.push_back({"Location", std::string(kMonitors) + "/" + stored.id});
        // The answer goes out before the request is started, so the client holds the monitor URI
        // even when starting fails at once.
        reply(std::move(resp));
        start_request(stored, req.url, req.user, req.password, req.hasUser, req.hasPassword);
        // The credentials were used only by start_request, and the password is then blanked in
        // this callback's copy.
        std::fill(req.password.begin(), req.password.end(), '\0');
    });
}

void Service::start_request(Task &t, const std::string &url, const std::string &user,
                            const std::string &password, bool hasUser, bool hasPassword)
{
    // A URL that downloads_itself accepts is fetched first by a separate downloader; an upload or
    // any other URL goes straight to the update, which fetches it itself.
    if (t.upload.empty() && downloads_itself(url))
        return launch_download(t, url, user, password, hasUser, hasPassword);
    launch(t, url, user, password, hasUser, hasPassword);
}

void Service::launch_download(Task &t, const std::string &url, const std::string &user,
                              const std::string &password, bool hasUser, bool hasPassword)
{
    // The download is the task's first half: 0 percent here, up to 50 through follow_download.
    t.state = "Running";
    t.requestStep = "downloading";
    t.percent = 0;
    t.download = {{"state", "Running"}, {"received", 0}, {"total", 0}, {"rate", 0},
                  {"attempt", 1}};
    // downloading stays false until the library confirms the downloader started; poll follows the
    // download only after that.
    t.downloading = false;
    t.messages.push_back(
        message("Update.1.2.0.TransferringToComponent", {t.image, "chassis manager"}));
    save(t);
    log_line("task %s: downloading %s", t.id.c_str(), zokfwctl::printable(t.image).c_str());
    // The downloader writes its progress to the task's .download file, which follow_download
    // reads.
    json msg = {{"op", "download"}, {"url", url}, {"state", task_file(t.id, ".download")}};
    if (hasUser)
        msg["user"] = user;
    if (hasPassword)
        msg["password"] = password;
    const std::string id = t.id;
    call(std::move(msg), [this, id](bool ok, const json &reply) {
        // The task is looked up again by id, since the map may have changed; one no longer Running
        // is left as it is.
        auto it = tasks_.find(id);
        if (it == tasks_.end() || it->second.state != "Running")
            return;
        Task &task = it->second;
        // A helper that died after starting the downloader left it running:
        // it is followed like any other.
        const bool running = !ok && lock_held(task_file(id, ".download.lock"));
        // A refusal, or a helper that died with no downloader holding the lock, fails the task
        // with the library's message or a stopped helper.
        if (!running && (!ok || !reply.value("ok", false)))
            return fail_task(task, "Update.1.2.0.TransferFailed", {task.image, "chassis manager"},
                             "The download could not be started: " +
                                 (ok ? reply.value("message", std::string("internal error"))
                                     : std::string("the library helper stopped")) +
                                 ".");
        // From here poll calls follow_download every 250 ms, the first time after 100 ms.
        task.downloading = true;
        save(task);
        schedule_poll(100);
    });
}

void Service::follow_download(Task &t)
{
    // Each tick copies the downloader's progress into t.download, and acts only once the
    // downloader is done or gone: a good file starts the update from the copy, anything else fails
    // the task.
    const std::string statePath = task_file(t.id, ".download");
    // The lock first: a downloader that ends between the two looks has
    // written its end before it let go.
    const bool alive = lock_held(statePath + ".lock");
    std::string text;
    // A missing, unreadable or unparsable state file gives a non-object and no progress this tick.
    json state = read_file(statePath, text, 64 * 1024) ? json::parse(text, nullptr, false)
                                                        : json();
    if (state.is_object()) {
        // Only unsigned numbers are copied, so a bad field keeps the last value seen.
        for (const char *k : {"received", "total", "rate"})
            if (state[k].is_number_unsigned())
                t.download[k] = state[k];
        if (state["attempt"].is_number_unsigned())
            t.download["attempt"] = state["attempt"];
        const uint64_t received = t.download.value("received", uint64_t(0));
        // The download fills 0 to 50 percent, with received capped at total: 30 MB of 60 MB gives
        // 25.
        const uint64_t total = t.download.value("total", uint64_t(0));
        // The task's figure never goes back, though the bytes may (a server
        // without ranges sends the whole file again).
        if (total != 0)
            t.percent = std::max(
                t.percent, static_cast<int>(std::min<uint64_t>(received, total) * 50 / total));
    }
    // Not done and the lock still held: the downloader is working, so wait for the next tick.
    const bool done = state.is_object() && state.value("done", false);
    if (!done && alive)
        return;
    // forget removes the state and lock files and ends the following.
    auto forget = [&] {
        ::unlink(statePath.c_str());
        ::unlink((statePath + ".lock").c_str());
        t.downloading = false;
    };
    if (!done) {
        // The library's file of a downloader that was killed: only a name
        // of that form in the package directory is taken.
        const std::string partial = state.is_object() ? str_or(state, "partial") : "";
        const std::string prefix =
            paths::resolve(paths::kPackageDir) + "/" + paths::kDownloadPrefix;
        char real[PATH_MAX];
        const std::string realPrefix =
            ::realpath(paths::resolve(paths::kPackageDir).c_str(), real) != nullptr
                ? std::string(real) + "/" + paths::kDownloadPrefix
                : prefix;
        // Only a name exactly six characters longer than the prefix, with no further '/', is
        // removed, e.g. "<package dir>/zok_Ab12Cd"; the prefix uses the package directory's real
        // path when it resolves.
        if (partial.size() == realPrefix.size() + 6 &&
            partial.compare(0, realPrefix.size(), realPrefix) == 0 &&
            partial.find('/', realPrefix.size()) == std::string::npos)
            ::unlink(partial.c_str());
        forget();
        t.download["state"] = "Exception";
        return fail_task(t, "Update.1.2.0.TransferFailed", {t.image, "chassis manager"},
                         "The download ended without a result: its process was stopped (by a "
                         "restart of the chassis manager or a signal); nothing was changed. "
                         "Submit the update again.");
    }
    const std::string path = str_or(state, "path");
    struct stat st;
    // Success needs rc 0, a path, and the file still present; the update then reads the local copy
    // with no credentials.
    if (state.value("rc", -1) == 0 && !path.empty() && ::stat(path.c_str(), &st) == 0) {
        forget();
        t.download["state"] = "Completed";
        t.download["rate"] = 0;
        t.localCopy = path;
        log_line("task %s: downloaded %s in %u attempt(s)", t.id.c_str(),
                 zokfwctl::human_bytes(static_cast<uint64_t>(st.st_size), "bytes").c_str(),
                 t.download.value("attempt", 1u));
        return launch(t, "file://" + path, "", "", false, false);
    }
    // On any other end a file the downloader named is removed before the task fails with its
    // reason.
    if (!path.empty())
        ::unlink(path.c_str());
    forget();
    t.download["state"] = "Exception";
    t.download["rate"] = 0;
    const std::string why = state.value("reason", std::string("the downloaded file is missing"));
    fail_task(t, "Update.1.2.0.TransferFailed", {t.image, "chassis manager"},
              "The package could not be downloaded: " + why + ".");
}

void Service::launch(Task &t, const std::string &url, const std::string &user,
                     const std::string &password, bool hasUser, bool hasPassword)
{
    t.state = "Running";
    // Without a prior download the update fetches the package itself and is shown as downloading
    // at 5 percent; after one it is preparing at 50.
    t.requestStep = t.download.is_null() ? "downloading" : "preparing";
    t.percent = t.download.is_null() ? 5 : 50;
    save(t);
    // The URL sent is an upload first, then the daemon's downloaded copy, then the given URL.
    json msg = {{"op", "update"},
                 {"url", t.upload.empty() ? url : "file://" + t.upload},
                 {"all", t.all},
                 {"indexes", t.indexes},
                 {"flags", t.flags},
                 {"started", task_file(t.id, ".started")},
                 {"exit", task_file(t.id, ".exit")}};
    if (!t.upload.empty())
        msg["url"] = "file://" + t.upload;
    if (!t.localCopy.empty()) {
        // The daemon's download: the update removes it when done, and
        // every failure before the start removes it at once.
        msg["url"] = "file://" + t.localCopy;
        // owned hands removal of the copy to the library, and source gives the original image
        // name.
        msg["owned"] = true;
        msg["source"] = t.image;
    }
    if (hasUser)
        msg["user"] = user;
    if (hasPassword)
        msg["password"] = password;
    const std::string id = t.id;
    // The callback carries only the id, and started() looks the task up again.
    call(std::move(msg),
              [this, id](bool ok, const json &reply) { started(id, ok, reply); });
}

void Service::fail_task(Task &t, const std::string &messageId, const std::vector<std::string> &args,
                        const std::string &reason)
{
    // The task ends as Exception and Critical at 100 percent, its request step "failed".
    t.state = "Exception";
    t.status = "Critical";
    t.percent = 100;
    t.end = now_seconds();
    t.requestStep = "failed";
    json m = message(messageId, args, reason);
    // The reason is appended to the registry message text as well as passed to message().
    if (!reason.empty())
        m["Message"] = m["Message"].get<std::string>() + " " + reason;
    t.messages.push_back(m);
    // Unfinished components take the same reason; finished ones keep their result.
    for (TaskComponent &c : t.comps) {
        if (c.state == "Pending" || c.state == "Running") {
            c.state = "Exception";
            c.step = "failed";
            c.result = "failed";
            c.reason = reason;
            c.end = t.end;
        }
    }
    t.messages.push_back(message("TaskEvent.1.0.3.TaskAborted", {t.id}));
    // An uploaded package goes with a failed task.
    if (!t.upload.empty()) {
        ::unlink(t.upload.c_str());
        t.upload.clear();
    }
    // A download that no update took over goes with the task.
    if (!t.localCopy.empty() && !t.started)
        ::unlink(t.localCopy.c_str());
    t.localCopy.clear();
    // A download still shown as running is marked failed with the task.
    if (t.download.is_object() && t.download.value("state", "") == "Running")
        t.download["state"] = "Exception";
    ::unlink(task_file(t.id, ".started").c_str());
    save(t);
    log_line("task %s: failed: %s", t.id.c_str(), reason.c_str());
}

void Service::started(const std::string &id, bool ok, const json &reply)
{
    auto it = tasks_.find(id);
    if (it == tasks_.end())
        return;
    Task &t = it->second;
    struct stat st;
    if (!ok) {
        // The helper died; whether the back end started is on disk.
        if (::stat(task_file(id, ".started").c_str(), &st) == 0) {
            // The update runs without the library's reply, so it is followed as recovered, and
            // poll gives up on it once two idle checks in a row find no update running.
            t.started = true;
            t.recovered = true;
            save(t);
            return;
        }
        return fail_task(t, "Base.1.19.0.InternalError", {},
                         "The library helper stopped before the update started; nothing was "
                         "changed.");
    }
    // A refusal is sorted by stage into a transfer, verification or general failure; busy means
    // another update began first.
    if (!reply.value("ok", false)) {
        if (reply.value("busy", false))
            return fail_task(t, "Base.1.19.0.ServiceTemporarilyUnavailable",
                             {std::to_string(kRetryAfter)},
                             "Another update started meanwhile; nothing was changed.");
        const std::string stage = reply.value("stage", "");
        const std::string why = reply.value("message", "the update could not be started");
        if (stage == "fetch")
            return fail_task(t, "Update.1.2.0.TransferFailed", {t.image, "chassis manager"},
                             "The package could not be fetched: " + why + ".");
        if (stage == "package")
            return fail_task(t, "Update.1.2.0.VerificationFailed", {t.image, "chassis manager"},
                             "The package was refused: " + why + ".");
        return fail_task(t, "Base.1.19.0.GeneralError", {}, why + ".");
    }
    t.started = true;
    // chassis marks a chassis package, which finalize credits for selected components by matching
    // versions.
    t.chassis = reply.value("chassis", false);
    const json &records = reply["records"];
    const json &inventory = reply["inventory"];
    // The reply's inventory, when present, replaces the service's.
    if (inventory.is_array() && !inventory.empty())
        rebuild_inventory(inventory);
    // target is the version of the package record the component matched, empty when match is
    // absent or out of range.
    auto component = [&](const json &e) {
        TaskComponent tc;
        tc.index = e.value("index", 0u);
        tc.fqdd = str_or(e, "fqdd");
        tc.name = str_or(e, "name");
        tc.before = str_or(e, "version");
        tc.applies = e.value("applies", false);
        if (e["match"].is_number_unsigned() && records.is_array() &&
            e["match"].get<size_t>() < records.size())
            tc.target = str_or(records[e["match"].get<size_t>()], "version");
        return tc;
    };
    t.comps.clear();
    if (inventory.is_array()) {
        if (t.all) {
            // The components an update of all is sent to: a chassis
            // package's force-only entries only when forced.
            for (const json &e : inventory)
                if (e.value("sent", e.value("applies", false)))
                    t.comps.push_back(component(e));
        } else {
            // Selected components keep the order of the request's indexes; an index missing from
            // the reply's inventory gets no entry.
            for (uint32_t idx : t.indexes)
                for (const json &e : inventory)
                    if (e.value("index", 0u) == idx)
                        t.comps.push_back(component(e));
        }
    }
    for (const TaskComponent &c : t.comps)
        t.messages.push_back(message("Update.1.2.0.TargetDetermined", {c.fqdd, t.image}));
    // No component at all is reported as its own message.
    if (t.comps.empty())
        t.messages.push_back(message("Update.1.2.0.NoTargetsDetermined", {t.image}));
    t.messages.push_back(message("Update.1.2.0.UpdateInProgress"));
    t.requestStep = "preparing";
    // From here observe moves the percentage from the base up to 95.
    t.percent = update_base_percent(t);
    save(t);
    schedule_poll(100);
}

void Service::schedule_poll(unsigned ms)
{
    if (stopping_)
        return;
    // One timer serves all polling: expires_after cancels any pending wait, whose handler then
    // gets an error code and skips poll.
    pollTimer_.expires_after(std::chrono::milliseconds(ms));
    pollTimer_.async_wait([this](const boost::system::error_code &ec) {
        std::lock_guard<std::mutex> lock(mu_);
        // A cancelled wait, from stop or a newer schedule, does nothing.
        if (!ec)
            poll();
    });
}

void Service::observe(Task &t)
{
    ZokFWUpSharedMem snap;
    // Without a readable shared block the task is left as it was for this tick.
    if (getZokFWUpSharedMem() != 0 || !snapshot_block(snap))
        return;
    const uint32_t request = snap.currentStatus;
    const std::string current = field_text(snap.currentFqdd, sizeof snap.currentFqdd);
    uint32_t allStatus = 0;
    bool haveAll = false;
    for (unsigned i = 0; i < ZOKFW_STATUS_SLOTS; ++i)
        if (field_text(snap.slots[i].fqdd, 256) == "ALL") {
            haveAll = true;
            allStatus = snap.slots[i].status;
        }
    // The task's public form before the changes, so the file is written only when something shown
    // has changed.
    const std::string before = dump(task_json(t));
    if (request != UPD_STATUS_NONE)
        t.requestStep = step_word(request);
    const int64_t now = now_seconds();
    double done = 0;
    for (TaskComponent &c : t.comps) {
        // Components that have ended are counted whole and never touched again.
        if (c.state == "Completed" || c.state == "Exception") {
            done += 1;
            continue;
        }
        bool own = false;
        uint32_t s = UPD_STATUS_NONE;
        // A slot name is compared with the FQDD cut to the field width less its terminator.
        const std::string key = c.fqdd.substr(0, ZOKFW_FQDD_FIELD - 1);
        for (unsigned i = 0; i < ZOKFW_STATUS_SLOTS && !key.empty(); ++i)
            if (field_text(snap.slots[i].fqdd, 256) == key) {
                own = true;
                s = snap.slots[i].status;
            }
        // In an update of all, a component without a slot of its own follows the ALL slot until
        // that slot says complete.
        if (!own && haveAll && t.all && allStatus != UPD_STATUS_COMPLETE)
            s = allStatus;
        // The request-wide step stands for a component whose turn has not
        // come yet.
        if (own && s == UPD_STATUS_PREPARING && snap.currentIndex != 0xffffffffu &&
            current != c.fqdd)
            s = UPD_STATUS_NONE;
        // Each component in progress counts half and each ended one whole: base 10 with four
        // components, one done and one in progress, gives 10 + 85 * 1.5 / 4 = 41 percent after
        // truncation.
        if (s == UPD_STATUS_IN_PROGRESS) {
            c.state = "Running";
            c.step = step_word(s);
            if (!c.start)
                c.start = now;
            done += 0.5;
        } else if (s == UPD_STATUS_COMPLETE && own) {
            c.state = "Completed";
            c.step = "complete";
            c.result = "updated";
            if (!c.start)
                c.start = now;
            c.end = now;
            done += 1;
        } else if (zokfwctl::status_is_failure(s)) {
            c.state = "Exception";
            c.step = "failed";
            c.result = "failed";
            c.reason = reason_words(s);
            c.end = now;
            done += 1;
        } else if (s != UPD_STATUS_NONE) {
            c.step = step_word(s);
        }
    }
    if (!t.comps.empty()) {
        const int base = update_base_percent(t);
        // Capped at 95; only finalize sets 100.
        t.percent = std::min(95, base + static_cast<int>((95 - base) * done / t.comps.size()));
    }
    if (dump(task_json(t)) != before)
        save(t);
}

void Service::poll()
{
    // One tick: follow a download, or watch a started update and look for its result, or else
    // watch for updates from elsewhere; every branch reschedules itself.
    if (stopping_)
        return;
    Task *t = active_task();
    if (t != nullptr && !t->started && t->downloading && t->state == "Running") {
        follow_download(*t);
        schedule_poll(250);
        return;
    }
    if (t != nullptr && t->started && t->state == "Running") {
        observe(*t);
        std::string rcText;
        // An .exit file ends the update with its number, read by atoi, so unreadable text gives 0.
        if (read_file(task_file(t->id, ".exit"), rcText, 64)) {
            // Every eighth tick, about every 2 seconds at 250 ms, and only while the library
            // client is idle, the library is asked whether an update still runs.
            finalize(t->id, true, std::atoi(rcText.c_str()));
        } else if (++t->idleChecks % 8 == 0 && lib_.idle()) {
            // No result yet: a back end that died without one (killed) has
            // let go of the update lock, which the library then recovers.
            const std::string id = t->id;
            call({{"op", "busy"}}, [this, id](bool ok, const json &r) {
                auto it = tasks_.find(id);
                if (!ok || it == tasks_.end() || it->second.state != "Running")
                    return;
                Task &task = it->second;
                struct stat st;
                // A result that appeared meanwhile is left to the next tick.
                if (::stat(task_file(id, ".exit").c_str(), &st) == 0)
                    return;
                // A missing busy field counts as busy; a running update clears recovered and
                // restarts the two-answer count.
                if (r.value("busy", true)) {
                    task.recovered = false;
                    return;
                }
                // Two idle answers in a row with no .exit finalize the task without a result.
                if (task.recovered)
                    return finalize(id, false, 0);
                task.recovered = true; // once more before giving up on it
            });
        }
        schedule_poll(250);
        return;
    }
    // No update of ours: one started elsewhere (zokfwctl) may change the
    // inventory, and its end is when the copy is read again.
    ZokFWUpSharedMem snap;
    if (getZokFWUpSharedMem() == 0 && snapshot_block(snap)) {
        const uint32_t s = snap.currentStatus;
        const bool final = s == UPD_STATUS_COMPLETE || zokfwctl::status_is_failure(s);
        // A final status different from the last one seen, once a non-zero one has been seen,
        // starts one inventory read.
        if (final && lastSeenRequest_ != s && lastSeenRequest_ != 0 && !invRefreshing_)
            refresh_inventory(nullptr);
        // lastSeenRequest_ holds the last non-zero status.
        lastSeenRequest_ = s == 0 ? lastSeenRequest_ : s;
        if (!final && s != 0)
            lastSeenRequest_ = s;
    }
    // Until an inventory has ever loaded, a read is retried every 30 seconds.
    if (!invLoaded_ && now_seconds() - invTried_ >= 30 && !invRefreshing_)
        refresh_inventory(nullptr);
    schedule_poll(1000);
}

void Service::finalize(const std::string &id, bool haveRc, int rc)
{
    auto it = tasks_.find(id);
    // Only a Running task is finalized, so a second result for the same task does nothing.
    if (it == tasks_.end() || it->second.state != "Running")
        return;
    // Finishing takes the task out of poll's update branch while the inventory is read for the
    // versions after the update.
    it->second.state = "Finishing";
    refresh_inventory([this, id, haveRc, rc]() {
        auto it2 = tasks_.find(id);
        if (it2 == tasks_.end())
            return;
        Task &t = it2->second;
        // Back to Running only so observe records the last snapshot; the state is decided again
        // below.
        t.state = "Running";
        observe(t);
        ZokFWUpSharedMem snap;
        uint32_t request = UPD_STATUS_NONE;
        uint32_t allStatus = UPD_STATUS_NONE;
        // Slot statuses by FQDD, with the ALL slot kept apart.
        std::map<std::string, uint32_t> slots;
        if (getZokFWUpSharedMem() == 0 && snapshot_block(snap)) {
            request = snap.currentStatus;
            for (unsigned i = 0; i < ZOKFW_STATUS_SLOTS; ++i) {
                const std::string f = field_text(snap.slots[i].fqdd, 256);
                if (f == "ALL")
                    allStatus = snap.slots[i].status;
                else if (!f.empty())
                    slots[f] = snap.slots[i].status;
            }
        }
        const int64_t now = now_seconds();
        unsigned updated = 0, failed = 0;
        for (TaskComponent &c : t.comps) {
            std::string after;
            // after is the version the refreshed inventory now shows at the component's index.
            for (const InvItem &i : inv_)
                if (i.index == c.index && i.version.is_string())
                    after = i.version.get<std::string>();
            auto slot = slots.find(c.fqdd.substr(0, ZOKFW_FQDD_FIELD - 1));
            const bool own = slot != slots.end();
            // Without a slot of its own, a component of an update of all takes the ALL status.
            const uint32_t s = own ? slot->second : (t.all ? allStatus : UPD_STATUS_NONE);
            bool ok = own && s == UPD_STATUS_COMPLETE;
            // A chassis package goes to the providers in one request; the
            // components it carried are not visited one by one.
            if (!ok && t.chassis && !t.all && request == UPD_STATUS_COMPLETE &&
                !c.target.empty() && after == c.target)
                ok = true;
            if (ok) {
                c.state = "Completed";
                c.step = "complete";
                c.result = "updated";
                c.reason = nullptr;
                ++updated;
                t.messages.push_back(message("Update.1.2.0.UpdateSuccessful", {c.fqdd, t.image}));
            } else {
                std::string why;
                // The reason is the first that applies: the component's failure, the request's
                // failure, a back end that ended mid-component, a package that did not apply, or
                // plain "not updated".
                if (zokfwctl::status_is_failure(s))
                    why = reason_words(s);
                else if (zokfwctl::status_is_failure(request))
                    why = reason_words(request);
                else if (!haveRc && s == UPD_STATUS_IN_PROGRESS)
                    why = "the update process ended before it finished this component";
                else if (!c.applies)
                    why = "not updated: the package does not apply to this component";
                else
                    why = "not updated";
                c.state = "Exception";
                c.step = "failed";
                c.result = "failed";
                c.reason = why;
                ++failed;
                t.messages.push_back(message("Update.1.2.0.ApplyFailed", {t.image, c.fqdd}, why));
            }
            // A component never seen starting is given the task's start.
            if (!c.start)
                c.start = t.start;
            c.end = now;
        }
        t.end = now;
        t.percent = 100;
        // The request step is the final status when one is shown, otherwise derived from the
        // counts.
        t.requestStep = zokfwctl::status_is_failure(request) || request == UPD_STATUS_COMPLETE
                            ? step_word(request)
                            : (updated > 0 && failed == 0 ? "complete" : "failed");
        (void)rc;
        // All updated is Completed and OK, some updated is Completed and Warning, none (including
        // no components) is Exception and Critical.
        if (updated > 0 && failed == 0) {
            t.state = "Completed";
            t.status = "OK";
            t.messages.push_back(message("TaskEvent.1.0.3.TaskCompletedOK", {t.id}));
        } else if (updated > 0) {
            t.state = "Completed";
            t.status = "Warning";
            t.messages.push_back(message("TaskEvent.1.0.3.TaskCompletedWarning", {t.id}));
        } else {
            t.state = "Exception";
            t.status = "Critical";
            if (t.comps.empty()) {
                const std::string why = zokfwctl::status_is_failure(request)
                                            ? reason_words(request)
                                            : "no component was updated";
                t.messages.push_back(message("Update.1.2.0.ApplyFailed",
                                             {t.image, "chassis manager"}, why));
            }
            t.messages.push_back(message("TaskEvent.1.0.3.TaskAborted", {t.id}));
        }
        if (!haveRc)
            log_line("task %s: the update back end ended without a result (killed?)",
                     t.id.c_str());
        log_line("task %s: %s (%u updated, %u not)", t.id.c_str(), t.state.c_str(), updated,
                 failed);
        if (!t.upload.empty()) {
            ::unlink(t.upload.c_str());
            t.upload.clear();
        }
        // The library removes the downloaded copy; a back end that was
        // killed cannot have.
        if (!t.localCopy.empty()) {
            ::unlink(t.localCopy.c_str());
            t.localCopy.clear();
        }
        // The task is saved before its markers are removed, so a restart in between finds a
        // finished task.
        save(t);
        ::unlink(task_file(t.id, ".exit").c_str());
        ::unlink(task_file(t.id, ".started").c_str());
    });
}

// ---------------------------------------------------------------------------
// Tasks on disk

void Service::save(const Task &t)
{
    // All fields needed to follow or resume the task after a restart are written.
    json comps = json::array();
    for (const TaskComponent &c : t.comps)
        comps.push_back({{"index", c.index},     {"fqdd", c.fqdd},     {"name", c.name},
                         {"step", c.step},       {"state", c.state},   {"result", c.result},
                         {"reason", c.reason},   {"start", c.start},   {"end", c.end},
                         {"applies", c.applies}, {"before", c.before}, {"target", c.target}});
    // Finishing is stored as Running, so a restart during finalize follows the task again.
    json j = {{"id", t.id},
              {"state", t.state == "Finishing" ? "Running" : t.state},
              {"status", t.status},
              {"percent", t.percent},
              {"start", t.start},
              {"end", t.end},
              {"image", t.image},
              {"url", t.url},
              {"needsCredentials", t.needsCredentials},
              {"all", t.all},
              {"indexes", t.indexes},
              {"flags", t.flags},
              {"started", t.started},
              {"chassis", t.chassis},
              {"upload", t.upload},
              {"download", t.download},
              {"downloading", t.downloading},
              {"localCopy", t.localCopy},
              {"requestStep", t.requestStep},
              {"components", comps},
              {"messages", t.messages}};
    // The file is replaced whole, with mode 0600; a failure is only logged.
    if (!write_file_atomic(task_file(t.id, ".json"), dump(j) + "\n", 0600))
        log_line("cannot write the task file %s", task_file(t.id, ".json").c_str());
}

void Service::load_tasks()
{
    // A missing task directory simply loads nothing.
    DIR *d = ::opendir(taskDir_.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = ::readdir(d)) {
        const std::string n = e->d_name;
        // Files with ".tmp-" in their names are leftovers of interrupted atomic writes and are
        // removed.
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0)
            names.push_back(n);
        else if (n.find(".tmp-") != std::string::npos)
            ::unlink((taskDir_ + "/" + n).c_str());
    }
    ::closedir(d);
    for (const std::string &n : names) {
        std::string text;
        if (!read_file(taskDir_ + "/" + n, text, 4 << 20))
            continue;
        json j = json::parse(text, nullptr, false);
        // An unparsable file, or one without a string id, is skipped with a log line.
        if (j.is_discarded() || !j.is_object() || !j["id"].is_string()) {
            log_line("ignoring the unreadable task file %s", n.c_str());
            continue;
        }
        Task t;
        try {
            // Only ids of 1 to 18 decimal digits are taken, so the stoull below cannot overflow:
            // 18 digits stay below 10^18.
            t.id = j["id"];
            if (t.id.empty() || t.id.find_first_not_of("0123456789") != std::string::npos ||
                t.id.size() > 18)
                continue;
            // Missing fields take these defaults; a value of the wrong type throws from value()
            // and the whole file is skipped.
            t.state = j.value("state", "Exception");
            t.status = j.value("status", "OK");
            t.percent = j.value("percent", 0);
            t.start = j.value("start", int64_t(0));
            t.end = j.value("end", int64_t(0));
            t.image = j.value("image", "");
            t.url = j.value("url", "");
            t.needsCredentials = j.value("needsCredentials", false);
            t.all = j.value("all", false);
            t.indexes = j.value("indexes", std::vector<uint32_t>());
            t.flags = j.value("flags", 0u);
            t.started = j.value("started", false);
            t.chassis = j.value("chassis", false);
            t.upload = j.value("upload", "");
            t.download = j.value("download", json(nullptr));
            // A download entry that is neither null nor an object is dropped.
            if (!t.download.is_null() && !t.download.is_object())
                t.download = nullptr;
            t.downloading = j.value("downloading", false);
            t.localCopy = j.value("localCopy", "");
            t.requestStep = j.value("requestStep", "waiting");
            t.messages = j.value("messages", json::array());
            for (const json &c : j.value("components", json::array())) {
                TaskComponent tc;
                tc.index = c.value("index", 0u);
                tc.fqdd = c.value("fqdd", "");
                tc.name = c.value("name", "");
                tc.step = c.value("step", "waiting");
                tc.state = c.value("state", "Pending");
                tc.result = c.value("result", json(nullptr));
                tc.reason = c.value("reason", json(nullptr));
                tc.start = c.value("start", int64_t(0));
                tc.end = c.value("end", int64_t(0));
                // applies defaults to true for components saved without it.
                tc.applies = c.value("applies", true);
                tc.before = c.value("before", "");
                tc.target = c.value("target", "");
                t.comps.push_back(tc);
            }
        } catch (const std::exception &) {
            log_line("ignoring the malformed task file %s", n.c_str());
            continue;
        }
        // nextTask_ ends one past the highest id loaded, so new tasks never reuse a saved id.
        nextTask_ = std::max<uint64_t>(nextTask_, std::stoull(t.id) + 1);
        tasks_[t.id] = t;
    }
}

void Service::recover(Task &t)
{
    struct stat st;
    // Either marker shows the back end started, even when the task file did not record it.
    const bool markerStarted = ::stat(task_file(t.id, ".started").c_str(), &st) == 0 ||
                               ::stat(task_file(t.id, ".exit").c_str(), &st) == 0;
    if (t.started || markerStarted) {
        t.started = true;
        t.state = "Running";
        // recovered makes poll give up after two idle checks in a row if no update is found
        // running.
        t.recovered = true;
        // Components of selected indexes are rebuilt from the inventory when the task saved none;
        // an update of all gets none here.
        if (t.comps.empty() && !t.all) {
            for (uint32_t idx : t.indexes)
                for (const InvItem &c : inv_)
                    if (c.index == idx) {
                        TaskComponent tc;
                        tc.index = c.index;
                        tc.fqdd = c.fqdd.is_string() ? c.fqdd.get<std::string>() : "";
                        tc.name = c.name.is_string() ? c.name.get<std::string>() : "";
                        t.comps.push_back(tc);
                    }
        }
        log_line("task %s: following the update begun before the restart", t.id.c_str());
        save(t);
        return;
    }
    // A download runs in a process of its own, which a restart of the
    // daemon leaves running: it is followed again, and a downloader that
    // died meanwhile fails the task (follow_download).
    const std::string statePath = task_file(t.id, ".download");
    // A download is followed again when the task has download data and no copy yet, and it was
    // following one or its state or lock file exists.
    if (t.download.is_object() && t.localCopy.empty() &&
        (t.downloading || ::stat(statePath.c_str(), &st) == 0 ||
         ::stat((statePath + ".lock").c_str(), &st) == 0)) {
        t.state = "Running";
        t.downloading = true;
        log_line("task %s: following the download begun before the restart", t.id.c_str());
        save(t);
        return;
    }
    // Downloaded, but the update was not started: it reads the copy.
    if (!t.localCopy.empty()) {
        // A copy that is gone is forgotten, and the task falls to the restart or failure below.
        if (::stat(t.localCopy.c_str(), &st) == 0) {
            log_line("task %s: starting the update of the downloaded package that a restart "
                     "interrupted", t.id.c_str());
            launch(t, "file://" + t.localCopy, "", "", false, false);
            return;
        }
        t.localCopy.clear();
    }
    // Never started: the request is made now, unless it needed credentials
    // that were never kept.
    const bool uploadThere = !t.upload.empty() && ::stat(t.upload.c_str(), &st) == 0;
    // A request needing no credentials is restarted if its upload is still there, or if it has a
    // URL and no upload.
    if (!t.needsCredentials && (uploadThere || (t.upload.empty() && !t.url.empty()))) {
        log_line("task %s: starting the update that a restart interrupted", t.id.c_str());
        start_request(t, t.url, "", "", false, false);
        return;
    }
    // Everything else fails: the update never started.
    fail_task(t, "Base.1.19.0.ServiceShuttingDown", {},
              "The service restarted before the update started; nothing was changed. Submit "
              "the update again.");
}

// ---------------------------------------------------------------------------
// Package check and uploads

void Service::check_package(const std::string &url, const std::string &user,
                            const std::string &password, bool hasUser, bool hasPassword,
                            uint32_t flags, const std::string &shownName, const std::string &upload,
                            Reply reply)
{
    // drop removes an uploaded package; it runs on every path, the busy refusal included.
    auto drop = [upload]() {
        if (!upload.empty())
            ::unlink(upload.c_str());
    };
    if (active_task() != nullptr) {
        drop();
        return reply(error(503, "ServiceTemporarilyUnavailable", {std::to_string(kRetryAfter)},
                           "An update is running; check the package when it has ended."));
    }
    json msg = {{"op", "check"}, {"url", url}, {"flags", flags}};
    if (hasUser)
        msg["user"] = user;
    if (hasPassword)
        msg["password"] = password;
    // The file is removed as soon as the library answers, whatever the answer.
    call(std::move(msg), [this, reply, drop, shownName, flags](bool ok, const json &r) {
        drop();
        if (!ok)
            return reply(error(500, "InternalError"));
        if (r.value("busy", false))
            return reply(error(503, "ServiceTemporarilyUnavailable", {std::to_string(kRetryAfter)},
                               "An update is running; check the package when it has ended."));
        if (!r.value("ok", false)) {
            const std::string why = r.value("message", "the package could not be read");
            if (r.value("stage", "") == "fetch")
                return reply(error(400, "CouldNotEstablishConnection", {shownName}, why + "."));
            return reply(error(400, "GeneralError", {}, "The package was refused: " + why + "."));
        }
        const bool chassis = r.value("chassis", false);
        const bool recognised = r.value("recognised", true);
        const json &records = r["records"];
        const json &pf = r["preflight"];
        // The pre-flight's words name zokfwctl's options; here they are the
        // update's parameters.
        auto words = [](std::string t) {
            for (const auto &e : std::vector<std::pair<std::string, std::string>>{
                     {"--override-power", "Oem/Zokfw/OverridePower"}, {"--force", "ForceUpdate"}})
                for (size_t p = t.find(e.first); p != std::string::npos;
                     p = t.find(e.first, p + e.second.size()))
                    t.replace(p, e.first.size(), e.second);
            return t;
        };
        auto texts = [&](const json &list) {
            json out = json::array();
            if (list.is_array())
                for (const json &t : list)
                    if (t.is_string())
                        out.push_back(words(t.get<std::string>()));
            return out;
        };
        // The pre-flight verdict with the same index, or null when there is none.
        auto verdict_of = [&](uint32_t index) -> const json * {
            if (pf.is_object() && pf["components"].is_array())
                for (const json &v : pf["components"])
                    if (v.value("index", 0xffffffffu) == index)
                        return &v;
            return nullptr;
        };
        std::string version;
        // The version shown for the package is its first record's.
        if (records.is_array() && !records.empty() && records[0].is_object())
            version = str_or(records[0], "version");
        json comps = json::array();
        const json &inventory = r["inventory"];
        // A reply inventory replaces the service's as started() does.
        if (inventory.is_array() && !inventory.empty())
            rebuild_inventory(inventory);
        for (const json &c : inventory.is_array() ? inventory : json::array()) {
            const json *match = nullptr;
            if (c["match"].is_number_unsigned() && records.is_array() &&
                c["match"].get<size_t>() < records.size())
                match = &records[c["match"].get<size_t>()];
            const uint32_t index = c.value("index", 0u);
            const json *v = verdict_of(index);
            const bool forceOnly = v != nullptr && v->value("force_only", false);
            // Each component starts as not applicable, with the no-match reason, until a package
            // record matches it.
            json e = {{"Index", index},
                      {"FQDD", str_or(c, "fqdd")},
                      {"Name", str_or(c, "name")},
                      {"InstalledVersion", str_or(c, "version")},
                      {"PackageVersion", ""},
                      {"Applicable", false},
                      {"ForceOnly", forceOnly},
                      {"Reason", "no matching component in the package"},
                      {"Requirements", json::array()},
                      {"Policy", v != nullptr ? (*v)["policy"] : json(nullptr)},
                      {"Verdict", v != nullptr ? (*v)["verdict"] : json(nullptr)},
                      {"VerdictReasons", v != nullptr ? texts((*v)["reasons"]) : json::array()}};
            if (match != nullptr) {
                const uint32_t mflags = match->value("flags", 0u);
                e["PackageVersion"] = str_or(*match, "version");
                e["Requirements"] = requirement_names(mflags);
                // A match on a component that cannot be updated stays not applicable.
                if (!c.value("updateable", false)) {
                    e["Reason"] = "the component cannot be updated";
                } else if (forceOnly || (v == nullptr && (mflags & COMP_FORCE_ONLY))) {
                    // It applies, as an update of all components shows it;
                    // only ForceUpdate sends it.
                    e["Applicable"] = true;
                    e["ForceOnly"] = true;
                    // The force-only reason clears when ForceUpdate was requested.
                    e["Reason"] = (flags & UPD_FLAG_FORCE)
                                      ? json(nullptr)
                                      : json("force-only component: updated only with ForceUpdate");
                } else {
                    e["Applicable"] = true;
                    e["Reason"] = nullptr;
                }
            }
            comps.push_back(e);
        }
        json preflight = nullptr;
        // Without a pre-flight the signature word follows the format: refused when unrecognised,
        // unsigned for a chassis package, valid otherwise; the pre-flight's state replaces it.
        json signature = recognised ? json(chassis ? "unsigned" : "valid") : json("refused");
        json signer = nullptr;
        if (pf.is_object()) {
            const json &sig = pf["package"]["signature"];
            signature = sig["state"];
            signer = sig["fingerprint"];
            json blades = json::array();
            for (const json &b : pf["power"]["blades"])
                blades.push_back({{"Slot", b["slot"]}, {"State", b["state"]}});
            const json &space = pf["space"];
            const json &upd = pf["update_running"];
            preflight = {{"Verdict", pf["verdict"]},
                         {"Reasons", texts(pf["reasons"])},
                         {"Notes", texts(pf["notes"])},
                         {"Signature",
                          {{"State", sig["state"]},
                           {"Fingerprint", sig["fingerprint"]},
                           {"Detail", sig["detail"]},
                           {"Code", sig["code"]}}},
                         {"UpdateRunning",
                          {{"State", upd["state"]}, {"Pid", upd["pid"]}, {"Since", upd["since"]}}},
                         {"Power",
                          {{"ChassisOn", pf["power"]["chassis_on"]},
                           {"Blades", blades},
                           {"NeedsBladesOff", pf["power"]["needs_blades_off"]},
                           {"NeedsChassisOn", pf["power"]["needs_chassis_on"]},
                           {"OverridePower", pf["power"]["override"]}}},
                         {"Space",
                          {{"NeededBytes", space["needed"]},
                           {"AvailableBytes", space["available"]},
                           {"Fits", space["fits"]}}},
                         {"Providers", pf["providers"]},
                         {"NotInstalled", texts(pf["not_installed"])},
                         {"ForceUpdate", (flags & UPD_FLAG_FORCE) != 0}};
        }
        json body = {{"@odata.type", "#ZokfwPackageCheck.v1_0_0.ZokfwPackageCheck"},
                     {"Package",
                      {{"Name", shownName},
                       {"Format", !recognised ? json(nullptr)
                                              : json(chassis ? "chassis package" : "signed package")},
                       {"Version", version.empty() ? json(nullptr) : json(version)},
                       {"Signature", signature},
                       {"SigningKey", signer}}},
                     {"Components", comps},
                     {"Preflight", preflight}};
        // The check answers with the default status and no ETag, and makes no task.
        Response resp;
        resp.body = dump(body);
        reply(std::move(resp));
    });
}

void Service::handle_upload(const Head &head, std::unique_ptr<UploadSink> sink, bool check,
                            const Identity &who, Reply reply)
{
    std::lock_guard<std::mutex> lock(mu_);
    // The stored package goes before the answer: the answer may be on the
    // wire while this function still runs.
    auto refuse = [&](Response r) {
        // Resetting the sink removes the stored package through its destructor before reply sends
        // anything.
        sink.reset();
        reply(std::move(r));
    };
    std::string why;
    if (!sink->finish(why))
        return refuse(error(400, "UnrecognizedRequestBody", {}, why + "."));
    json params = json::object();
    // An empty UpdateParameters, or none at all, means an empty object.
    if (!sink->parameters().empty()) {
        params = json::parse(sink->parameters(), nullptr, false);
        if (params.is_discarded())
            return refuse(error(400, "MalformedJSON"));
        if (!params.is_object())
            return refuse(error(400, "UnrecognizedRequestBody"));
    }
    // The shown name is the printable form of the sent filename, cut to 255 bytes.
    std::string name = zokfwctl::printable(sink->filename());
    if (name.size() > 255)
        name.resize(255);
    UpdateRequest req;
    Response err;
    bool ok = false;
    parse_update(params, false, req, err, ok);
    if (!ok)
        return refuse(std::move(err));
    // After release, the file belongs to check_package, which removes it, or to submit, whose
    // refusal or task removes it.
    const std::string path = sink->release();
    req.url = "file://" + path;
    req.image = name;
    req.upload = path;
    if (check)
        return check_package(req.url, "", "", false, false, req.flags, name, path,
                             std::move(reply));
    submit(std::move(req), std::move(reply));
}

} // namespace zokfwd
