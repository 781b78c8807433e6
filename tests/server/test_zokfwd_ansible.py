"""zokfwd driven by Ansible's generic Redfish modules, as a data centre
drives a fleet of chassis: community.general.redfish_info and
redfish_command from Debian's ansible package, run by ansible-playbook on
localhost against a daemon on a simulated chassis."""
import base64
import functools
import http.server
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import zokfwd_env as env  # noqa: E402

PLAYBOOK = shutil.which("ansible-playbook", path="/usr/bin")
HAVE_ANSIBLE = PLAYBOOK is not None and all(
    importlib.util.find_spec("ansible_collections." + c) is not None
    for c in ("community.general", "ansible.posix"))

INVENTORY = "/redfish/v1/UpdateService/FirmwareInventory/"
DEPOT = ("depot", "depot-secret-7")
FINISHED = "['Completed', 'Exception', 'Killed', 'Cancelled']"


def simulated_inventory():
    """Id -> (Version, SoftwareId) of the components zokfwd_env simulates."""
    out = {}
    for line in env.DEVICES + env.CHASSIS:
        f = line.split("|")
        out[f[5]] = (f[8], f[6])
    return out


class Playbook:
    """ansible-playbook on localhost with its home, temp, config and
    collection path below the test's root, so that nothing of a user's
    ~/.ansible or an ansible.cfg nearby takes part. Credentials reach it in
    a vars file only its owner reads; the json callback hands back every
    task's result."""

    def __init__(self, root, daemon):
        self.dir = os.path.join(root.path, "ansible")
        for d in ("home", "tmp", "remote-tmp", "collections"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        self.inventory = os.path.join(self.dir, "inventory")
        with open(self.inventory, "w") as f:
            f.write("localhost ansible_connection=local "
                    "ansible_python_interpreter=/usr/bin/python3\n")
        self.config = os.path.join(self.dir, "ansible.cfg")
        open(self.config, "w").close()
        self.secrets = os.path.join(self.dir, "secrets.json")
        fd = os.open(self.secrets, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"admin_user": env.ADMIN[0], "admin_password": env.ADMIN[1],
                       "reader_user": env.READER[0], "reader_password": env.READER[1],
                       "depot_user": DEPOT[0], "depot_password": DEPOT[1]}, f)
        self.baseuri = "127.0.0.1:%d" % daemon.port
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("ANSIBLE_") and
                    k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        self.env.update({
            "ANSIBLE_CONFIG": self.config,
            "ANSIBLE_HOME": os.path.join(self.dir, "home"),
            "ANSIBLE_LOCAL_TEMP": os.path.join(self.dir, "tmp"),
            "ANSIBLE_REMOTE_TEMP": os.path.join(self.dir, "remote-tmp"),
            "ANSIBLE_COLLECTIONS_PATH": os.path.join(self.dir, "collections"),
            "ANSIBLE_STDOUT_CALLBACK": "ansible.posix.json",
            "ANSIBLE_GATHERING": "explicit",
            "ANSIBLE_PIPELINING": "1",
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
            "ANSIBLE_DEPRECATION_WARNINGS": "0",
            "ANSIBLE_SYSTEM_WARNINGS": "0",
            "ANSIBLE_LOCALHOST_WARNING": "0",
            "no_proxy": "127.0.0.1,localhost",
        })
        self.output = ""

    def run(self, tasks, expect_rc=0):
        """Runs the tasks as one play; a dict of each task's result by name."""
        names = [t["name"] for t in tasks]
        assert len(set(names)) == len(names), names
        path = os.path.join(self.dir, "play.json")
        with open(path, "w") as f:
            json.dump([{"hosts": "localhost", "gather_facts": False,
                        "vars": {"baseuri": self.baseuri}, "tasks": tasks}], f)
        out = subprocess.run([PLAYBOOK, "-i", self.inventory, "-e", "@" + self.secrets, path],
                             capture_output=True, text=True, env=self.env, cwd=self.dir,
                             timeout=240)
        self.output += out.stdout + out.stderr
        if out.returncode != expect_rc:
            raise AssertionError("ansible-playbook exited %d\n%s\n%s"
                                 % (out.returncode, out.stdout[-6000:], out.stderr[-3000:]))
        results = {}
        for play in json.loads(out.stdout)["plays"]:
            for t in play["tasks"]:
                results[t["task"]["name"]] = t["hosts"]["localhost"]
        return results


