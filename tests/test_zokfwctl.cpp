// zokfwctl run as a process on a simulated chassis: its tables and JSON
// documents, the exit status of every failure class, the password kept out
// of output, argv, environment and log, and the progress display on a
// terminal and through a pipe.
#include "support/fetch_servers.h"
#include "support/update_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zokfw::test;

namespace {

// ---------------------------------------------------------------------------
// A small strict JSON reader: every document zokfwctl prints must parse
// completely, and the tests look at its members.

struct JV {
    enum Kind { Null, Bool, Num, Str, Arr, Obj } kind = Null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<JV> a;
    std::vector<std::pair<std::string, JV>> o;

    bool has(const std::string &k) const
    {
        for (const auto &m : o)
            if (m.first == k)
                return true;
        return false;
    }
    const JV &operator[](const std::string &k) const
    {
        static const JV missing;
        for (const auto &m : o)
            if (m.first == k)
                return m.second;
        return missing;
    }
    const JV &operator[](size_t i) const
    {
        static const JV missing;
        return i < a.size() ? a[i] : missing;
    }
};

class JsonReader {
public:
    explicit JsonReader(const std::string &t) : t_(t) {}
    bool document(JV &v)
    {
        if (!value(v))
            return false;
        ws();
        return p_ == t_.size();
    }

private:
    void ws()
    {
        while (p_ < t_.size() && std::strchr(" \t\r\n", t_[p_]) != nullptr)
            ++p_;
    }
    bool lit(const char *w)
    {
        size_t n = std::strlen(w);
        if (t_.compare(p_, n, w) != 0)
            return false;
        p_ += n;
        return true;
    }
    bool string(std::string &out)
    {
        if (p_ >= t_.size() || t_[p_] != '"')
            return false;
        ++p_;
        while (p_ < t_.size() && t_[p_] != '"') {
            char c = t_[p_++];
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p_ >= t_.size())
                return false;
            char e = t_[p_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u':
                if (p_ + 4 > t_.size())
                    return false;
                out += static_cast<char>(std::stoi(t_.substr(p_, 4), nullptr, 16));
                p_ += 4;
                break;
            default: return false;
            }
        }
        if (p_ >= t_.size())
            return false;
        ++p_;
        return true;
    }
    bool value(JV &v)
    {
        ws();
        if (p_ >= t_.size())
            return false;
        char c = t_[p_];
        if (c == '{') {
            v.kind = JV::Obj;
            ++p_;
            ws();
            if (p_ < t_.size() && t_[p_] == '}') {
                ++p_;
                return true;
            }
            for (;;) {
                ws();
                std::string k;
                if (!string(k))
                    return false;
                ws();
                if (p_ >= t_.size() || t_[p_++] != ':')
                    return false;
                JV m;
                if (!value(m))
                    return false;
                v.o.emplace_back(k, m);
                ws();
                if (p_ < t_.size() && t_[p_] == ',') {
                    ++p_;
                    continue;
                }
                if (p_ < t_.size() && t_[p_] == '}') {
                    ++p_;
                    return true;
                }
                return false;
            }
        }
        if (c == '[') {
            v.kind = JV::Arr;
            ++p_;
            ws();
            if (p_ < t_.size() && t_[p_] == ']') {
                ++p_;
                return true;
            }
            for (;;) {
                JV m;
                if (!value(m))
                    return false;
                v.a.push_back(m);
                ws();
                if (p_ < t_.size() && t_[p_] == ',') {
                    ++p_;
                    continue;
                }
                if (p_ < t_.size() && t_[p_] == ']') {
                    ++p_;
                    return true;
                }
                return false;
            }
        }
        if (c == '"') {
            v.kind = JV::Str;
            return string(v.s);
        }
        if (lit("true")) {
            v.kind = JV::Bool;
            v.b = true;
            return true;
        }
        if (lit("false")) {
            v.kind = JV::Bool;
            return true;
        }
        if (lit("null"))
            return true;
        size_t start = p_;
        if (p_ < t_.size() && t_[p_] == '-')
            ++p_;
        while (p_ < t_.size() && std::strchr("0123456789.eE+-", t_[p_]) != nullptr)
            ++p_;
        if (start == p_)
            return false;
        v.kind = JV::Num;
        v.n = std::stod(t_.substr(start, p_ - start));
        return true;
    }

    const std::string &t_;
    size_t p_ = 0;
};

JV parse(const std::string &text)
{
    JV v;
    JsonReader r(text);
    EXPECT_TRUE(r.document(v)) << "not one JSON document:\n" << text;
    return v;
}

