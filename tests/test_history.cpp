// The update history: one hash-chained record per update request, from both
// entry points and every background mode, from the recovery after a killed
// back end, from concurrent requests; tampering found at the right line;
// rotation that keeps the chain verifiable.
#include "support/ctl_process.h"
#include "support/fetch_servers.h"
#include "support/update_scenario.h"

#include "update/update_ops.h"
#include "zokfw/history.h"
#include "zokfw/provider.h"
#include "zokfw/update.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace zokfw::test;
using nlohmann::json;

namespace {

std::string sha256_hex(const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

std::string take(char *p)
{
    std::string s = p != nullptr ? p : "";
    std::free(p);
    return s;
}

class History : public UpdateScenario {
protected:
    std::string file(const std::string &suffix = "") { return root().path("/var/log/zokfw/history.jsonl" + suffix); }

    json records()
    {
        char *raw = zokfw_history_read();
        EXPECT_NE(nullptr, raw);
        return json::parse(take(raw));
    }

    json verify(int expect)
    {
        char *raw = nullptr;
        EXPECT_EQ(expect, zokfw_history_verify(&raw));
        return json::parse(take(raw));
    }

    // Waits until no update holds the semaphore and a record has come.
    void wait_records(size_t n)
    {
        ASSERT_TRUE(wait_for([&] { return records().size() >= n && semaphore_value() == 1; }));
    }

    // The fingerprint OpenSSL gives the root's trusted key (the one key
    // file of the keys directory): SHA-256 of its DER public key.
    std::string trusted_fingerprint()
    {
        const std::string dir = root().path("/etc/zokfw/keys");
        const std::string list = root().path("/tmp/keys.txt");
        EXPECT_EQ(0, run("ls '" + dir + "' > '" + list + "'"));
        const std::vector<std::string> names = split_lines(read_file(list));
        EXPECT_EQ(1u, names.size());
        std::string fp;
        FILE *f = names.empty() ? nullptr : std::fopen((dir + "/" + names[0]).c_str(), "r");
        EVP_PKEY *key = f != nullptr ? PEM_read_PUBKEY(f, nullptr, nullptr, nullptr) : nullptr;
        unsigned char *der = nullptr;
        const int len = key != nullptr ? i2d_PUBKEY(key, &der) : 0;
        if (len > 0)
            fp = sha256_hex(std::string(reinterpret_cast<char *>(der), static_cast<size_t>(len)));
        OPENSSL_free(der);
        EVP_PKEY_free(key);
        if (f != nullptr)
            std::fclose(f);
        return fp;
    }

    // n inline updates of everything (each one record).
    void history_of(int n)
    {
        provider(kDeviceInventory);
        const std::string url = zok_package(kAlphaBeta);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(0, updateAllComponents(url.c_str(), nullptr, nullptr, BACKGROUND_INLINE, 0));
        ASSERT_EQ(static_cast<size_t>(n), records().size());
    }
};

TEST_F(History, EveryEntryPointAndModeLeavesOneRecord)
{
    struct Case {
        const char *entry;
        uint32_t mode;
        const char *modeName;
    } cases[] = {
        {"updateAllComponents", BACKGROUND_INLINE, "inline"},
        {"updateAllComponents", BACKGROUND_THREAD, "thread"},
        {"updateAllComponents", BACKGROUND_FORK, "fork"},
        {"updateComponentsByIndex", BACKGROUND_INLINE, "inline"},
        {"updateComponentsByIndex", BACKGROUND_THREAD, "thread"},
        {"updateComponentsByIndex", BACKGROUND_FORK, "fork"},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " " + c.modeName);
        provider(kDeviceInventory);
        const std::string url = zok_package(kAlphaBeta);
        const std::string pkg = read_file(url.substr(7));
        const std::string fp = trusted_fingerprint();
        ASSERT_EQ(64u, fp.size());
        const uint32_t idx[] = {1};
        const pid_t self = ::getpid();
        int rc = std::string(c.entry) == "updateAllComponents"
                     ? updateAllComponents(url.c_str(), nullptr, nullptr, c.mode, UPD_FLAG_FORCE)
                     : updateComponentsByIndex(1, idx, url.c_str(), nullptr, nullptr, c.mode, UPD_FLAG_FORCE);
        if (::getpid() != self)
            ::_exit(rc == 0 ? 0 : 1);
        ASSERT_EQ(0, rc);
        if (c.mode == BACKGROUND_FORK) {
            int status = -1;
            ASSERT_TRUE(wait_child(child_pid_from_log(root(), c.entry), status));
        }
        ASSERT_NO_FATAL_FAILURE(wait_records(++n));
        const json r = records().back();
        EXPECT_EQ(n, r["seq"]);
        EXPECT_EQ(c.entry, r["entry"]);
        EXPECT_EQ(c.modeName, r["mode"]);
        EXPECT_EQ(UPD_FLAG_FORCE, r["flags"]);
        EXPECT_EQ(url, r["url"]);
        EXPECT_EQ("complete", r["outcome"]);
        EXPECT_EQ(0, r["result"]);
        EXPECT_EQ(sha256_hex(pkg), r["package"]["sha256"]);
        EXPECT_EQ(pkg.size(), r["package"]["size"]);
        EXPECT_EQ(fp, r["package"]["signer"]);
        const json &comps = r["components"];
        ASSERT_EQ(std::string(c.entry) == "updateAllComponents" ? 2u : 1u, comps.size()) << comps.dump();
        const json &last = comps.back();
        EXPECT_EQ("FQDD.B", last["fqdd"]);
        EXPECT_EQ("1.0", last["before"]);
        EXPECT_EQ("2.0", last["package"]);
        EXPECT_EQ("2.0", last["after"]);
        EXPECT_EQ("complete", last["status"]);
    }
    EXPECT_EQ(0, verify(0)["problems"].size());
}

// One blob request updates every chassis component it carries, so the
// records of the components requested after the first are read once the
// blob has changed them: the history still names the versions before.
TEST_F(History, ChassisPackageRecordsTheVersionsBeforeItsOneRequest)
{
    provider(std::string(kDeviceInventory) + kChassisInventory);
    const std::string url = chassis_package();
    const struct {
        const char *name;
        bool byIndex;
    } cases[] = {{"by index", true}, {"all", false}};
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        provider(std::string(kDeviceInventory) + kChassisInventory);
        const uint32_t idx[] = {3, 5}; // the chassis, then the PSU it carries
        const int rc = c.byIndex ? updateComponentsByIndex(2, idx, url.c_str(), nullptr, nullptr,
                                                           BACKGROUND_INLINE, 0)
                                 : updateAllComponents(url.c_str(), nullptr, nullptr, BACKGROUND_INLINE, 0);
        ASSERT_EQ(0, rc);
        ASSERT_NO_FATAL_FAILURE(wait_records(++n));
        const json comps = records().back()["components"];
        const json *psu = nullptr;
        for (const json &x : comps)
            if (x["fqdd"] == "FQDD.PSU")
                psu = &x;
        ASSERT_NE(nullptr, psu) << comps.dump();
        EXPECT_EQ("1.00", (*psu)["before"]) << comps.dump();
        EXPECT_EQ("1.50", (*psu)["package"]) << comps.dump();
        EXPECT_EQ("1.50", (*psu)["after"]) << comps.dump();
        EXPECT_EQ("complete", (*psu)["status"]) << comps.dump();
    }
}