def basic(who="admin"):
    return {"baseuri": "{{ baseuri }}", "username": "{{ %s_user }}" % who,
            "password": "{{ %s_password }}" % who}


def token(session):
    return {"baseuri": "{{ baseuri }}", "auth_token": "{{ %s.session.token }}" % session}


def info(name, auth, command, register=None, **args):
    task = {"name": name, "community.general.redfish_info":
            dict(auth, category="Update", command=command, **args)}
    if register:
        task["register"] = register
    return task


def command(name, auth, category, command, register=None, **args):
    task = {"name": name, "community.general.redfish_command":
            dict(auth, category=category, command=command, **args)}
    if register:
        task["register"] = register
    return task


def follow_update(name, auth, update):
    """GetUpdateStatus on the handle SimpleUpdate returned until it ends."""
    task = info(name, auth, "GetUpdateStatus", register="status",
                update_handle="{{ %s.return_values.update_status.handle }}" % update)
    task.update({"until": "status.redfish_facts.update_status.status | default('') in "
                          + FINISHED, "retries": 60, "delay": 1})
    return task


def versions(result):
    return {e["Id"]: (e["Version"], e["SoftwareId"])
            for e in result["redfish_facts"]["firmware"]["entries"]}


class _DepotHandler(http.server.SimpleHTTPRequestHandler):
    """Serves packages only to the depot's account, as a site's package
    store behind a login does."""

    def _allowed(self):
        self.server.seen.append(self.headers.get("Authorization"))
        if self.headers.get("Authorization") == self.server.expected:
            return True
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="depot"')
        self.send_header("Content-Length", "0")
        self.end_headers()
        return False

    def do_GET(self):
        if self._allowed():
            super().do_GET()

    def do_HEAD(self):
        if self._allowed():
            super().do_HEAD()

    def log_message(self, *args):
        pass


