"""zokfwd against wrong credentials, wrong roles, malformed and oversized
requests, cut uploads, refused updates and paths that must never reach the
file system. Each table row names the fault it stands for."""
import base64
import hashlib
import json
import os
import socket
import ssl
import subprocess
import sys
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(__file__))
import zokfwd_env as env  # noqa: E402

SIMPLE = "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate"
CHECK = "/redfish/v1/UpdateService/Actions/Oem/ZokfwUpdateService.CheckPackage"
UPLOAD = "/redfish/v1/UpdateService/upload"
INV = "/redfish/v1/UpdateService/FirmwareInventory/"
HISTORY = "/redfish/v1/Managers/ChassisManager/LogServices/UpdateHistory"
MAX_BODY = 4096
MAX_UPLOAD = 64 * 1024


def multipart(parts, boundary="zokfwdTestBoundary", close=True):
    out = b""
    for name, filename, ctype, data in parts:
        out += b"--" + boundary.encode() + b"\r\n"
        disp = 'form-data; name="%s"' % name
        if filename is not None:
            disp += '; filename="%s"' % filename
        out += ("Content-Disposition: %s\r\n" % disp).encode()
        if ctype:
            out += ("Content-Type: %s\r\n" % ctype).encode()
        out += b"\r\n" + data + b"\r\n"
    if close:
        out += b"--" + boundary.encode() + b"--\r\n"
    return out, "multipart/form-data; boundary=" + boundary


class AbuseTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = env.standard_setup(delay_ms=100)
        os.makedirs(os.path.join(cls.root.path, "etc/zokfwd"), exist_ok=True)
        with open(os.path.join(cls.root.path, "etc/zokfwd/zokfwd.conf"), "w") as f:
            f.write("max_body = %d\nmax_upload = %d\nsession_timeout = 2\nheader_timeout = 2\n"
                    "max_connections = 6\n" % (MAX_BODY, MAX_UPLOAD))
        cls.daemon = env.Daemon(cls.root)
        cls.packages = env.PackageServer(os.path.join(cls.root.path, "packages"))
        with open(os.path.join(cls.root.path, "packages", "garbage.zok"), "wb") as f:
            f.write(b"this is not a package\n" * 10)

    @classmethod
    def tearDownClass(cls):
        cls.packages.close()
        cls.daemon.stop()
        cls.root.cleanup()

    def uploads(self):
        return os.listdir(os.path.join(self.root.path, "var/lib/zokfwd/uploads"))

    def task_count(self):
        return self.daemon.request("GET", "/redfish/v1/TaskService/Tasks")[2]["Members@odata.count"]

    def assertError(self, result, status, code, what):
        got_status, _, body = result
        self.assertEqual(got_status, status, "%s: %s" % (what, body))
        if code:
            self.assertEqual(body["error"]["code"], "Base.1.19.0." + code, what)
            info = body["error"]["@Message.ExtendedInfo"][0]
            self.assertEqual(info["MessageId"], "Base.1.19.0." + code, what)
            self.assertIn("Resolution", info)

    def login(self, who=env.ADMIN):
        status, hdrs, body = self.daemon.request(
            "POST", "/redfish/v1/SessionService/Sessions",
            {"UserName": who[0], "Password": who[1]}, auth=None)
        self.assertEqual(status, 201, body)
        return hdrs["X-Auth-Token"], body

    # --- authentication ----------------------------------------------------
    def test_authentication_table(self):
        d = self.daemon
        cases = [
            ("service root is open", "GET", "/redfish/v1", None, None, 200, None),
            ("odata document is open", "GET", "/redfish/v1/odata", None, None, 200, None),
            ("metadata is open", "GET", "/redfish/v1/$metadata", None, None, 200, None),
            ("no credentials", "GET", "/redfish/v1/UpdateService", None, None, 401,
             "AuthenticationTokenRequired"),
            ("no credentials for tasks", "GET", "/redfish/v1/TaskService/Tasks", None, None, 401,
             "AuthenticationTokenRequired"),
            ("wrong password", "GET", "/redfish/v1/UpdateService", ("admin", "wrong"), None, 401,
             "NoValidSession"),
            ("unknown user", "GET", "/redfish/v1/UpdateService", ("nobody", "x"), None, 401,
             "NoValidSession"),
            ("made-up token", "GET", "/redfish/v1/UpdateService", None, "0" * 64, 401,
             "NoValidSession"),
            ("right password", "GET", "/redfish/v1/UpdateService", env.ADMIN, None, 200, None),
        ]
        for what, method, path, auth, token, status, code in cases:
            with self.subTest(what):
                self.assertError(d.request(method, path, auth=auth, token=token), status, code, what)
        bad = d.request("POST", "/redfish/v1/SessionService/Sessions",
                        {"UserName": "admin", "Password": "wrong"}, auth=None)
        self.assertError(bad, 401, "NoValidSession", "session with a wrong password")
        self.login()  # a success ends the slow-down for this address

    def test_repeated_failed_logins_are_slowed_down(self):
        d = self.daemon
        for _ in range(3):
            d.request("GET", "/redfish/v1/UpdateService", auth=("ghost", "nope"))
        started = time.monotonic()
        self.assertError(d.request("GET", "/redfish/v1/UpdateService", auth=("ghost", "nope")),
                         401, "NoValidSession", "fourth failure")
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        self.login()

    def test_readonly_user_may_read_but_not_update(self):
        d = self.daemon
        self.assertEqual(d.request("GET", INV + "BIOS.Setup.1-1", auth=env.READER)[0], 200)
        before = self.task_count()
        self.assertError(d.request("POST", SIMPLE, {"ImageURI": self.packages.url("BIOS_2.5.0.zok")},
                                   auth=env.READER), 403, "InsufficientPrivilege", "simple update")
        self.assertError(d.request("POST", CHECK, {"ImageURI": self.packages.url("BIOS_2.5.0.zok")},
                                   auth=env.READER), 403, "InsufficientPrivilege", "check")
        body, ctype = multipart([("UpdateFile", "x.zok", "application/octet-stream", b"x" * 1000)])
        self.assertError(d.request("POST", UPLOAD, raw=body, content_type=ctype, auth=env.READER),
                         403, "InsufficientPrivilege", "upload")
        token, _ = self.login(env.READER)
        self.assertError(d.request("POST", SIMPLE, {"ImageURI": self.packages.url("x")},
                                   token=token), 403, "InsufficientPrivilege", "session update")
        self.assertEqual(self.task_count(), before)
        self.assertEqual(self.uploads(), [])

    def test_sessions_expire_and_stay_private(self):
        d = self.daemon
        token, session = self.login(env.READER)
        admin_token, admin_session = self.login(env.ADMIN)
        self.assertEqual(d.request("GET", session["@odata.id"], token=token)[0], 200)
        # A read-only user does not see, nor end, another user's session.
        self.assertError(d.request("GET", admin_session["@odata.id"], token=token), 404,
                         "ResourceNotFound", "other's session")
        self.assertError(d.request("DELETE", admin_session["@odata.id"], token=token), 404,
                         "ResourceNotFound", "delete other's session")
        self.assertEqual(d.request("GET", "/redfish/v1", token=admin_token)[0], 200)
        time.sleep(3.5)  # session_timeout = 2
        self.assertError(d.request("GET", "/redfish/v1/UpdateService", token=token), 401,
                         "NoValidSession", "expired session")

    # --- request bodies -------------------------------------------------------
    def test_malformed_and_wrong_bodies_table(self):
        d = self.daemon
        url = self.packages.url("BIOS_2.5.0.zok")
        cases = [
            ("malformed JSON", b'{"ImageURI": ', 400, "MalformedJSON"),
            ("not an object", b"[1, 2]", 400, "UnrecognizedRequestBody"),
            ("missing ImageURI", {}, 400, "ActionParameterMissing"),
            ("ImageURI of the wrong type", {"ImageURI": 5}, 400, "ActionParameterValueTypeError"),
            ("Targets of the wrong type", {"ImageURI": url, "Targets": INV + "BIOS.Setup.1-1"},
             400, "ActionParameterValueTypeError"),
            ("ForceUpdate of the wrong type", {"ImageURI": url, "ForceUpdate": "yes"}, 400,
             "ActionParameterValueTypeError"),
            ("unknown target", {"ImageURI": url, "Targets": [INV + "Nope.1"]}, 400,
             "ActionParameterValueNotInList"),
            ("target outside the inventory", {"ImageURI": url, "Targets": ["/redfish/v1"]}, 400,
             "ActionParameterValueNotInList"),
            ("unknown parameter", {"ImageURI": url, "Bogus": 1}, 400, "ActionParameterUnknown"),
            ("file scheme on a directory", {"ImageURI": "file:///etc"}, 400,
             "ActionParameterValueFormatError"),
            ("file scheme on a device", {"ImageURI": "file:///dev/zero"}, 400,
             "ActionParameterValueFormatError"),
            ("file scheme, relative", {"ImageURI": "file://packages/x.zok"}, 400,
             "ActionParameterValueFormatError"),
            ("file scheme with dot-dot", {"ImageURI": "file:///tmp/../etc/passwd"}, 400,
             "ActionParameterValueFormatError"),
            ("unsupported scheme", {"ImageURI": "gopher://127.0.0.1/x"}, 400,
             "ActionParameterValueFormatError"),
            ("scheme and protocol disagree", {"ImageURI": "ftp://127.0.0.1/x",
                                              "TransferProtocol": "HTTP"}, 400,
             "ActionParameterValueFormatError"),
            ("unsupported protocol", {"ImageURI": "127.0.0.1/x", "TransferProtocol": "NFS"}, 400,
             "ActionParameterValueNotInList"),
            ("no scheme, no protocol", {"ImageURI": "127.0.0.1/x"}, 400,
             "ActionParameterMissing"),
            ("control characters", {"ImageURI": "http://127.0.0.1/a\nb"}, 400,
             "ActionParameterValueFormatError"),
            ("oversized body", {"ImageURI": url, "Pad": "x" * (MAX_BODY * 2)}, 413,
             "PayloadTooLarge"),
        ]
        before = self.task_count()
        for what, body, status, code in cases:
            with self.subTest(what):
                raw = body if isinstance(body, bytes) else None
                js = None if isinstance(body, bytes) else body
                self.assertError(d.request("POST", SIMPLE, js, raw=raw), status, code, what)
        self.assertEqual(self.task_count(), before)

    def test_upload_abuse_table(self):
        d = self.daemon
        pkg = open(os.path.join(self.root.path, "packages", "BIOS_2.5.0.zok"), "rb").read()
        params = json.dumps({"Targets": [INV + "BIOS.Setup.1-1"]}).encode()
        cases = [
            ("no closing boundary",
             multipart([("UpdateParameters", None, "application/json", params),
                        ("UpdateFile", "b.zok", "application/octet-stream", pkg)], close=False),
             400, "UnrecognizedRequestBody"),
            ("no package part",
             multipart([("UpdateParameters", None, "application/json", params)]), 400,
             "UnrecognizedRequestBody"),
            ("malformed parameters",
             multipart([("UpdateParameters", None, "application/json", b"{oops"),
                        ("UpdateFile", "b.zok", "application/octet-stream", pkg)]), 400,
             "MalformedJSON"),
            ("unknown target in the parameters",
             multipart([("UpdateParameters", None, "application/json",
                         json.dumps({"Targets": [INV + "Nope.1"]}).encode()),
                        ("UpdateFile", "b.zok", "application/octet-stream", pkg)]), 400,
             "PropertyValueNotInList"),
            ("oversized package",
             multipart([("UpdateFile", "big.zok", "application/octet-stream",
                         b"z" * (MAX_UPLOAD + 1))]), 413, "PayloadTooLarge"),
            ("not a form", (b'{"a": 1}', "application/json"), 415, "UnrecognizedRequestBody"),
        ]
        before = self.task_count()
        for what, (body, ctype), status, code in cases:
            with self.subTest(what):
                self.assertError(d.request("POST", UPLOAD, raw=body, content_type=ctype), status,
                                 code, what)
                self.assertEqual(self.uploads(), [], what)
        self.assertEqual(self.task_count(), before)

    def test_upload_cut_halfway_leaves_nothing(self):
        body, ctype = multipart([("UpdateFile", "cut.zok", "application/octet-stream",
                                  b"c" * 40000)])
        auth = base64.b64encode(("%s:%s" % env.ADMIN).encode()).decode()
        head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n"
                "Content-Type: %s\r\nContent-Length: %d\r\n\r\n"
                % (UPLOAD, auth, ctype, len(body))).encode()
        ctx = self.daemon.context()
        with socket.create_connection(("127.0.0.1", self.daemon.port)) as raw:
            with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                s.sendall(head + body[: len(body) // 2])
                # The part written so far exists while the body comes in.
                deadline = time.time() + 10
                while not self.uploads() and time.time() < deadline:
                    time.sleep(0.05)
                self.assertEqual(len(self.uploads()), 1)
        deadline = time.time() + 10
        while self.uploads() and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.uploads(), [])

    def test_slow_and_idle_clients_are_cut_off(self):
        ctx = self.daemon.context()
        raw = socket.create_connection(("127.0.0.1", self.daemon.port))
        s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        s.sendall(b"GET /redfish/v1 HTTP/1.1\r\nHost: x\r\n")  # never finished
        s.settimeout(15)
        self.assertEqual(s.recv(100), b"")  # closed by the header deadline
        s.close()
        # Over the connection bound a newcomer is turned away, and served
        # again once the others are gone.
        held = []
        for _ in range(6):
            c = ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.daemon.port)),
                                server_hostname="127.0.0.1")
            held.append(c)
        with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
            extra = ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.daemon.port)),
                                    server_hostname="127.0.0.1")
            extra.sendall(b"GET /redfish/v1 HTTP/1.1\r\nHost: x\r\n\r\n")
            if extra.recv(100) == b"":
                raise ConnectionError("closed")
        for c in held:
            c.close()
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                if self.daemon.request("GET", "/redfish/v1", auth=None)[0] == 200:
                    break
            except OSError:
                time.sleep(0.1)
        self.assertEqual(self.daemon.request("GET", "/redfish/v1", auth=None)[0], 200)

    # --- paths ------------------------------------------------------------------
    def test_url_paths_never_reach_the_file_system(self):
        d = self.daemon
        for path in ("/ui/../../etc/passwd", "/ui/%2e%2e/%2e%2e/etc/passwd", "/ui/..%2fapp.js",
                     "/ui//etc/passwd", "/ui/index.html%00.js", INV + "..%2f..%2fetc%2fpasswd",
                     INV + "../../../etc/passwd", "/redfish/v1/TaskService/Tasks/..%2f1",
                     "/redfish/v1/TaskService/Tasks/1.json"):
            with self.subTest(path):
                s = socket.create_connection(("127.0.0.1", d.port))
                c = d.context().wrap_socket(s, server_hostname="127.0.0.1")
                c.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s\r\n"
                           % (path, "Authorization: Basic " + base64.b64encode(
                               ("%s:%s" % env.ADMIN).encode()).decode() + "\r\n")).encode())
                reply = b""
                while True:
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
                c.close()
                self.assertTrue(reply.startswith(b"HTTP/1.1 404"), reply[:200])
                self.assertNotIn(b"root:", reply)
        status, hdrs, _ = d.request("GET", "/ui/", auth=None)
        self.assertEqual(status, 200)
        self.assertIn("script-src 'self'", hdrs["Content-Security-Policy"])
        self.assertEqual(hdrs["X-Content-Type-Options"], "nosniff")
        self.assertEqual(hdrs["Cache-Control"], "no-store")

    # --- updates that the chassis or the package refuse --------------------------
    def test_refused_updates_end_as_failed_tasks(self):
        d = self.daemon
        cases = [
            ("missing package", {"ImageURI": self.packages.url("absent.zok")},
             "Update.1.2.0.TransferFailed", None),
            ("not a package", {"ImageURI": self.packages.url("garbage.zok")},
             "Update.1.2.0.VerificationFailed", None),
            ("blades are on", {"ImageURI": self.packages.url("Chassis_2.10.zip"),
                               "Targets": [INV + "System.Chassis.Fan.1"]},
             "Update.1.2.0.ApplyFailed", "blades are on"),
        ]
        for what, body, message_id, reason in cases:
            with self.subTest(what):
                self.root.write_chassis(blades_on=reason is not None)
                try:
                    status, hdrs, task = d.request("POST", SIMPLE, body)
                    self.assertEqual(status, 202, task)
                    final = d.wait_task(task["Id"])
                finally:
                    self.root.write_chassis(blades_on=False)
                self.assertEqual((final["TaskState"], final["TaskStatus"]),
                                 ("Exception", "Critical"), final)
                ids = [m["MessageId"] for m in final["Messages"]]
                self.assertIn(message_id, ids)
                self.assertIn("TaskEvent.1.0.3.TaskAborted", ids)
                if reason:
                    comp = final["Oem"]["Zokfw"]["Components"][0]
                    self.assertEqual((comp["Result"], comp["Reason"]), ("failed", reason), comp)
        self.assertNotIn("update oid=0x100", self.root.journal("chassis"))

    def test_credentials_never_appear(self):
        d = self.daemon
        secrets = ("UrlS3cretPw", "BodyS3cretPw")
        url = self.packages.url("BIOS_2.5.0.zok").replace("http://", "http://op:%s@" % secrets[0])
        status, _, check = d.request("POST", CHECK, {"ImageURI": url})
        self.assertEqual(status, 200, check)
        status, _, task = d.request("POST", SIMPLE, {
            "ImageURI": url, "Username": "op", "Password": secrets[1],
            "Targets": [INV + "BIOS.Setup.1-1"]})
        self.assertEqual(status, 202, task)
        final = d.wait_task(task["Id"])
        self.assertEqual(final["TaskState"], "Completed", final)
        seen = json.dumps(check) + json.dumps(task) + json.dumps(final)
        for dirpath, _, files in os.walk(self.root.path):
            for name in files:
                try:
                    with open(os.path.join(dirpath, name), "rb") as f:
                        seen += f.read().decode("latin-1")
                except OSError:
                    pass
        status, _, entries = d.request("GET", HISTORY + "/Entries")
        self.assertEqual(status, 200, entries)
        for m in entries["Members"]:
            seen += json.dumps(d.request("GET", m["@odata.id"])[2])
        for s in secrets:
            self.assertNotIn(s, seen)
        self.assertIn("http://127.0.0.1:", final["Oem"]["Zokfw"]["ImageURI"])


    # --- update history --------------------------------------------------------
    def history_file(self):
        return os.path.join(self.root.path, "var/log/zokfw/history.jsonl")

    def update_bios(self):
        status, _, task = self.daemon.request("POST", SIMPLE, {
            "ImageURI": self.packages.url("BIOS_2.5.0.zok"), "Targets": [INV + "BIOS.Setup.1-1"]})
        self.assertEqual(status, 202, task)
        self.assertEqual(self.daemon.wait_task(task["Id"])["TaskState"], "Completed")

    def test_update_history_is_read_only(self):
        d = self.daemon
        self.update_bios()
        with open(self.history_file(), "rb") as f:
            before = f.read()
        cases = [
            ("reader reads the log", "GET", HISTORY, env.READER, None, 200, None),
            ("reader reads the entries", "GET", HISTORY + "/Entries", env.READER, None, 200, None),
            ("reader reads an entry", "GET", HISTORY + "/Entries/1", env.READER, None, 200, None),
            ("reader reads the manager", "GET", "/redfish/v1/Managers/ChassisManager", env.READER,
             None, 200, None),
            ("no credentials", "GET", HISTORY, None, None, 401, "AuthenticationTokenRequired"),
            ("no credentials for an entry", "GET", HISTORY + "/Entries/1", None, None, 401,
             "AuthenticationTokenRequired"),
            ("no credentials for the managers", "GET", "/redfish/v1/Managers", None, None, 401,
             "AuthenticationTokenRequired"),
            ("clear the log", "POST", HISTORY + "/Actions/LogService.ClearLog", env.ADMIN, {}, 400,
             "ActionNotSupported"),
            ("reader clears the log", "POST", HISTORY + "/Actions/LogService.ClearLog", env.READER,
             {}, 400, "ActionNotSupported"),
            ("post an entry", "POST", HISTORY + "/Entries", env.ADMIN, {"Message": "forged"}, 405,
             "OperationNotAllowed"),
            ("delete an entry", "DELETE", HISTORY + "/Entries/1", env.ADMIN, None, 405,
             "OperationNotAllowed"),
            ("patch an entry", "PATCH", HISTORY + "/Entries/1", env.ADMIN, {"Message": "forged"},
             405, "OperationNotAllowed"),
            ("patch the log", "PATCH", HISTORY, env.ADMIN, {"ServiceEnabled": False}, 405,
             "OperationNotAllowed"),
            ("delete the log", "DELETE", HISTORY, env.ADMIN, None, 405, "OperationNotAllowed"),
            ("put the entries", "PUT", HISTORY + "/Entries", env.ADMIN, {"Members": []}, 405,
             "OperationNotAllowed"),
            ("unknown entry", "GET", HISTORY + "/Entries/999999", env.ADMIN, None, 404,
             "ResourceNotFound"),
            ("entry that is no number", "GET", HISTORY + "/Entries/..%2f1", env.ADMIN, None, 404,
             "ResourceNotFound"),
        ]
        for what, method, path, auth, body, status, code in cases:
            with self.subTest(what):
                result = d.request(method, path, body, auth=auth)
                self.assertError(result, status, code, what)
                if status == 405:
                    self.assertEqual(result[1]["Allow"], "GET, HEAD")
        with open(self.history_file(), "rb") as f:
            self.assertEqual(f.read(), before)
        status, _, log = d.request("GET", HISTORY)
        self.assertEqual(log["Oem"]["Zokfw"]["Chain"]["Intact"], True)
        self.assertNotIn("Actions", log)

    def test_tampered_history_shows_the_broken_chain(self):
        d = self.daemon
        self.update_bios()
        self.update_bios()
        with open(self.history_file(), "rb") as f:
            original = f.read()
        lines = original.split(b"\n")
        self.assertGreaterEqual(len([l for l in lines if l]), 2)
        forged = lines[0].replace(b'"outcome":"complete"', b'"outcome":"failed"')
        if forged == lines[0]:
            forged = lines[0].replace(b'"mode":"fork"', b'"mode":"thread"')
        self.assertNotEqual(forged, lines[0])
        try:
            with open(self.history_file(), "wb") as f:
                f.write(b"\n".join([forged] + lines[1:]))
            out = subprocess.run([os.path.join(env.BUILD, "zokfwctl"), "--json", "history",
                                  "--verify"], capture_output=True, text=True, env=self.root.env,
                                 timeout=60)
            self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
            first = json.loads(out.stdout)["verify"]["problems"][0]
            status, _, log = d.request("GET", HISTORY, auth=env.READER)
            self.assertEqual(status, 200, log)
            chain = log["Oem"]["Zokfw"]["Chain"]
            self.assertIs(chain["Intact"], False)
            self.assertEqual(log["Status"]["Health"], "Critical")
            self.assertEqual(chain["BrokenAt"], {"File": first["file"], "Line": first["line"],
                                                 "Sequence": first["seq"], "What": first["what"]})
            self.assertEqual((chain["BrokenAt"]["Line"], chain["BrokenAt"]["Sequence"]),
                             (1, json.loads(forged)["seq"]), chain)
            # The entries stay readable: the forged record shows as it is now.
            status, _, entry = d.request("GET", HISTORY + "/Entries/%d" % json.loads(forged)["seq"])
            self.assertEqual(status, 200, entry)
            self.assertEqual(entry["Oem"]["Zokfw"]["Hash"], hashlib.sha256(forged).hexdigest())
        finally:
            with open(self.history_file(), "wb") as f:
                f.write(original)
        status, _, log = d.request("GET", HISTORY)
        self.assertIs(log["Oem"]["Zokfw"]["Chain"]["Intact"], True)

    # --- package check: the pre-flight ---------------------------------------
    def writes(self):
        """Lines that tell of a write to a component or the power lock."""
        out = []
        for name in ("devices", "chassis"):
            out += [l for l in self.root.journal(name).splitlines()
                    if l.startswith("update") or l.startswith("blob")]
        try:
            with open(os.path.join(self.root.path, "var/log/zokfw/platform.log")) as f:
                out += [l for l in f if "power_lock" in l or "power_unlock" in l]
        except FileNotFoundError:
            pass
        return out

    def test_check_package_gives_the_preflight_verdict(self):
        d = self.daemon
        unsigned = os.path.join(self.root.path, "packages", "Unsigned.zok")
        with zipfile.ZipFile(unsigned, "w") as z:
            z.writestr("package.xml", '<?xml version="1.0"?>\n<SoftwareComponent vendorVersion="2.6.0">'
                       '<SupportedDevices><Device componentID="159"><Display lang="en">'
                       'System BIOS</Display></Device></SupportedDevices></SoftwareComponent>\n')
            z.writestr("payload/bios.bin", "BIOS\n")
        keys = subprocess.run([os.path.join(env.BUILD, "zokfwctl"), "--json", "keys"],
                              capture_output=True, text=True, env=self.root.env, timeout=60)
        fingerprint = json.loads(keys.stdout)["keys"][0]["fingerprint"]
        revoked = os.path.join(self.root.path, "etc/zokfw/keys.revoked")
        fan, psu, bios = "System.Chassis.Fan.1", "System.Chassis.PSU.1", "BIOS.Setup.1-1"
        override = {"Oem": {"Zokfw": {"OverridePower": True}}}
        cases = [
            # what, package, extra parameters, blade 1 on, key revoked,
            # verdict, part of a reason, component, what it shows
            ("signed package, ready", "BIOS_2.5.0.zok", {}, False, False, "go", None, bios,
             {"Applicable": True, "Verdict": "go", "VerdictReasons": []}),
            ("chassis package, blade 1 on", "Chassis_2.10.zip", {}, True, False, "no-go",
             "blade 1 is on", fan, {"Applicable": True, "Verdict": "no-go"}),
            ("blade 1 on, power override", "Chassis_2.10.zip", override, True, False, "go", None,
             fan, {"Verdict": "go", "VerdictReasons": []}),
            # The PSU's 1.30 is installed already: its GT policy makes it
            # force-only, applicable only with ForceUpdate.
            ("force-only component", "Chassis_2.10.zip", {}, False, False, "go", None, psu,
             {"Applicable": True, "ForceOnly": True, "Policy": "force-only", "Verdict": "no-go"}),
            ("force-only component, forced", "Chassis_2.10.zip", {"ForceUpdate": True}, False,
             False, "go", None, psu,
             {"Applicable": True, "ForceOnly": True, "Verdict": "go", "Reason": None}),
            ("unsigned package", "Unsigned.zok", {}, False, False, "no-go",
             "signature: the package is refused (unsigned)", None, {}),
            ("key revoked", "BIOS_2.5.0.zok", {}, False, True, "no-go",
             "signature: the package is refused (revoked)", None, {}),
        ]
        before, tasks = self.writes(), self.task_count()
        for what, package, extra, blades_on, revoke, verdict, reason, fqdd, shows in cases:
            with self.subTest(what):
                self.root.write_chassis(blades_on=blades_on)
                if revoke:
                    with open(revoked, "w") as f:
                        f.write(fingerprint + "\n")
                try:
                    body = dict({"ImageURI": self.packages.url(package)}, **extra)
                    status, _, check = d.request("POST", CHECK, body)
                finally:
                    self.root.write_chassis(blades_on=False)
                    if os.path.exists(revoked):
                        os.unlink(revoked)
                self.assertEqual(status, 200, check)
                pf = check["Preflight"]
                self.assertEqual(pf["Verdict"], verdict, pf)
                if reason:
                    self.assertTrue(any(reason in r for r in pf["Reasons"]), pf["Reasons"])
                else:
                    self.assertEqual(pf["Reasons"], [])
                if fqdd:
                    comp = [c for c in check["Components"] if c["FQDD"] == fqdd][0]
                    for key, value in shows.items():
                        self.assertEqual(comp[key], value, comp)
                sig = pf["Signature"]
                if package == "Unsigned.zok":
                    self.assertEqual((sig["State"], sig["Fingerprint"]), ("unsigned", None))
                    self.assertEqual((check["Package"]["Signature"], check["Package"]["Format"]),
                                     ("unsigned", None))
                    self.assertEqual(check["Components"], [])
                elif revoke:
                    self.assertEqual((sig["State"], sig["Code"], sig["Fingerprint"]),
                                     ("revoked", 7, fingerprint))
                    self.assertIn("keys.revoked", sig["Detail"])
                elif package.endswith(".zok"):
                    self.assertEqual((sig["State"], sig["Fingerprint"]), ("valid", fingerprint))
                    self.assertEqual(check["Package"]["SigningKey"], fingerprint)
                else:
                    self.assertEqual((sig["State"], sig["Fingerprint"]), ("unsigned", None))
                # zokfwctl's option names never leak into the Redfish answer.
                self.assertNotIn("--", json.dumps(pf))
        self.assertEqual(self.writes(), before, "a check writes to no component")
        self.assertEqual(self.task_count(), tasks)
        self.assertEqual([n for n in os.listdir(os.path.join(self.root.path, "fwupd"))
                          if n.startswith("zok_")], [])


if __name__ == "__main__":
    unittest.main()