// A front end that downloads a package itself hands the update its local
// copy; the history still names where the package came from, once.
TEST_F(History, RegisteredSourceNamesWhereTheCopyCameFrom)
{
    struct Case {
        const char *name;
        uint32_t mode;
        bool registered, withdrawn, otherCopy;
        const char *url; // expected; nullptr: the local URL
    } cases[] = {
        {"inline", BACKGROUND_INLINE, true, false, false, "https://repo.invalid/pkgs/ab.zok"},
        {"thread", BACKGROUND_THREAD, true, false, false, "https://repo.invalid/pkgs/ab.zok"},
        {"fork", BACKGROUND_FORK, true, false, false, "https://repo.invalid/pkgs/ab.zok"},
        {"used once: the next request names its own URL", BACKGROUND_INLINE, false, false, false, nullptr},
        {"withdrawn", BACKGROUND_INLINE, true, true, false, nullptr},
        {"registered for another copy", BACKGROUND_INLINE, true, false, true, nullptr},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        provider(kDeviceInventory);
        const std::string url = zok_package(kAlphaBeta);
        const std::string local = c.otherCopy ? url + ".other" : url;
        if (c.registered)
            ASSERT_EQ(0, zokfw_history_source(local.c_str(), "https://ops:s3cret@repo.invalid/pkgs/ab.zok"));
        if (c.withdrawn)
            ASSERT_EQ(0, zokfw_history_source(local.c_str(), nullptr));
        const pid_t self = ::getpid();
        const int rc = updateAllComponents(url.c_str(), nullptr, nullptr, c.mode, UPD_FLAG_FORCE);
        if (::getpid() != self)
            ::_exit(rc == 0 ? 0 : 1);
        ASSERT_EQ(0, rc);
        if (c.mode == BACKGROUND_FORK) {
            int status = -1;
            ASSERT_TRUE(wait_child(child_pid_from_log(root(), "updateAllComponents"), status));
        }
        ASSERT_NO_FATAL_FAILURE(wait_records(++n));
        const json r = records().back();
        EXPECT_EQ(c.url != nullptr ? c.url : url, r["url"]) << r.dump();
        if (c.url != nullptr)
            EXPECT_EQ(url, r["local_url"]) << r.dump();
        else
            EXPECT_FALSE(r.contains("local_url")) << r.dump();
        if (c.otherCopy)
            zokfw_history_source(local.c_str(), nullptr);
    }
    EXPECT_EQ(-1, zokfw_history_source(nullptr, "https://repo.invalid/x"));
    EXPECT_EQ(std::string::npos, read_file(file()).find("s3cret"));
}