// ---------------------------------------------------------------------------
// zokfwctl as a child process.

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ctl_path()
{
    return build_dir() + "/zokfwctl";
}

std::vector<std::string> environment(const std::map<std::string, std::string> &extra,
                                     const std::vector<std::string> &drop)
{
    std::map<std::string, std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (eq != nullptr)
            env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const std::string &d : drop)
        env.erase(d);
    for (const auto &kv : extra)
        env[kv.first] = kv.second;
    std::vector<std::string> out;
    for (const auto &kv : env)
        out.push_back(kv.first + "=" + kv.second);
    return out;
}

std::vector<char *> c_array(std::vector<std::string> &v)
{
    std::vector<char *> a;
    for (std::string &s : v)
        a.push_back(&s[0]);
    a.push_back(nullptr);
    return a;
}

int exit_code(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

/* zokfwctl with standard output and error on pipes, no terminal at all. */
class Proc {
public:
    Proc(std::vector<std::string> args, const std::map<std::string, std::string> &env = {},
         const std::vector<std::string> &dropEnv = {"ZOKFW_PASSWORD", "TERM"})
    {
        args.insert(args.begin(), ctl_path());
        std::vector<std::string> envv = environment(env, dropEnv);
        std::vector<char *> argv = c_array(args);
        std::vector<char *> envp = c_array(envv);
        int o[2], e[2];
        if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid(); // no controlling terminal: nothing to prompt on
            int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
            ::dup2(o[1], 1);
            ::dup2(e[1], 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(o[1]);
        ::close(e[1]);
        out_ = o[0];
        err_ = e[0];
    }
    ~Proc()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        if (out_ >= 0)
            ::close(out_);
        if (err_ >= 0)
            ::close(err_);
    }
    pid_t pid() const { return pid_; }

    /* Reads both pipes to their end and reaps the process. */
    Result finish(std::chrono::seconds deadline = std::chrono::seconds(60))
    {
        Result r;
        auto until = std::chrono::steady_clock::now() + deadline;
        bool outOpen = true, errOpen = true;
        while ((outOpen || errOpen) && std::chrono::steady_clock::now() < until) {
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            int n = ::poll(fds, 2, 200);
            if (n <= 0)
                continue;
            char buf[4096];
            if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) {
                ssize_t k = ::read(out_, buf, sizeof buf);
                if (k > 0)
                    r.out.append(buf, static_cast<size_t>(k));
                else
                    outOpen = false;
            }
            if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
                ssize_t k = ::read(err_, buf, sizeof buf);
                if (k > 0)
                    r.err.append(buf, static_cast<size_t>(k));
                else
                    errOpen = false;
            }
        }
        int st = 0;
        if (outOpen || errOpen)
            ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        r.status = exit_code(st);
        return r;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool reaped_ = false;
};

Result ctl(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {})
{
    Proc p(args, env);
    return p.finish();
}

/* zokfwctl on a pseudo-terminal; `answer` is typed when the prompt shows. */
Result ctl_tty(const std::vector<std::string> &args, const std::string &answer = std::string())
{
    std::vector<std::string> a = args;
    a.insert(a.begin(), ctl_path());
    std::vector<std::string> envv =
        environment({{"TERM", "xterm"}}, {"ZOKFW_PASSWORD"});
    std::vector<char *> argv = c_array(a);
    std::vector<char *> envp = c_array(envv);
    struct winsize ws = {};
    ws.ws_row = 40;
    ws.ws_col = 160;
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    Result r;
    if (pid < 0)
        return r;
    bool answered = answer.empty();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        pollfd fd = {master, POLLIN, 0};
        if (::poll(&fd, 1, 200) <= 0)
            continue;
        char buf[4096];
        ssize_t k = ::read(master, buf, sizeof buf);
        if (k <= 0)
            break; // EIO once the child side is closed
        r.out.append(buf, static_cast<size_t>(k));
        if (!answered && r.out.find("Password for") != std::string::npos) {
            std::string line = answer + "\n";
            (void)!::write(master, line.data(), line.size());
            answered = true;
        }
    }
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == 0 &&
        !wait_for([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
    }
    ::close(master);
    r.status = exit_code(st);
    return r;
}

std::string slurp_proc(pid_t pid, const char *what)
{
    std::string s = read_file("/proc/" + std::to_string(pid) + "/" + what);
    for (char &c : s)
        if (c == '\0')
            c = ' ';
    return s;
}

