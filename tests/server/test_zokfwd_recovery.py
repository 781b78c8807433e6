"""An update runs in the library's forked back end: a second request is
refused while it runs, and neither a clean stop nor a kill -9 of the daemon
interrupts it or loses it; the restarted daemon finds the task again (disk
and the shared status block) and never runs it twice."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import zokfwd_env as env  # noqa: E402

SIMPLE = "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate"
CHECK = "/redfish/v1/UpdateService/Actions/Oem/ZokfwUpdateService.CheckPackage"
UPLOAD = "/redfish/v1/UpdateService/upload"
INV = "/redfish/v1/UpdateService/FirmwareInventory/"
DELAY_MS = 2500


class RecoveryTests(unittest.TestCase):
    def setUp(self):
        self.root = env.standard_setup(delay_ms=DELAY_MS)
        self.daemon = env.Daemon(self.root)
        self.packages = env.PackageServer(os.path.join(self.root.path, "packages"))

    def tearDown(self):
        self.packages.close()
        self.daemon.stop()
        # The back end may outlive the daemon: wait until it let go.
        deadline = time.time() + 30
        while time.time() < deadline and "update oid" in self.root.journal("devices") and \
                self._backend_running():
            time.sleep(0.2)
        self.root.cleanup()

    def _backend_running(self):
        holder = os.path.join(self.root.path, "tmp/zokfw_sem.holder")
        try:
            with open(holder) as f:
                return f.read().strip() != ""
        except OSError:
            return False

    def start_update(self, fqdd="NIC.Integrated.1-1", package="NIC_19.0.0.zok"):
        status, hdrs, task = self.daemon.request(
            "POST", SIMPLE, {"ImageURI": self.packages.url(package), "Targets": [INV + fqdd]})
        self.assertEqual(status, 202, task)
        self.assertEqual(hdrs["Location"], "/redfish/v1/TaskService/TaskMonitors/" + task["Id"])
        return task["Id"]

    def wait_in_progress(self, task_id):
        deadline = time.time() + 30
        while time.time() < deadline:
            status, _, task = self.daemon.request("GET", "/redfish/v1/TaskService/Tasks/" + task_id)
            comps = task["Oem"]["Zokfw"]["Components"]
            if comps and comps[0]["State"] == "Running":
                return task
            time.sleep(0.05)
        self.fail("the update never showed as in progress: %s" % task)

    def updates_of(self, oid):
        return self.root.journal("devices").count("update oid=%s " % oid)

    def test_second_request_while_an_update_runs_is_refused(self):
        task_id = self.start_update()
        status, _, monitor = self.daemon.request(
            "GET", "/redfish/v1/TaskService/TaskMonitors/" + task_id)
        self.assertEqual(status, 202)
        self.assertIn(monitor["TaskState"], ("New", "Running"))
        d = self.daemon
        body, ctype = (b"--b\r\nContent-Disposition: form-data; name=\"UpdateFile\"; "
                       b"filename=\"x.zok\"\r\n\r\nxx\r\n--b--\r\n",
                       "multipart/form-data; boundary=b")
        for what, result in (
                ("simple update", d.request("POST", SIMPLE,
                                            {"ImageURI": self.packages.url("BIOS_2.5.0.zok")})),
                ("check", d.request("POST", CHECK,
                                    {"ImageURI": self.packages.url("BIOS_2.5.0.zok")})),
                ("upload", d.request("POST", UPLOAD, raw=body, content_type=ctype))):
            with self.subTest(what):
                status, hdrs, err = result
                self.assertEqual(status, 503, err)
                self.assertEqual(err["error"]["code"], "Base.1.19.0.ServiceTemporarilyUnavailable")
                self.assertTrue(hdrs["Retry-After"].isdigit())
        final = d.wait_task(task_id)
        self.assertEqual(final["TaskState"], "Completed", final)
        status, _, monitor = d.request("GET", "/redfish/v1/TaskService/TaskMonitors/" + task_id)
        self.assertEqual((status, monitor["TaskState"]), (200, "Completed"))
        self.assertEqual(self.updates_of("0x10"), 0)
        self.assertEqual(os.listdir(os.path.join(self.root.path, "var/lib/zokfwd/uploads")), [])

    def test_kill9_during_an_update_then_restart(self):
        task_id = self.start_update()
        self.wait_in_progress(task_id)
        self.daemon.kill9()
        time.sleep(0.3)
        self.daemon.start()
        final = self.daemon.wait_task(task_id)
        self.assertEqual(final["TaskState"], "Completed", final)
        comp = final["Oem"]["Zokfw"]["Components"][0]
        self.assertEqual((comp["FQDD"], comp["Result"]), ("NIC.Integrated.1-1", "updated"))
        self.assertEqual(self.updates_of("0x11"), 1, self.root.journal("devices"))
        _, _, nic = self.daemon.request("GET", INV + "NIC.Integrated.1-1")
        self.assertEqual(nic["Version"], "19.0.0")
        # A later update is accepted again.
        second = self.start_update("BIOS.Setup.1-1", "BIOS_2.5.0.zok")
        self.assertEqual(self.daemon.wait_task(second)["TaskState"], "Completed")

    def test_sigterm_stops_the_daemon_not_the_update(self):
        task_id = self.start_update()
        self.wait_in_progress(task_id)
        started = time.monotonic()
        self.assertEqual(self.daemon.stop(signal.SIGTERM), 0)
        self.assertLess(time.monotonic() - started, DELAY_MS / 1000.0 + 5)
        self.assertTrue(self._backend_running() or self.updates_of("0x11") == 1)
        self.daemon.start()
        final = self.daemon.wait_task(task_id)
        self.assertEqual(final["TaskState"], "Completed", final)
        self.assertEqual(self.updates_of("0x11"), 1)

    def test_killed_back_end_is_a_failed_task(self):
        task_id = self.start_update()
        self.wait_in_progress(task_id)
        with open(os.path.join(self.root.path, "tmp/zokfw_sem.holder")) as f:
            backend = int(f.read().split()[0])
        os.kill(backend, signal.SIGKILL)
        final = self.daemon.wait_task(task_id)
        self.assertEqual((final["TaskState"], final["TaskStatus"]), ("Exception", "Critical"), final)
        comp = final["Oem"]["Zokfw"]["Components"][0]
        self.assertEqual(comp["Result"], "failed")
        self.assertTrue(comp["Reason"], comp)


if __name__ == "__main__":
    unittest.main()
