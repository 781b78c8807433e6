/*
 * The Redfish service: authentication, the resources, the update tasks and
 * the daemon's own copy of the inventory. Runs on the io thread only; the
 * HTTP layer hands it request heads and bodies and gets responses back.
 */
#ifndef ZOKFWD_SERVICE_H
#define ZOKFWD_SERVICE_H

#include "accounts.h"
#include "config.h"
#include "library.h"
#include "multipart.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zokfwd {

using Head = boost::beast::http::request_header<>;

struct Response {
    unsigned status = 200;
    std::string body;
    std::string contentType = "application/json; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned delay = 0; // seconds to wait before answering (failed logins)
    bool close = false;
};
using Reply = std::function<void(Response)>;

struct Identity {
    bool authenticated = false;
    std::string user;
    Role role = Role::ReadOnly;
    std::string sessionId; // empty for HTTP Basic
};

/* What the HTTP layer does after the head of a request. */
struct Plan {
    enum Kind { Respond, ReadBody, Upload } kind = Respond;
    Response response;
    Identity identity;
    std::string boundary;
    bool check = false; // an upload to the check action, not an update
};

/* A multipart body on its way to disk: the package part goes to a file
 * below the root, the parameters part stays in memory (small). The file
 * is removed unless release() hands it on. */
class UploadSink {
public:
    UploadSink(const std::string &dir, const std::string &boundary);
    ~UploadSink();
    bool feed(const char *data, size_t n) { return reader_.feed(data, n); }
    /* After the last byte: false with the reason when the body was not a
     * complete form with a package part. */
    bool finish(std::string &why);
    std::string release();
    const std::string &parameters() const { return params_; }
    const std::string &filename() const { return filename_; }
    const std::string &error() const { return reader_.error(); }

private:
    std::string dir_;
    std::string path_;
    int fd_ = -1;
    bool inFile_ = false;
    bool inParams_ = false;
    bool gotFile_ = false;
    bool gotParams_ = false;
    bool writeFailed_ = false;
    std::string params_;
    std::string filename_;
    MultipartReader reader_;
};

struct InvItem {
    uint32_t index = 0;
    std::string id;
    nlohmann::json fqdd, componentId, name, version;
    unsigned type = 0;
    uint32_t flags = 0;
    bool updateable = false;
    std::string body;
    std::string etag;
};

struct TaskComponent {
    uint32_t index = 0;
    std::string fqdd, name;
    std::string step = "waiting";
    std::string state = "Pending";
    nlohmann::json result = nullptr;
    nlohmann::json reason = nullptr;
    int64_t start = 0, end = 0;
    bool applies = true;
    std::string before, target;
};

struct Task {
    std::string id;
    std::string state = "New";
    std::string status = "OK";
    int percent = 0;
    int64_t start = 0, end = 0;
    std::string image;     // the package URL with credentials masked, or the file name
    std::string url;       // kept only when it carries no credentials (a restart may resubmit)
    bool needsCredentials = false;
    bool all = false;
    std::vector<uint32_t> indexes;
    uint32_t flags = 0;
    bool started = false;  // the back end was asked for
    bool chassis = false;
    bool recovered = false;
    unsigned idleChecks = 0;
    std::string upload;    // uploaded package to remove at the end
    // A package on an http, https, ftp or ftps server is downloaded first:
    // {"state", "received", "total", "rate", "attempt"}; null otherwise.
    nlohmann::json download = nullptr;
    bool downloading = false; // the downloader runs (or ran) and its end is not yet read
    std::string localCopy;    // the downloaded package until the update took it over
    std::string requestStep = "waiting";
    std::vector<TaskComponent> comps;
    nlohmann::json messages = nlohmann::json::array();
};

class Service {
public:
    Service(boost::asio::io_context &io, const Config &cfg, std::string exe);

    /* Loads tasks and the inventory; `ready` runs when the service can
     * answer. */
    void start(std::function<void()> ready);
    void stop();

    Plan begin(const Head &head, const std::string &peer);
    void handle(const Head &head, std::string body, const Identity &who, const std::string &peer,
                Reply reply);
    void handle_upload(const Head &head, std::unique_ptr<UploadSink> sink, bool check,
                       const Identity &who, Reply reply);
    std::unique_ptr<UploadSink> make_sink(const std::string &boundary);