// ---------------------------------------------------------------------------
// The simulated chassis: three server devices on one provider, two chassis
// infrastructure components on another.

const char *const kDevices =
    "component=0x10|1|0|0|0|BIOS.Setup.1-1|159|System BIOS|2.4.1\n"
    "component=0x11|1|0|0|0x8086154d80861f63|NIC.Integrated.1-1|25227|Intel NIC|18.5.17\n"
    "component=0x12|1|6|0x8|0|RAID.Integrated.1-1|20225|KOLV H730 Mini RAID|25.5.9\n";
const char *const kChassis =
    "component=0x100|1|9|0x9|0x1|System.Chassis.Fan.1||Fan Controller|1.00\n"
    "component=0x101|1|9|0x9|0x2|System.Chassis.PSU.1||Power Supply|1.30\n";
const char *const kChassisState = "chassis_power_state=4\nblade_slots=2\nplatform_name=Harvelink M1000\n";

class Ctl : public ::testing::Test {
protected:
    void SetUp() override
    {
        r.root.set_chassis(kChassisState);
        providers("");
        bios = r.root.path("/pkgs/BIOS_2.5.0.zok");
        multi = r.root.path("/pkgs/Multi_3.0.0.zok");
        chassis = r.root.path("/pkgs/Chassis_3.10.zip");
        ::mkdir(r.root.path("/pkgs").c_str(), 0755);
        make_zok_package(r.root, bios, "2.5.0", {{"159", "System BIOS", ""}},
                         {{"bios.bin", "BIOS image\nversion=2.5.0\n"}});
        // One package for the BIOS and the NIC.
        make_zok_package(r.root, multi, "3.0.0", {{"159", "System BIOS", ""}, {"25227", "Intel NIC", ""}},
                         {{"fw.bin", "firmware\nversion=3.0.0\n"}});
        make_chassis_package(chassis,
                             "CHASSIS,3.10,Harvelink M1000\n"
                             "Fan Controller,fan.bin,0x1,2.10,GT,YES\n"
                             "Power Supply,psu.bin,0x2,1.40,GT,YES\n",
                             {{"fan.bin", "fan\n"}, {"psu.bin", "psu\n"}});
    }

    /* `extra` is added to the device provider's configuration. */
    void providers(const std::string &extra)
    {
        std::string a = r.root.add_provider("devices", std::string(kDevices) + extra);
        std::string b = r.root.add_provider("chassis", std::string(kChassis) + extra);
        r.root.write_ini({a, b});
    }

    std::string version_of(const std::string &fqdd)
    {
        Result l = ctl({"--json", "list"});
        JV doc = parse(l.out);
        for (const JV &c : doc["components"].a)
            if (c["fqdd"].s == fqdd)
                return c["version"].s;
        return "(absent)";
    }

    UpdateRoot r;
    std::string bios;
    std::string multi;
    std::string chassis;
};

// ---------------------------------------------------------------------------