class Depot:
    def __init__(self, directory):
        self.httpd = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(_DepotHandler, directory=directory))
        self.httpd.expected = "Basic " + base64.b64encode(("%s:%s" % DEPOT).encode()).decode()
        self.httpd.seen = []
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.httpd.server_address[1], name)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@unittest.skipUnless(HAVE_ANSIBLE, "Debian's ansible package is not installed")
class AnsibleTests(unittest.TestCase):
    def setUp(self):
        # Every test gets its own chassis: the updates change the inventory
        # the others read.
        self.root = env.standard_setup(delay_ms=200)
        self.addCleanup(self.root.cleanup)
        self.daemon = env.Daemon(self.root)
        self.addCleanup(self.daemon.stop)
        self.packages = env.PackageServer(os.path.join(self.root.path, "packages"))
        self.addCleanup(self.packages.close)
        self.ansible = Playbook(self.root, self.daemon)

    def tearDown(self):
        # No secret given to a play may reach its output or the daemon's log.
        with open(self.daemon.log_path) as f:
            log = f.read()
        for secret in (env.ADMIN[1], env.READER[1], DEPOT[1]):
            self.assertNotIn(secret, self.ansible.output)
            self.assertNotIn(secret, log)

    def test_inventory_and_capabilities_with_basic_auth(self):
        r = self.ansible.run([
            info("inventory", basic(), ["GetFirmwareInventory", "GetFirmwareUpdateCapabilities"],
                 register="inventory"),
        ])["inventory"]
        self.assertEqual(versions(r), simulated_inventory())
        entries = r["redfish_facts"]["firmware"]["entries"]
        self.assertTrue(all(e["Updateable"] for e in entries), entries)
        self.assertTrue(all(e["Status"]["State"] == "Enabled" for e in entries), entries)
        caps = r["redfish_facts"]["firmware_update_capabilities"]
        self.assertTrue(caps["ret"], caps)
        self.assertEqual(set(caps["entries"]["#UpdateService.SimpleUpdate"]),
                         {"HTTP", "HTTPS", "FTP", "TFTP", "CIFS"})

    def test_session_lifecycle(self):
        r = self.ansible.run([
            command("log in", basic(), "Sessions", "CreateSession", register="login"),
            info("inventory over the session", token("login"), "GetFirmwareInventory"),
            {"name": "sessions", "community.general.redfish_info":
             dict(token("login"), category="Sessions", command="GetSessions")},
            command("log out", token("login"), "Sessions", "DeleteSession",
                    session_uri="{{ login.session.uri }}"),
            dict(info("inventory after logging out", token("login"), "GetFirmwareInventory"),
                 ignore_errors=True),
        ])
        session = r["log in"]["session"]
        self.assertRegex(session["uri"], r"^/redfish/v1/SessionService/Sessions/\w+$")
        self.assertTrue(session["token"])
        self.assertEqual(versions(r["inventory over the session"]), simulated_inventory())
        listed = r["sessions"]["redfish_facts"]["session"]["entries"]
        self.assertIn((session["uri"].rsplit("/", 1)[1], env.ADMIN[0]),
                      [(s["Id"], s["UserName"]) for s in listed])
        self.assertTrue(r["log out"]["changed"])
        gone = r["inventory after logging out"]
        self.assertTrue(gone["failed"], gone)
        self.assertIn("HTTP Error 401", gone["msg"])
        self.assertIn("no valid session", gone["msg"])

    def test_simple_update_followed_by_its_task_monitor(self):
        nic = INVENTORY + "NIC.Integrated.1-1"
        r = self.ansible.run([
            command("update", basic(), "Update", "SimpleUpdate", register="update",
                    update_image_uri=self.packages.url("NIC_19.0.0.zok"), update_targets=[nic]),
            follow_update("wait", basic(), "update"),
            command("requested operations", basic(), "Update", "PerformRequestedOperations",
                    update_handle="{{ update.return_values.update_status.handle }}"),
            info("inventory", basic(), "GetFirmwareInventory"),
        ])
        started = r["update"]["return_values"]["update_status"]
        self.assertRegex(started["handle"], r"^/redfish/v1/TaskService/TaskMonitors/\d+$")
        self.assertIn(started["status"], ("New", "Running"))
        ended = r["wait"]["redfish_facts"]["update_status"]
        self.assertEqual(ended["status"], "Completed", ended)
        self.assertIsNone(ended["handle"])
        self.assertEqual(ended["resets_requested"], [])
        ids = [m["MessageId"] for m in ended["messages"]]
        self.assertIn("Update.1.2.0.UpdateSuccessful", ids)
        # Nothing left for the play to do (no reset asked for) once it ended.
        self.assertFalse(r["requested operations"]["changed"])
        expected = simulated_inventory()
        expected["NIC.Integrated.1-1"] = ("19.0.0", "25227")
        self.assertEqual(versions(r["inventory"]), expected)
        self.assertEqual(self.root.journal("devices").count("update oid=0x11"), 1,
                         self.root.journal("devices"))
        self.assertNotIn("update oid=0x10", self.root.journal("devices"))

    def test_update_over_a_session_with_image_credentials(self):
        # The package store wants a login; the playbook gives it as
        # update_creds, and follows the task monitor with the uri module as
        # playbooks written for older collections do.
        depot = Depot(os.path.join(self.root.path, "packages"))
        self.addCleanup(depot.close)
        r = self.ansible.run([
            command("log in", basic(), "Sessions", "CreateSession", register="login"),
            command("update", token("login"), "Update", "SimpleUpdate", register="update",
                    update_image_uri=depot.url("BIOS_2.5.0.zok"),
                    update_targets=[INVENTORY + "BIOS.Setup.1-1"],
                    update_creds={"username": "{{ depot_user }}",
                                  "password": "{{ depot_password }}"}),
            {"name": "wait", "register": "monitor",
             "ansible.builtin.uri": {
                 "url": "https://{{ baseuri }}{{ update.return_values.update_status.handle }}",
                 "headers": {"X-Auth-Token": "{{ login.session.token }}"},
                 "validate_certs": False, "status_code": [200, 202]},
             "until": "monitor.status == 200", "retries": 60, "delay": 1},
            info("inventory", token("login"), "GetFirmwareInventory"),
            command("log out", token("login"), "Sessions", "DeleteSession",
                    session_uri="{{ login.session.uri }}"),
        ])
        task = r["wait"]["json"]
        self.assertEqual(task["TaskState"], "Completed", task)
        comps = [(c["FQDD"], c["Result"]) for c in task["Oem"]["Zokfw"]["Components"]]
        self.assertEqual(comps, [("BIOS.Setup.1-1", "updated")])
        # The task names the image without the credentials it was fetched with.
        self.assertEqual(task["Oem"]["Zokfw"]["ImageURI"], depot.url("BIOS_2.5.0.zok"))
        self.assertIn(depot.httpd.expected, depot.httpd.seen)
        self.assertEqual(versions(r["inventory"])["BIOS.Setup.1-1"], ("2.5.0", "159"))

    def test_failed_update_ends_the_status_in_exception(self):
        r = self.ansible.run([
            command("update", basic(), "Update", "SimpleUpdate", register="update",
                    update_image_uri=self.packages.url("missing_1.0.zok"),
                    update_targets=[INVENTORY + "BIOS.Setup.1-1"]),
            follow_update("wait", basic(), "update"),
            info("inventory", basic(), "GetFirmwareInventory"),
        ])
        ended = r["wait"]["redfish_facts"]["update_status"]
        self.assertEqual(ended["status"], "Exception", ended)
        self.assertTrue([m for m in ended["messages"] if m["MessageSeverity"] != "OK"], ended)
        self.assertEqual(versions(r["inventory"]), simulated_inventory())
        self.assertNotIn("update oid=", self.root.journal("devices"))

    # The uri module (like urllib and other lazy clients) sends url_username
    # and url_password only when a 401 challenges it with WWW-Authenticate.
    def test_uri_module_logs_in_when_challenged(self):
        r = self.ansible.run([
            {"name": "inventory", "register": "inventory", "ignore_errors": True,
             "ansible.builtin.uri": {
                 "url": "https://{{ baseuri }}/redfish/v1/UpdateService/FirmwareInventory",
                 "url_username": "{{ admin_user }}", "url_password": "{{ admin_password }}",
                 "validate_certs": False}},
        ])["inventory"]
        self.assertEqual(r["status"], 200, r.get("msg"))
        self.assertEqual(r["json"]["Members@odata.count"], len(simulated_inventory()))

    # update_apply_time sends @Redfish.OperationApplyTime. zokfwd applies
    # every update at once, so an update a play meant for the next reset
    # must be refused, not flashed now.
    def test_deferred_apply_time_is_refused(self):
        r = self.ansible.run([
            dict(command("update", basic(), "Update", "SimpleUpdate", register="update",
                         update_image_uri=self.packages.url("NIC_19.0.0.zok"),
                         update_targets=[INVENTORY + "NIC.Integrated.1-1"],
                         update_apply_time="OnReset"), ignore_errors=True),
        ])["update"]
        if not r.get("failed"):
            # Let the update it started end before the chassis goes away.
            handle = r["return_values"]["update_status"]["handle"]
            self.daemon.wait_task(handle.rsplit("/", 1)[1])
        self.assertNotIn("update oid=0x11", self.root.journal("devices"))
        self.assertTrue(r.get("failed"), r)
        self.assertIn("HTTP Error 400", r["msg"])

    def test_refused_requests_fail_the_task_with_the_services_message(self):
        image = self.packages.url("NIC_19.0.0.zok")
        nic = [INVENTORY + "NIC.Integrated.1-1"]
        cases = [
            # name, authentication, SimpleUpdate arguments, fragments of the message
            # (the module shows the first @Message.ExtendedInfo entry's Message)
            ("unknown target", basic(), {"update_targets": [INVENTORY + "NoSuch.9-9"]},
             ["HTTP Error 400", "NoSuch.9-9", "not in the list of acceptable values"]),
            # The module checks the protocol against what the action offers.
            ("protocol not offered", basic(), {"update_protocol": "SCP", "update_targets": nic},
             ["update_protocol (SCP) not supported by service", "TFTP"]),
            ("read-only account", basic("reader"), {"update_targets": nic},
             ["HTTP Error 403", "insufficient privileges"]),
            ("wrong password", dict(basic(), password="{{ admin_password }}-x"),
             {"update_targets": nic}, ["HTTP Error 401"]),
            ("unknown session", {"baseuri": "{{ baseuri }}", "auth_token": "0" * 64},
             {"update_targets": nic}, ["HTTP Error 401", "no valid session"]),
        ]
        tasks = [dict(command(name, auth, "Update", "SimpleUpdate",
                              update_image_uri=image, **args), ignore_errors=True)
                 for name, auth, args, _ in cases]
        r = self.ansible.run(tasks)
        for name, _, _, fragments in cases:
            with self.subTest(name):
                self.assertTrue(r[name].get("failed"), r[name])
                for fragment in fragments:
                    self.assertIn(fragment, r[name]["msg"])
        status, _, tasks_ = self.daemon.request("GET", "/redfish/v1/TaskService/Tasks")
        self.assertEqual((status, tasks_["Members@odata.count"]), (200, 0))
        self.assertNotIn("update oid=", self.root.journal("devices"))


if __name__ == "__main__":
    unittest.main()
