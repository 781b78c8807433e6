"""Packages on an HTTP server are downloaded by zokfwd before the update
(zokfw_download in a process of their own): a connection that drops is
resumed, the task shows the transfer while it runs, a download that fails
ends the task with the reason in words and leaves nothing behind, the
credentials go to the server only, and a restart of the daemon during a
download neither loses the task nor leaves it running forever."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import zokfwd_env as env  # noqa: E402

SIMPLE = "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate"
CHECK = "/redfish/v1/UpdateService/Actions/Oem/ZokfwUpdateService.CheckPackage"
TASKS = "/redfish/v1/TaskService/Tasks/"
HISTORY = "/redfish/v1/Managers/ChassisManager/LogServices/UpdateHistory"
BIOS = "/redfish/v1/UpdateService/FirmwareInventory/BIOS.Setup.1-1"
SERVER = os.path.join(os.path.dirname(__file__), "..", "support", "fetch_http_server.py")
USER, SECRET = "fwuser", "Dl-S3cret-Pw"
PAYLOAD = 1 << 20
# The package is sent at this many bytes a second where a test watches the
# transfer: slow enough to be seen, and to stop the daemon during it.
SLOW = 256 * 1024


class HttpPeer:
    """tests/support/fetch_http_server.py over the root's packages, asking
    for USER and SECRET."""

    def __init__(self, root):
        self.dir = os.path.join(root.path, "packages")
        self.log = os.path.join(root.path, "http-requests.log")
        port_file = os.path.join(root.path, "http.port")
        self.proc = subprocess.Popen(
            [env.PYTHON, SERVER, "--dir", self.dir, "--port-file", port_file, "--log", self.log,
             "--user", USER, "--password", SECRET, "--stall", "30"])
        deadline = time.time() + 30
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("the HTTP peer did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def requests(self, name):
        try:
            with open(self.log) as f:
                return [line.split() for line in f if line.startswith("/" + name)]
        except FileNotFoundError:
            return []

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class DownloadTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = env.standard_setup(delay_ms=200)
        # Quick retries and a short stall limit; three further attempts.
        cls.root.env.update({"ZOKFW_FETCH_STALL_TIMEOUT": "2", "ZOKFW_FETCH_BACKOFF_MS": "50",
                             "ZOKFW_FETCH_RETRIES": "3"})
        cls.versions = iter("2.6.%d" % i for i in range(1, 50))
        cls.peer = HttpPeer(cls.root)
        cls.daemon = env.Daemon(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.peer.close()
        cls.root.cleanup()

    def tearDown(self):
        # Nothing of a download outlives its task: no copy in /fwupd, no
        # state beside the tasks.
        self.assertEqual(self.leftovers(), [])

    def leftovers(self):
        left = [n for n in os.listdir(os.path.join(self.root.path, "fwupd"))
                if n.startswith("zok_")]
        tasks = os.path.join(self.root.path, "var/lib/zokfwd/tasks")
        left += [n for n in os.listdir(tasks) if ".download" in n]
        return left

    def bios_package(self):
        """A new BIOS version each time, so that every update installs."""
        version = next(self.versions)
        name = "BIOS_%s.zok" % version
        self.root.zok_package(name, version, ["159"],
                              payload=b"image\nversion=%s\n" % version.encode() + os.urandom(PAYLOAD))
        return name, version

    def submit(self, url, **extra):
        body = {"ImageURI": url, "Username": USER, "Password": SECRET, "Targets": [BIOS]}
        body.update(extra)
        status, _, task = self.daemon.request("POST", SIMPLE, body)
        self.assertEqual(status, 202, task)
        return task["Id"]

    def watch(self, task_id, timeout=90):
        """Every state of the task until it ends, and the final one."""
        seen = []
        deadline = time.time() + timeout
        while time.time() < deadline:
            status, _, task = self.daemon.request("GET", TASKS + task_id)
            self.assertIn(status, (200, 202), task)
            seen.append(task)
            if task["TaskState"] not in ("New", "Running"):
                return seen, task
            time.sleep(0.1)
        self.fail("task %s did not end: %s" % (task_id, seen[-1]))

    def bios_version(self):
        return self.daemon.request("GET", BIOS)[2]["Version"]

    # --- transfers that break and are resumed ------------------------------------
    def test_broken_transfers_are_resumed_and_the_package_installed(self):
        cases = [
            # what, query, requests made, how many of them ask for a range
            ("closed at 30 and 70 %", "drop=30,70&rate=%d" % SLOW, 3, 2),
            ("reset at 30 and 70 %", "reset=30,70", 3, 2),
            # Once a range was answered with the whole file, no range is asked.
            ("no ranges: the whole file again", "drop=30,70&ranges=no", 3, 1),
        ]
        for what, query, requests, ranged in cases:
            with self.subTest(what):
                name, version = self.bios_package()
                task_id = self.submit(self.peer.url(name + "?" + query))
                seen, final = self.watch(task_id)
                self.assertEqual((final["TaskState"], final["TaskStatus"]), ("Completed", "OK"),
                                 final["Messages"])
                self.assertEqual(self.bios_version(), version)
                dl = final["Oem"]["Zokfw"]["Download"]
                size = os.path.getsize(os.path.join(self.peer.dir, name))
                self.assertEqual((dl["State"], dl["BytesReceived"], dl["BytesTotal"],
                                  dl["PercentComplete"], dl["Attempt"]),
                                 ("Completed", size, size, 100, requests))
                made = self.peer.requests(name)
                self.assertEqual(len(made), requests, made)
                self.assertEqual(sum(1 for r in made if r[-1].startswith("range=")), ranged, made)
                # The server saw the credentials of the request.
                self.assertTrue(all(r[1] == "%s:%s" % (USER, SECRET) for r in made), made)
                ids = [m["MessageId"] for m in final["Messages"]]
                self.assertLess(ids.index("Update.1.2.0.TransferringToComponent"),
                                ids.index("Update.1.2.0.UpdateInProgress"))
                self.assertEqual(ids[-1], "TaskEvent.1.0.3.TaskCompletedOK")
                if "rate" in query:
                    self.assert_download_shown(seen, size)

    def assert_download_shown(self, seen, size):
        """While the package arrives the task runs, says so and counts."""
        during = [t for t in seen if t["Oem"]["Zokfw"]["CurrentStep"] == "downloading"]
        self.assertTrue(during, seen)
        moving = [t for t in during if 0 < t["Oem"]["Zokfw"]["Download"]["BytesReceived"] < size]
        self.assertTrue(moving, during)
        for t in moving:
            dl = t["Oem"]["Zokfw"]["Download"]
            self.assertEqual((t["TaskState"], dl["State"], dl["BytesTotal"]),
                             ("Running", "Running", size))
            self.assertEqual(t["Messages"][-1]["MessageId"],
                             "Update.1.2.0.TransferringToComponent")
            self.assertIn(self.peer.url(""), t["Messages"][-1]["Message"])
            self.assertLessEqual(t["PercentComplete"], 50)
            self.assertEqual(dl["PercentComplete"], dl["BytesReceived"] * 100 // size)
        self.assertTrue(any(t["Oem"]["Zokfw"]["Download"]["BytesPerSecond"] > 0 for t in moving))
        # The later attempts show as they come.
        self.assertGreater(max(t["Oem"]["Zokfw"]["Download"]["Attempt"] for t in moving), 1)
        percents = [t["PercentComplete"] for t in seen]
        self.assertEqual(percents, sorted(percents), "the task's progress went back")

    # --- downloads that fail --------------------------------------------------------
    def test_failed_downloads_end_the_task_with_the_reason(self):
        name, _ = self.bios_package()
        size = os.path.getsize(os.path.join(self.peer.dir, name))
        closed_port = self.free_port()
        cases = [
            ("not found", self.peer.url("absent.zok"), SECRET, "no such file (not found)"),
            ("stalled", self.peer.url(name + "?stall=40"), SECRET,
             "the download stalled after %.1f KiB: no data arrived for 2 seconds"
             % (size * 40 // 100 / 1024)),
            ("refused credentials", self.peer.url(name), "wrong-password",
             "refused the access: check Username and Password"),
            ("unreachable", "http://127.0.0.1:%d/%s" % (closed_port, name), SECRET,
             "cannot be reached"),
            ("retries exhausted", self.peer.url(name + "?drop=10,20,30,40,50"), SECRET,
             "broke on every one of 4 attempts (retries exhausted"),
        ]
        for what, url, password, reason in cases:
            with self.subTest(what):
                before = self.bios_version()
                task_id = self.submit(url, Password=password)
                _, final = self.watch(task_id)
                self.assertEqual((final["TaskState"], final["TaskStatus"]),
                                 ("Exception", "Critical"), final)
                failed = [m for m in final["Messages"]
                          if m["MessageId"] == "Update.1.2.0.TransferFailed"]
                self.assertEqual(len(failed), 1, final["Messages"])
                self.assertIn("could not be downloaded: ", failed[0]["Message"])
                self.assertIn(reason, failed[0]["Message"])
                self.assertEqual(final["Messages"][-1]["MessageId"], "TaskEvent.1.0.3.TaskAborted")
                self.assertEqual(final["Oem"]["Zokfw"]["Download"]["State"], "Exception")
                self.assertEqual(final["Oem"]["Zokfw"]["CurrentStep"], "failed")
                self.assertEqual(self.bios_version(), before)
                self.assertEqual(self.leftovers(), [])

    @staticmethod
    def free_port():
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        return port

    def test_check_package_resumes_and_tells_why_it_failed(self):
        name, version = self.bios_package()
        creds = {"Username": USER, "Password": SECRET}
        status, _, check = self.daemon.request(
            "POST", CHECK, dict(creds, ImageURI=self.peer.url(name + "?drop=50")))
        self.assertEqual(status, 200, check)
        self.assertEqual(check["Package"]["Version"], version)
        self.assertEqual(len(self.peer.requests(name)), 2)
        status, _, err = self.daemon.request(
            "POST", CHECK, dict(creds, ImageURI=self.peer.url("absent.zok")))
        self.assertEqual(status, 400, err)
        info = err["error"]["@Message.ExtendedInfo"][0]
        self.assertEqual(info["MessageId"], "Base.1.19.0.CouldNotEstablishConnection")
        self.assertIn("not found", info["Resolution"])

    # --- secrets ------------------------------------------------------------------
    def test_credentials_never_leave_the_transfer(self):
        name, version = self.bios_package()
        task_id = self.submit(self.peer.url(name))
        seen, final = self.watch(task_id)
        self.assertEqual(final["TaskState"], "Completed", final["Messages"])
        self.assertEqual(self.peer.requests(name)[0][1], "%s:%s" % (USER, SECRET))
        shown = json.dumps(seen)
        status, _, entries = self.daemon.request("GET", HISTORY + "/Entries")
        self.assertEqual(status, 200, entries)
        records = []
        for m in entries["Members"]:
            entry = self.daemon.request("GET", m["@odata.id"])[2]
            shown += json.dumps(entry)
            records.append(entry["Oem"]["Zokfw"])
        # The history names the server's URL, and the copy the update read.
        mine = [r for r in records if r["URL"] == self.peer.url(name)]
        self.assertEqual(len(mine), 1, records)
        self.assertEqual(mine[0]["Outcome"], "complete")
        self.assertRegex(mine[0]["LocalURL"],
                         "^file://%s/fwupd/zok_[A-Za-z0-9]{6}$" % self.root.path)
        for dirpath, _, files in os.walk(self.root.path):
            for f in files:
                if f == "http-requests.log":
                    continue
                with open(os.path.join(dirpath, f), "rb") as fh:
                    shown += fh.read().decode("latin-1")
        self.assertNotIn(SECRET, shown)


class RestartDuringDownloadTests(unittest.TestCase):
    """The download runs in a process of its own, which a restart of the
    daemon leaves running: the restarted daemon follows it again. When that
    process is gone too, the task fails with the reason instead of running
    forever, and its partial file goes."""

    def setUp(self):
        self.root = env.standard_setup(delay_ms=200)
        self.peer = HttpPeer(self.root)
        self.daemon = env.Daemon(self.root)

    def tearDown(self):
        self.daemon.stop()
        self.peer.close()
        self.root.cleanup()

    def downloader_pids(self, task_id):
        """The processes holding the download's lock: the downloader."""
        lock = os.path.join(self.root.path, "var/lib/zokfwd/tasks", task_id + ".download.lock")
        pids = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                fds = os.listdir("/proc/%s/fd" % pid)
                if any(os.readlink("/proc/%s/fd/%s" % (pid, fd)) == lock for fd in fds):
                    pids.append(int(pid))
            except OSError:
                pass
        return pids

    def test_restart_during_a_download(self):
        cases = [
            # what, whether the downloader is killed too, final state, reason
            ("the daemon is killed, the download goes on", False, "Completed", None),
            ("the downloader is killed with it", True, "Exception",
             "The download ended without a result: its process was stopped"),
        ]
        for what, kill_downloader, state, reason in cases:
            with self.subTest(what):
                version = "2.7.%d" % int(kill_downloader)
                name = "BIOS_%s.zok" % version
                self.root.zok_package(name, version, ["159"], payload=b"image\nversion=%s\n"
                                      % version.encode() + os.urandom(PAYLOAD))
                status, _, task = self.daemon.request("POST", SIMPLE, {
                    "ImageURI": self.peer.url(name + "?rate=%d" % SLOW), "Username": USER,
                    "Password": SECRET, "Targets": [BIOS]})
                self.assertEqual(status, 202, task)
                task_id = task["Id"]
                deadline = time.time() + 30
                while time.time() < deadline:
                    dl = self.daemon.request("GET", TASKS + task_id)[2]["Oem"]["Zokfw"]["Download"]
                    if dl["BytesReceived"] > 0:
                        break
                    time.sleep(0.05)
                pids = self.downloader_pids(task_id)
                self.assertEqual(len(pids), 1, pids)
                self.daemon.kill9()
                if kill_downloader:
                    os.kill(pids[0], signal.SIGKILL)
                self.daemon.start()
                final = self.daemon.wait_task(task_id, timeout=60)
                self.assertEqual(final["TaskState"], state, final["Messages"])
                version_now = self.daemon.request("GET", BIOS)[2]["Version"]
                if reason is None:
                    self.assertEqual(version_now, version)
                    self.assertEqual(final["Oem"]["Zokfw"]["Download"]["State"], "Completed")
                    # One request: the transfer itself was never broken.
                    self.assertEqual(len(self.peer.requests(name)), 1)
                else:
                    self.assertNotEqual(version_now, version)
                    failed = [m["Message"] for m in final["Messages"]
                              if m["MessageId"] == "Update.1.2.0.TransferFailed"]
                    self.assertEqual(len(failed), 1, final["Messages"])
                    self.assertIn(reason, failed[0])
                with open(self.daemon.log_path) as f:
                    self.assertIn("task %s: following the download begun before the restart"
                                  % task_id, f.read())
                self.assertEqual([n for n in os.listdir(os.path.join(self.root.path, "fwupd"))
                                  if n.startswith("zok_")], [])