TEST_F(Ctl, ListPrintsTheInventoryAsTableAndJson)
{
    Result t = ctl({"list"});
    ASSERT_EQ(t.status, 0) << t.err;
    std::vector<std::string> lines = split_lines(t.out);
    ASSERT_EQ(lines.size(), 6u) << t.out;
    EXPECT_EQ(lines[0].find("INDEX"), 0u);
    for (const char *col : {"FQDD", "COMPONENT", "NAME", "VERSION", "TYPE", "FLAGS"})
        EXPECT_NE(lines[0].find(col), std::string::npos) << col;
    // Each row: index, FQDD, componentID, name, version, type, flags decoded.
    EXPECT_NE(lines[1].find("0  "), std::string::npos);
    EXPECT_NE(lines[1].find("BIOS.Setup.1-1"), std::string::npos);
    EXPECT_NE(lines[3].find("kolv-rom"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("chassis-on"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("blades-off,chassis-on"), std::string::npos) << lines[4];
    EXPECT_EQ(lines[4].find("3  "), 0u) << lines[4];

    Result j = ctl({"list", "--json"});
    ASSERT_EQ(j.status, 0);
    JV doc = parse(j.out);
    EXPECT_EQ(doc["command"].s, "list");
    EXPECT_TRUE(doc["ok"].b);
    EXPECT_EQ(doc["exit_status"].n, 0);
    EXPECT_EQ(doc["error"].kind, JV::Null);
    ASSERT_EQ(doc["components"].a.size(), 5u);
    const JV &raid = doc["components"][2];
    EXPECT_EQ(raid["index"].n, 2);
    EXPECT_EQ(raid["fqdd"].s, "RAID.Integrated.1-1");
    EXPECT_EQ(raid["component_id"].s, "20225");
    EXPECT_EQ(raid["version"].s, "25.5.9");
    EXPECT_EQ(raid["type"].n, 6);
    EXPECT_EQ(raid["type_name"].s, "kolv-rom");
    EXPECT_EQ(raid["flags"].n, 8);
    ASSERT_EQ(raid["flag_names"].a.size(), 1u);
    EXPECT_EQ(raid["flag_names"][0].s, "chassis-on");
    const JV &fan = doc["components"][3];
    EXPECT_EQ(fan["component_id"].kind, JV::Null) << "an absent string is null";
    EXPECT_EQ(fan["provider"].n, 1);
    EXPECT_EQ(fan["pciid"].s, "0x1");
}

TEST_F(Ctl, ProviderTextCannotDriveTheTerminal)
{
    // A name that would clear the screen: shown defused in tables, kept
    // exactly (escaped) in JSON.
    std::string lib = r.root.add_provider(
        "odd", "component=0x20|1|0|0|0|Odd.1|1|Evil\033[2J name|1.0\n");
    r.root.write_ini({lib});
    Result t = ctl({"list"});
    ASSERT_EQ(t.status, 0);
    EXPECT_EQ(t.out.find('\033'), std::string::npos);
    EXPECT_NE(t.out.find("Evil?[2J name"), std::string::npos) << t.out;
    JV doc = parse(ctl({"--json", "list"}).out);
    EXPECT_EQ(doc["components"][0]["name"].s, "Evil\033[2J name");
}

TEST_F(Ctl, CheckShowsVersionsAndRequirementsAndKeepsNothing)
{
    Result t = ctl({"check", "file://" + chassis});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("chassis package, version 3.10"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("1.00 -> 2.10"), std::string::npos) << t.out;
    // PSU's package version 1.40 is greater: blob-marked, not force-only.
    EXPECT_NE(t.out.find("1.30 -> 1.40"), std::string::npos) << t.out;

    Result j = ctl({"--json", "check", bios}); // a bare path is a local file
    ASSERT_EQ(j.status, 0) << j.err;
    JV doc = parse(j.out);
    EXPECT_EQ(doc["command"].s, "check");
    EXPECT_EQ(doc["url"].s, "file://" + bios);
    EXPECT_EQ(doc["package"]["format"].s, "zok");
    EXPECT_EQ(doc["package"]["version"].s, "2.5.0");
    ASSERT_EQ(doc["applies"].a.size(), 1u);
    const JV &m = doc["applies"][0];
    EXPECT_EQ(m["component"]["fqdd"].s, "BIOS.Setup.1-1");
    EXPECT_EQ(m["installed_version"].s, "2.4.1");
    EXPECT_EQ(m["package_version"].s, "2.5.0");
    EXPECT_TRUE(m["requirements"].a.empty());

    Result c = ctl({"--json", "check", "file://" + chassis});
    JV cd = parse(c.out);
    ASSERT_EQ(cd["applies"].a.size(), 2u);
    const JV &fan = cd["applies"][0];
    EXPECT_EQ(fan["component"]["fqdd"].s, "System.Chassis.Fan.1");
    std::vector<std::string> req;
    for (const JV &x : fan["requirements"].a)
        req.push_back(x.s);
    EXPECT_EQ(req, (std::vector<std::string>{"blades-off", "chassis-on", "blob"}));

    // Nothing of either package stays behind: no unpacked tree, no copy,
    // and the operator's own files are untouched.
    EXPECT_FALSE(exists(r.root.path("/tmp/zok_dest")));
    EXPECT_FALSE(exists(r.root.path("/fwupd/chassis")));
    EXPECT_EQ(count_temp_copies(r.root), 0);
    EXPECT_TRUE(exists(bios));
    EXPECT_TRUE(exists(chassis));
}

TEST_F(Ctl, CheckOverHttpDeletesTheDownloadedCopy)
{
    HttpServer http;
    ASSERT_TRUE(http.start(r.root.path("/pkgs"), r.root.path("/http.log")));
    Result j = ctl({"--json", "check", http.url("/BIOS_2.5.0.zok")});
    ASSERT_EQ(j.status, 0) << j.out << j.err;
    EXPECT_EQ(parse(j.out)["applies"].a.size(), 1u);
    EXPECT_EQ(count_temp_copies(r.root), 0);
    EXPECT_FALSE(exists(r.root.path("/tmp/zok_dest")));
}

/* Every failure class has its own exit status, a one-line message, and the
 * same class in the JSON error object. */
struct FailureCase {
    const char *name;
    std::vector<std::string> args; // "@BIOS", "@CHASSIS", "@ROOT" expanded
    int status;
    const char *errClass;
    const char *message; // part of the one-line message
};

class CtlFailures : public Ctl, public ::testing::WithParamInterface<int> {};

std::vector<FailureCase> failure_cases()
{
    return {
        {"unknown command", {"frobnicate"}, 2, "usage", "unknown command"},
        {"update without a target", {"update", "@BIOS"}, 2, "usage", "--index N... or --all"},
        {"index not a number", {"update", "@BIOS", "--index", "1x"}, 2, "usage", "--index takes"},
        {"bad mode", {"update", "@BIOS", "--index", "0", "--mode", "later"}, 2, "usage", "--mode is"},
        {"unknown index", {"update", "@BIOS", "--index", "0,7"}, 4, "no-component",
         "no component with index 7"},
        {"missing file", {"check", "file://@ROOT/pkgs/none.zip"}, 5, "fetch", "no such file"},
        {"unreachable server", {"check", "http://127.0.0.1:1/pkg.zip"}, 5, "fetch", "cannot fetch"},
        {"not a package", {"check", "file://@ROOT/etc/zokfwup.ini"}, 6, "package", "no parser recognises"},
        {"package for another platform", {"check", "@CHASSIS"}, 6, "package", "another platform"},
        {"another update running", {"update", "@BIOS", "--index", "0"}, 7, "busy", "another update"},
        {"check while an update runs", {"check", "@BIOS"}, 7, "busy", "another update"},
        {"blades on", {"update", "@CHASSIS", "--index", "3"}, 8, "power", "not updated"},
        {"provider refuses", {"update", "@BIOS", "--index", "0"}, 1, "update-failed", "1 of 1 component"},
        {"no providers", {"list"}, 9, "library", "cannot read the inventory"},
        {"unreadable password file", {"check", "@BIOS", "--user", "op", "--password-file", "@ROOT/none"}, 3,
         "credentials", "cannot read the password file"},
        {"user without password source", {"check", "@BIOS", "--user", "op"}, 3, "credentials",
         "no terminal to ask on"},
        {"unknown FQDD asked of the providers", {"status", "--active", "Nope.1"}, 4, "no-component",
         "Nope.1"},
    };
}

TEST_P(CtlFailures, ExitStatusAndMessagePerClass)
{
    const FailureCase fc = failure_cases()[static_cast<size_t>(GetParam())];
    SCOPED_TRACE(fc.name);
    const std::string name = fc.name;
    if (name == "package for another platform")
        r.root.set_chassis("chassis_power_state=4\nblade_slots=2\nplatform_name=Harvelink M2000\n");
    if (name == "blades on")
        r.root.set_chassis(std::string(kChassisState) + "blade.1.health=0\nblade.1.power=1\n");
    if (name == "provider refuses")
        providers("fail_oid=0x10\n");
    if (name == "no providers")
        r.root.write_ini({});
    const bool tookSemaphore =
        (name == "another update running" || name == "check while an update runs") && semaphore_take();
    std::vector<std::string> args;
    for (std::string a : fc.args) {
        for (const auto &sub : {std::make_pair(std::string("@BIOS"), bios),
                                std::make_pair(std::string("@CHASSIS"), "file://" + chassis),
                                std::make_pair(std::string("@ROOT"), r.root.dir())}) {
            size_t at = a.find(sub.first);
            if (at != std::string::npos)
                a.replace(at, sub.first.size(), sub.second);
        }
        args.push_back(a);
    }
    Result t = ctl(args);
    EXPECT_EQ(t.status, fc.status) << t.out << t.err;
    std::vector<std::string> errLines = split_lines(t.err);
    ASSERT_FALSE(errLines.empty());
    EXPECT_EQ(errLines.back().find("zokfwctl: "), 0u) << t.err;
    EXPECT_NE(errLines.back().find(fc.message), std::string::npos) << t.err;

    std::vector<std::string> jargs = args;
    jargs.insert(jargs.begin(), "--json");
    Result j = ctl(jargs);
    EXPECT_EQ(j.status, fc.status);
    EXPECT_TRUE(j.err.empty() || fc.status == 4) << j.err;
    JV doc = parse(j.out);
    EXPECT_FALSE(doc["ok"].b);
    EXPECT_EQ(doc["exit_status"].n, fc.status);
    EXPECT_EQ(doc["error"]["class"].s, fc.errClass);
    EXPECT_NE(doc["error"]["message"].s.find(fc.message), std::string::npos) << j.out;
    if (tookSemaphore)
        semaphore_post();
}

INSTANTIATE_TEST_SUITE_P(Classes, CtlFailures,
                         ::testing::Range(0, static_cast<int>(failure_cases().size())),
                         [](const ::testing::TestParamInfo<int> &info) {
                             std::string n = failure_cases()[static_cast<size_t>(info.param)].name;
                             for (char &c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

TEST_F(Ctl, PasswordOnTheCommandLineIsRefusedWithoutRepeatingIt)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"check", bios, "--password", "hunter2"},
          std::vector<std::string>{"check", bios, "--password=hunter2"}}) {
        Result t = ctl(args);
        EXPECT_EQ(t.status, 2);
        EXPECT_EQ((t.out + t.err).find("hunter2"), std::string::npos) << t.err;
        EXPECT_NE(t.err.find("--password-file"), std::string::npos) << t.err;
    }
}

/* The update in each place the library can run it: the exit status is 0 only
 * when the component was updated, and the inventory shows the new version. */
class CtlModes : public Ctl, public ::testing::WithParamInterface<const char *> {};

TEST_P(CtlModes, UpdateByIndexSucceeds)
{
    Result t = ctl({"--json", "update", "file://" + bios, "--index", "0", "--mode", GetParam()});
    ASSERT_EQ(t.status, 0) << t.out << t.err;
    JV doc = parse(t.out);
    EXPECT_TRUE(doc["ok"].b);
    EXPECT_EQ(doc["mode"].s, GetParam());
    EXPECT_EQ(doc["request"]["status_name"].s, "complete");
    ASSERT_EQ(doc["components"].a.size(), 1u);
    const JV &c = doc["components"][0];
    EXPECT_TRUE(c["updated"].b);
    EXPECT_EQ(c["fqdd"].s, "BIOS.Setup.1-1");
    EXPECT_EQ(c["version_before"].s, "2.4.1");
    EXPECT_EQ(c["package_version"].s, "2.5.0");
    EXPECT_EQ(c["version_after"].s, "2.5.0");
    EXPECT_EQ(version_of("BIOS.Setup.1-1"), "2.5.0");
    EXPECT_TRUE(exists(bios)) << "the operator's own package file is kept";
    EXPECT_FALSE(exists(r.root.path("/tmp/zok_dest"))) << "nothing unpacked stays";
    EXPECT_EQ(semaphore_value(), 1) << "the update lock is free again";
}

INSTANTIATE_TEST_SUITE_P(Modes, CtlModes, ::testing::Values("inline", "thread", "fork"));

TEST_F(Ctl, PartialFailureExitsNonZeroAndNamesTheComponent)
{
    // The NIC's provider refuses; BIOS and NIC are asked for, BIOS passes.
    providers("fail_oid=0x11\n");
    Result t = ctl({"--json", "update", "file://" + multi, "--index", "0,1"});
    EXPECT_EQ(t.status, 1) << t.out;
    JV doc = parse(t.out);
    ASSERT_EQ(doc["components"].a.size(), 2u);
    EXPECT_TRUE(doc["components"][0]["updated"].b);
    EXPECT_FALSE(doc["components"][1]["updated"].b);
    EXPECT_EQ(doc["components"][1]["status_name"].s, "failed");
    EXPECT_EQ(doc["error"]["class"].s, "update-failed");
}

TEST_F(Ctl, ChassisPackageUpdatesEveryRequestedChassisComponentInOneRequest)
{
    Result t = ctl({"--json", "update", "file://" + chassis, "--index", "3,4", "--mode", "fork"});
    ASSERT_EQ(t.status, 0) << t.out << t.err;
    JV doc = parse(t.out);
    ASSERT_EQ(doc["components"].a.size(), 2u);
    EXPECT_TRUE(doc["components"][0]["updated"].b);
    EXPECT_TRUE(doc["components"][1]["updated"].b) << t.out;
    EXPECT_EQ(version_of("System.Chassis.PSU.1"), "1.40");
    int blobs = 0;
    for (const std::string &l : r.root.provider_journal("chassis"))
        blobs += l.compare(0, 5, "blob ") == 0;
    EXPECT_EQ(blobs, 1);
}

TEST_F(Ctl, UpdateAllFollowsEveryComponentThePackageAppliesTo)
{
    Result t = ctl({"update", "file://" + bios, "--all"});
    ASSERT_EQ(t.status, 0) << t.out << t.err;
    EXPECT_NE(t.out.find("BIOS.Setup.1-1 [0]: done"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("1 of 1 component updated."), std::string::npos) << t.out;
}

TEST_F(Ctl, StatusShowsTheCurrentStepAndTheTenSlots)
{
    ASSERT_EQ(ctl({"update", "file://" + multi, "--index", "0,1"}).status, 0);
    Result t = ctl({"status"});
    ASSERT_EQ(t.status, 0) << t.err;
    std::vector<std::string> lines = split_lines(t.out);
    ASSERT_EQ(lines.size(), 13u) << t.out;
    EXPECT_EQ(lines[0], "Current step: complete (index -, ALL)");
    EXPECT_EQ(lines[1], "Power locked: no");
    EXPECT_NE(lines[3].find("BIOS.Setup.1-1"), std::string::npos);
    EXPECT_NE(lines[3].find("complete"), std::string::npos);

    JV doc = parse(ctl({"--json", "status"}).out);
    EXPECT_EQ(doc["current"]["index"].kind, JV::Null);
    EXPECT_EQ(doc["current"]["fqdd"].s, "ALL");
    EXPECT_EQ(doc["current"]["status_name"].s, "complete");
    ASSERT_EQ(doc["slots"].a.size(), 10u);
    EXPECT_EQ(doc["slots"][1]["fqdd"].s, "NIC.Integrated.1-1");
    EXPECT_EQ(doc["slots"][1]["status"].n, 4);
    EXPECT_EQ(doc["slots"][9]["fqdd"].kind, JV::Null);

    JV one = parse(ctl({"--json", "status", "NIC.Integrated.1-1", "Unknown.1"}).out);
    ASSERT_EQ(one["components"].a.size(), 2u);
    EXPECT_TRUE(one["components"][0]["found"].b);
    EXPECT_EQ(one["components"][0]["status_name"].s, "complete");
    EXPECT_FALSE(one["components"][1]["found"].b);

    // The providers' own answer: status 1 maps to in progress.
    providers("status.0x11=1\n");
    JV active = parse(ctl({"--json", "status", "--active", "NIC.Integrated.1-1"}).out);
    EXPECT_EQ(active["components"][0]["source"].s, "provider");
    EXPECT_EQ(active["components"][0]["status_name"].s, "in-progress");
}

/* The password reaches the fetch and nothing else: not the output, not the
 * command line or environment of the running process, not the log. */
TEST_F(Ctl, PasswordNeverShows)
{
    const std::string secret = "s3cr3t-Pa55";
    providers("update_delay_ms=1500\n");
    HttpServer http;
    ASSERT_TRUE(http.start(r.root.path("/pkgs"), r.root.path("/http.log"), "op", secret.c_str()));
    const std::string url = http.url("/BIOS_2.5.0.zok");
    const std::string pwFile = r.root.path("/pw");
    write_file(pwFile, secret + "\n");
    ::chmod(pwFile.c_str(), 0600);

    struct Source {
        const char *name;
        std::vector<std::string> extraArgs;
        std::map<std::string, std::string> env;
    };
    const Source sources[] = {
        {"file", {"--password-file", pwFile}, {}},
        {"environment", {}, {{"ZOKFW_PASSWORD", secret}}},
    };
    for (const Source &s : sources) {
        SCOPED_TRACE(s.name);
        std::vector<std::string> args = {"update", url, "--index", "0", "--user", "op"};
        args.insert(args.end(), s.extraArgs.begin(), s.extraArgs.end());
        Proc p(args, s.env, {"ZOKFW_PASSWORD"});
        // While the update runs, the process shows it nowhere.
        ASSERT_TRUE(wait_for([&] {
            return read_file(r.root.path("/tmp/zokfwup.log")).find("Updating with filename") !=
                   std::string::npos;
        }));
        EXPECT_EQ(slurp_proc(p.pid(), "cmdline").find(secret), std::string::npos);
        EXPECT_EQ(slurp_proc(p.pid(), "environ").find(secret), std::string::npos);
        Result t = p.finish();
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        EXPECT_EQ((t.out + t.err).find(secret), std::string::npos);
        EXPECT_EQ(read_file(r.root.path("/tmp/zokfwup.log")).find(secret), std::string::npos);
        EXPECT_EQ(count_temp_copies(r.root), 0) << "the downloaded copy goes after the update";
        std::remove(r.root.path("/tmp/zokfwup.log").c_str());
    }
    // The server did get it: the credentials went where they belong.
    EXPECT_NE(read_file(r.root.path("/http.log")).find(secret), std::string::npos);

    // Typed at the prompt: not echoed on the terminal.
    Result t = ctl_tty({"check", url, "--user", "op"}, secret);
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("Password for op: "), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find(secret), std::string::npos) << t.out;
    EXPECT_EQ(read_file(r.root.path("/tmp/zokfwup.log")).find(secret), std::string::npos);
}

/* A slow provider: on a terminal the lines are redrawn with bar and
 * spinner through the steps; through a pipe each step is one plain line. */
TEST_F(Ctl, ProgressOnATerminalAndThroughAPipe)
{
    providers("update_delay_ms=1200\n");
    Result tty = ctl_tty({"update", "file://" + multi, "--index", "0,1"});
    ASSERT_EQ(tty.status, 0) << tty.out;
    EXPECT_NE(tty.out.find("\033[2K"), std::string::npos) << "lines are redrawn";
    EXPECT_NE(tty.out.find("\033[3A"), std::string::npos) << "the cursor goes back over 3 lines";
    EXPECT_NE(tty.out.find("[##########>>>>>.....]"), std::string::npos) << "bar at the third step";
    EXPECT_NE(tty.out.find("in progress"), std::string::npos);
    EXPECT_NE(tty.out.find("[####################]   done"), std::string::npos) << tty.out;
    bool spun = false;
    for (const char *s : {"] | in progress", "] / in progress", "] - in progress", "] \\ in progress"})
        spun = spun || tty.out.find(s) != std::string::npos;
    EXPECT_TRUE(spun) << "a spinner turns while a step runs";

    providers("update_delay_ms=1200\nfail_oid=0x11\n");
    Result piped = ctl({"update", "file://" + multi, "--index", "0,1"});
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.out.find('\033'), std::string::npos) << "no terminal controls in a pipe";
    std::vector<std::string> lines = split_lines(piped.out);
    auto has = [&](const std::string &l) {
        return std::find(lines.begin(), lines.end(), l) != lines.end();
    };
    EXPECT_TRUE(has("BIOS.Setup.1-1 [0]: in progress")) << piped.out;
    EXPECT_TRUE(has("BIOS.Setup.1-1 [0]: done")) << piped.out;
    EXPECT_TRUE(has("NIC.Integrated.1-1 [1]: failed: provider refused the update")) << piped.out;
    // Each step is printed once per component.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "BIOS.Setup.1-1 [0]: done"), 1);
}