TEST_F(History, FailuresAndRefusalsAreRecordedWithoutCredentials)
{
    provider(kDeviceInventory, "fail_oid=0x10,0x11\n");
    const std::string url = zok_package(kAlphaBeta);
    HttpServer http;
    ASSERT_TRUE(http.start(root().path("/pkgs"), root().path("/http.log")));
    const std::string withCredentials =
        "http://operator:s3cret@127.0.0.1:" + std::to_string(http.port()) + "/missing.zip";
    struct Case {
        const char *what;
        std::string url;
        std::string recorded;
        bool package;
        std::string component;
    } cases[] = {
        {"every component fails", url, url, true, "failed"},
        {"nothing to fetch, credentials in the URL", withCredentials,
         "http://127.0.0.1:" + std::to_string(http.port()) + "/missing.zip", false, ""},
        {"not a package", "file://" + root().path("/etc/zokfw/chassis.conf"),
         "file://" + root().path("/etc/zokfw/chassis.conf"), true, ""},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(0, updateAllComponents(c.url.c_str(), "user", "pw", BACKGROUND_INLINE, 0));
        const json all = records();
        ASSERT_EQ(++n, all.size());
        const json &r = all.back();
        EXPECT_EQ(c.recorded, r["url"]);
        EXPECT_EQ("failed", r["outcome"]);
        EXPECT_EQ(c.package, !r["package"].is_null());
        if (!c.component.empty()) {
            ASSERT_EQ(2u, r["components"].size());
            EXPECT_EQ(c.component, r["components"][0]["status"]);
            EXPECT_EQ("1.0", r["components"][0]["after"]);
        } else {
            EXPECT_TRUE(r["components"].empty());
        }
    }
    const std::string text = read_file(file());
    EXPECT_EQ(std::string::npos, text.find("s3cret"));
    EXPECT_EQ(std::string::npos, text.find("operator"));
    EXPECT_EQ(0, verify(0)["problems"].size());
}

TEST_F(History, KilledBackEndIsRecordedByTheRecovery)
{
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
        const size_t before = records().size();
        provider(kDeviceInventory, "update_delay_ms=60000\n");
        const std::string url = zok_package(kAlphaBeta);
        const uint32_t idx[] = {0};
        const pid_t self = ::getpid();
        int rc = updateComponentsByIndex(1, idx, url.c_str(), nullptr, nullptr, BACKGROUND_FORK, 0);
        if (::getpid() != self)
            ::_exit(rc == 0 ? 0 : 2);
        ASSERT_EQ(0, rc);
        const pid_t backend = child_pid_from_log(root(), "updateComponentsByIndex");
        ASSERT_TRUE(wait_for([&] { return count_prefix(journal(), "update oid=0x10") == 1; }));
        ::kill(backend, sig);
        int status = -1;
        ASSERT_TRUE(wait_child(backend, status));
        std::remove(root().path("/tmp/zokfwup.log").c_str());
        EXPECT_EQ(before, records().size()) << "nothing written by the dead back end";

        handleBackendKilled();
        const json all = records();
        ASSERT_EQ(before + 1, all.size());
        const json &r = all.back();
        EXPECT_EQ("killed", r["outcome"]);
        EXPECT_EQ("updateComponentsByIndex", r["entry"]);
        EXPECT_EQ("fork", r["mode"]);
        EXPECT_EQ(url, r["url"]);
        ASSERT_EQ(1u, r["components"].size());
        EXPECT_EQ("FQDD.A", r["components"][0]["fqdd"]);
        EXPECT_EQ("interrupted", r["components"][0]["status"]);
        EXPECT_EQ("1.0", r["components"][0]["after"]);
        EXPECT_TRUE(log_has("zokfw_history: Recording the update of a killed back end"));
        // Recorded once: a second recovery finds nothing left.
        handleBackendKilled();
        EXPECT_EQ(before + 1, records().size());
    }
    EXPECT_EQ(0, verify(0)["problems"].size());
}