    static Response error(unsigned status, const std::string &id,
                          const std::vector<std::string> &args = {},
                          const std::string &extra = std::string());

private:
    struct Route;
    bool authenticate(const Head &head, const std::string &peer, Identity &who, Response &err);
    void dispatch(const Head &head, const std::string &path, std::string body, const Identity &who,
                  const std::string &peer, Reply reply);

    Response json_response(nlohmann::json j, unsigned status = 200);
    Response cached(const std::string &body, const std::string &etag);
    nlohmann::json service_root();
    nlohmann::json update_service();
    nlohmann::json session_json(const Session &s);
    nlohmann::json task_json(const Task &t);
    void login(const std::string &body, const std::string &peer, Reply reply);
    /* The update history's log service, its entries or one entry, read
     * through the library helper. */
    void history(const std::string &path, Reply reply);

    void load_ui();
    Response ui_file(const std::string &name);

    // Inventory copy.
    void refresh_inventory(std::function<void()> done);
    void rebuild_inventory(const nlohmann::json &comps);
    const InvItem *item_by_id(const std::string &id) const;

    // Updates.
    struct UpdateRequest {
        std::string url;
        std::string user, password;
        bool hasUser = false, hasPassword = false;
        bool all = false;
        std::vector<uint32_t> indexes;
        uint32_t flags = 0;
        std::string image;
        std::string upload;
    };
    void parse_update(const nlohmann::json &j, bool simple, UpdateRequest &req, Response &err,
                      bool &ok);
    void submit(UpdateRequest req, Reply reply);
    /* Starts a task's request: its package downloaded first when it is on
     * an http, https, ftp or ftps server, else handed to the library. */
    void start_request(Task &t, const std::string &url, const std::string &user,
                       const std::string &password, bool hasUser, bool hasPassword);
    void launch(Task &t, const std::string &url, const std::string &user,
                const std::string &password, bool hasUser, bool hasPassword);
    void launch_download(Task &t, const std::string &url, const std::string &user,
                         const std::string &password, bool hasUser, bool hasPassword);
    /* Reads the downloader's state: progress, or its end (the update
     * started, or the task failed). */
    void follow_download(Task &t);
    void started(const std::string &id, bool ok, const nlohmann::json &reply);
    void fail_task(Task &t, const std::string &messageId, const std::vector<std::string> &args,
                   const std::string &reason);
    void finalize(const std::string &id, bool haveRc, int rc);
    void poll();
    void schedule_poll(unsigned ms);
    void observe(Task &t);
    void save(const Task &t);
    void load_tasks();
    void recover(Task &t);
    Task *active_task();
    std::string task_file(const std::string &id, const char *suffix) const;
    void check_package(const std::string &url, const std::string &user,
                       const std::string &password, bool hasUser, bool hasPassword,
                       uint32_t flags, const std::string &shownName, const std::string &upload,
                       Reply reply);

    /* A library call whose answer is handled under the service's lock. */
    void call(nlohmann::json request, LibraryClient::Callback cb);

    // Connections run on several threads; everything below is theirs to
    // share under this lock.
    std::mutex mu_;
    boost::asio::io_context &io_;
    Config cfg_;
    Accounts accounts_;
    Sessions sessions_;
    LoginGuard guard_;
    LibraryClient lib_;
    boost::asio::steady_timer pollTimer_;
    bool stopping_ = false;
    bool polling_ = false;

    std::vector<InvItem> inv_;
    std::string invBody_, invEtag_;
    bool invLoaded_ = false;
    int64_t invTried_ = 0;
    bool invRefreshing_ = false;
    std::vector<std::function<void()>> invWaiters_;
    uint32_t lastSeenRequest_ = 0;

    std::map<std::string, Task> tasks_;
    uint64_t nextTask_ = 1;
    std::string taskDir_, uploadDir_;

    std::map<std::string, std::pair<std::string, std::string>> uiFiles_; // name -> path, type
    std::string uiDir_;
};

} // namespace zokfwd

#endif