/* An interrupt never cuts an update off half-way: in a thread of zokfwctl
 * the update runs to its end; a forked back end goes on alone while
 * zokfwctl stops following it. */
TEST_F(Ctl, InterruptWhileUpdating)
{
    struct Case {
        const char *mode;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"thread", 0, "cannot be stopped safely"},
        {"fork", 10, "the update goes on"},
    };
    providers("update_delay_ms=1500\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        std::remove(r.root.path("/tmp/zokfwup.log").c_str());
        // The provider forgets what earlier updates gave it.
        std::remove(r.root.path("/providers/devices.so.state").c_str());
        ASSERT_EQ(version_of("BIOS.Setup.1-1"), "2.4.1");
        Proc p({"update", "file://" + bios, "--index", "0", "--mode", c.mode});
        ASSERT_TRUE(wait_for([&] {
            return read_file(r.root.path("/tmp/zokfwup.log")).find("Updating with filename") !=
                   std::string::npos;
        }));
        ::kill(p.pid(), SIGINT);
        Result t = p.finish();
        EXPECT_EQ(t.status, c.status) << t.out << t.err;
        EXPECT_NE(t.err.find(c.message), std::string::npos) << t.err;
        // Either way the update ends and gives the lock back.
        EXPECT_TRUE(wait_for([&] { return semaphore_value() == 1; }));
        EXPECT_TRUE(wait_for([&] { return version_of("BIOS.Setup.1-1") == "2.5.0"; }));
    }
}

TEST_F(Ctl, HelpAndVersion)
{
    Result h = ctl({"--help"});
    EXPECT_EQ(h.status, 0);
    for (const char *word : {"list", "check URL", "update URL", "status", "--json", "--password-file",
                             "ZOKFW_PASSWORD", "Exit status:", " 7  another update is running"})
        EXPECT_NE(h.out.find(word), std::string::npos) << word;
    Result none = ctl({});
    EXPECT_EQ(none.status, 2);
    Result v = ctl({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.find("zokfwctl (libzokfw) "), 0u);
}

} // namespace