TEST_F(History, TornLastLineIsReportedNotFatal)
{
    ASSERT_NO_FATAL_FAILURE(history_of(2));
    // A power loss in the middle of a write.
    const std::string torn = read_file(file()) + "{\"seq\":3,\"prev\":\"ab";
    write_file(file(), torn);
    json v = verify(0);
    ASSERT_EQ(1u, v["warnings"].size()) << v.dump();
    EXPECT_EQ(3, v["warnings"][0]["line"]);
    EXPECT_EQ(2u, records().size());

    // The next record keeps the fragment on its own line and chains past it.
    provider(kDeviceInventory);
    ASSERT_EQ(0, updateAllComponents(zok_package(kAlphaBeta).c_str(), nullptr, nullptr, BACKGROUND_INLINE, 0));
    EXPECT_TRUE(log_has("zokfw_history: Torn last line 3"));
    const json all = records();
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ(3, all.back()["seq"]);
    v = verify(0);
    EXPECT_TRUE(v["ok"]);
    EXPECT_EQ(1u, v["warnings"].size()) << v.dump();
    const CtlResult out = ctl({"history", "--verify"});
    EXPECT_EQ(0, out.status);
    EXPECT_NE(std::string::npos, out.out.find("line 3")) << out.out;
}

TEST_F(History, ConcurrentRequestsFormOneChain)
{
    provider(kDeviceInventory);
    const std::string url = zok_package(kAlphaBeta);
    // Forked processes and threads of this one, all at once.
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < 3; ++i)
        children.emplace_back(new Child([&] {
            return updateAllComponents(url.c_str(), nullptr, nullptr, BACKGROUND_INLINE, 0) == 0 ? 0 : 1;
        }));
    // As every front end must: the providers are loaded once, before the
    // threads start.
    ASSERT_EQ(0, conditionalInit());
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] { updateAllComponents(url.c_str(), nullptr, nullptr, BACKGROUND_INLINE, 0); });
    for (auto &t : threads)
        t.join();
    for (auto &c : children) {
        int status = -1;
        EXPECT_TRUE(c->wait(status));
        EXPECT_EQ(0, status);
    }
    const json all = records();
    ASSERT_EQ(6u, all.size());
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(i + 1, all[i]["seq"]);
    EXPECT_TRUE(verify(0)["ok"]);
}

TEST_F(History, TamperingIsFoundAtTheRightLine)
{
    ASSERT_NO_FATAL_FAILURE(history_of(5));
    const std::string original = read_file(file());
    const std::vector<std::string> lines = split_lines(original);
    ASSERT_EQ(5u, lines.size());
    auto join = [](const std::vector<std::string> &ls) {
        std::string s;
        for (const std::string &l : ls)
            s += l + "\n";
        return s;
    };
    auto edited = [&](size_t i, const std::string &from, const std::string &to) {
        std::vector<std::string> ls = lines;
        const size_t at = ls[i].find(from);
        EXPECT_NE(std::string::npos, at);
        ls[i].replace(at, from.size(), to);
        return join(ls);
    };
    auto dropped = [&](size_t i) {
        std::vector<std::string> ls = lines;
        ls.erase(ls.begin() + static_cast<long>(i));
        return join(ls);
    };
    auto swapped = [&](size_t i, size_t j) {
        std::vector<std::string> ls = lines;
        std::swap(ls[i], ls[j]);
        return join(ls);
    };
    const std::string lastFour = join({lines[0], lines[1], lines[2], lines[3]});
    struct Case {
        const char *what;
        std::string text;
        int line;
    } cases[] = {
        {"version edited in record 3", edited(2, "\"after\":\"2.0\"", "\"after\":\"9.9\""), 3},
        {"version edited in the last record", edited(4, "\"before\":", "\"before\":\"0\",\"x\":"), 5},
        {"record 3 dropped", dropped(2), 3},
        {"records 2 and 3 swapped", swapped(1, 2), 2},
        {"the last record cut off", lastFour, 5},
        {"the last record cut in the middle", lastFour + lines[4].substr(0, 40), 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file(), c.text);
        const json v = verify(1);
        ASSERT_FALSE(v["problems"].empty()) << v.dump();
        EXPECT_EQ(c.line, v["problems"][0]["line"]) << v.dump();
        EXPECT_EQ("history.jsonl", v["problems"][0]["file"]);
        const CtlResult out = ctl({"history", "--verify"});
        EXPECT_EQ(1, out.status);
        EXPECT_NE(std::string::npos, out.out.find("BROKEN: history.jsonl line " + std::to_string(c.line)))
            << out.out;
        const json doc = parse_json(ctl({"--json", "history", "--verify"}).out);
        EXPECT_FALSE(doc["ok"]);
        EXPECT_EQ(c.line, doc["verify"]["problems"][0]["line"]);
    }
    write_file(file(), original);
    EXPECT_TRUE(verify(0)["ok"]);
    EXPECT_EQ(0, ctl({"history", "--verify"}).status);
}

TEST_F(History, RotationKeepsTheChainAcrossFiles)
{
    ASSERT_NO_FATAL_FAILURE(history_of(1));
    // Room for one record per file, two rotated files kept.
    const size_t one = read_file(file()).size();
    zokfw_history_set_limits(one * 3 / 2, 2);
    provider(kDeviceInventory);
    const std::string url = zok_package(kAlphaBeta);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(0, updateAllComponents(url.c_str(), nullptr, nullptr, BACKGROUND_INLINE, 0));
    EXPECT_TRUE(exists(file(".1")));
    EXPECT_TRUE(exists(file(".2")));
    EXPECT_FALSE(exists(file(".3"))) << "only two rotated files are kept";

    // The first record of each file carries the hash of the last one of the
    // file before it.
    const std::vector<std::string> older = split_lines(read_file(file(".1")));
    const std::vector<std::string> current = split_lines(read_file(file()));
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(sha256_hex(older.back()), json::parse(current.front())["prev"]);

    const json all = records();
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ(3, all.front()["seq"]);
    EXPECT_EQ(5, all.back()["seq"]);
    json v = verify(0);
    EXPECT_EQ(3, v["first"]);
    ASSERT_EQ(1u, v["warnings"].size()) << v.dump();
    EXPECT_EQ("history.jsonl.2", v["warnings"][0]["file"]);

    // A change in a rotated file is found there.
    const std::string saved = read_file(file(".1"));
    std::string changed = saved;
    changed.replace(changed.find("\"before\":\"2.0\""), 14, "\"before\":\"0.9\"");
    write_file(file(".1"), changed);
    v = verify(1);
    EXPECT_EQ("history.jsonl.1", v["problems"][0]["file"]) << v.dump();
    EXPECT_EQ(1, v["problems"][0]["line"]);
    write_file(file(".1"), saved);
    EXPECT_TRUE(verify(0)["ok"]);
}

TEST_F(History, CtlShowsTheRecords)
{
    const CtlResult empty = ctl({"history"});
    EXPECT_EQ(0, empty.status);
    EXPECT_NE(std::string::npos, empty.out.find("No update history."));
    ASSERT_NO_FATAL_FAILURE(history_of(2));
    const CtlResult table = ctl({"history"});
    EXPECT_EQ(0, table.status) << table.err;
    EXPECT_NE(std::string::npos, table.out.find("FQDD.A 1.0->2.0 complete")) << table.out;
    const json doc = parse_json(ctl({"--json", "history"}).out);
    ASSERT_EQ(2u, doc["records"].size());
    EXPECT_EQ(2, doc["records"][1]["seq"]);
    EXPECT_EQ(2, ctl({"history", "--bogus"}).status);
}

} // namespace
