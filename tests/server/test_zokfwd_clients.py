"""zokfwd driven by real Redfish clients: sushy, redfishtool and curl, over
TLS with the daemon's own certificate as their CA."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import zokfwd_env as env  # noqa: E402

for var in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):
    os.environ.pop(var, None)

try:
    import sushy
except ImportError:  # pragma: no cover
    sushy = None


class ClientTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = env.standard_setup(delay_ms=200)
        cls.daemon = env.Daemon(cls.root)
        cls.packages = env.PackageServer(os.path.join(cls.root.path, "packages"))

    @classmethod
    def tearDownClass(cls):
        cls.packages.close()
        cls.daemon.stop()
        cls.root.cleanup()

    def curl(self, *args, auth=env.ADMIN, data_file=None):
        cmd = ["curl", "-sS", "--cacert", self.daemon.cert, "-w", "\n%{http_code}"]
        if auth:
            # The password reaches curl through a file, not its command line.
            netrc = os.path.join(self.root.path, "work", "netrc")
            with open(netrc, "w") as f:
                f.write("machine 127.0.0.1 login %s password %s\n" % auth)
            cmd += ["--netrc-file", netrc]
        cmd += list(args)
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        body, _, code = out.stdout.rpartition("\n")
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            parsed = body
        return int(code), parsed

    # --- sushy -------------------------------------------------------------
    @unittest.skipIf(sushy is None, "python3-sushy is not installed")
    def test_sushy_reads_and_updates(self):
        root = sushy.Sushy(self.daemon.base + "/redfish/v1", username=env.ADMIN[0],
                           password=env.ADMIN[1], verify=self.daemon.cert)
        us = root.get_update_service()
        self.assertTrue(us.service_enabled)
        self.assertIn("HTTP", {str(p) for p in us.get_allowed_transfer_protocols()} |
                      {getattr(p, "value", p) for p in us.get_allowed_transfer_protocols()})
        inv = us.firmware_inventory
        members = {m.identity: m for m in inv.get_members()}
        self.assertIn("NIC.Integrated.1-1", members)
        self.assertEqual(members["NIC.Integrated.1-1"].version, "18.5.17")
        self.assertEqual(members["NIC.Integrated.1-1"].software_id, "25227")

        monitor = us.simple_update(
            self.packages.url("NIC_19.0.0.zok"),
            targets=["/redfish/v1/UpdateService/FirmwareInventory/NIC.Integrated.1-1"])
        monitor.wait(60)
        task = monitor.get_task()
        self.assertEqual(str(getattr(task.task_state, "value", task.task_state)), "Completed")
        ids = [m.message_id for m in task.messages]
        self.assertIn("Update.1.2.0.TargetDetermined", ids)
        self.assertIn("Update.1.2.0.UpdateSuccessful", ids)
        inv.refresh()
        nic = inv.get_member("/redfish/v1/UpdateService/FirmwareInventory/NIC.Integrated.1-1")
        self.assertEqual(nic.version, "19.0.0")
        # The provider saw exactly one update of that component.
        self.assertEqual(self.root.journal("devices").count("update oid=0x11"), 1,
                         self.root.journal("devices"))

    # --- redfishtool ---------------------------------------------------------
    def redfishtool(self, *args):
        e = dict(os.environ)
        e["REQUESTS_CA_BUNDLE"] = self.daemon.cert
        cmd = ["redfishtool", "-r", "127.0.0.1:%d" % self.daemon.port, "-S", "Always",
               "-u", env.ADMIN[0], "-p", env.ADMIN[1]] + list(args)
        out = subprocess.run(cmd, capture_output=True, text=True, env=e, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return json.loads(out.stdout)

    def test_redfishtool_reads(self):
        root = self.redfishtool("root")
        self.assertEqual(root["UpdateService"]["@odata.id"], "/redfish/v1/UpdateService")
        us = self.redfishtool("raw", "GET", "/redfish/v1/UpdateService")
        self.assertEqual(us["MultipartHttpPushUri"], "/redfish/v1/UpdateService/upload")
        self.assertEqual(us["Actions"]["#UpdateService.SimpleUpdate"]["target"],
                         "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate")
        self.assertEqual(len(us["Oem"]["Zokfw"]["Status"]["Slots"]), 10)
        inv = self.redfishtool("raw", "GET", "/redfish/v1/UpdateService/FirmwareInventory")
        self.assertEqual(inv["Members@odata.count"], 6)
        fan = self.redfishtool("raw", "GET",
                               "/redfish/v1/UpdateService/FirmwareInventory/System.Chassis.Fan.1")
        self.assertEqual(fan["Oem"]["Zokfw"]["Requirements"], ["blades-off", "chassis-on"])
        self.assertEqual(fan["Oem"]["Zokfw"]["Type"], "chassis")
        self.assertEqual(fan["SoftwareId"], "")
        self.redfishtool("odata")
        sessions = self.redfishtool("-A", "Session", "SessionService", "Sessions")
        self.assertGreaterEqual(sessions["Members@odata.count"], 1)

    # --- curl ------------------------------------------------------------------
    def test_curl_sessions(self):
        e = self.daemon
        code, body = self.curl("-D", os.path.join(self.root.path, "work", "hdr"), "-H",
                               "Content-Type: application/json", "--data",
                               json.dumps({"UserName": env.READER[0], "Password": env.READER[1]}),
                               e.base + "/redfish/v1/SessionService/Sessions", auth=None)
        self.assertEqual(code, 201, body)
        self.assertEqual(body["Roles"], ["ReadOnly"])
        with open(os.path.join(self.root.path, "work", "hdr")) as f:
            headers = f.read()
        token = [l.split(":", 1)[1].strip() for l in headers.splitlines()
                 if l.lower().startswith("x-auth-token:")][0]
        location = [l.split(":", 1)[1].strip() for l in headers.splitlines()
                    if l.lower().startswith("location:")][0]
        self.assertEqual(location, body["@odata.id"])
        code, own = self.curl("-H", "X-Auth-Token: " + token, e.base + location, auth=None)
        self.assertEqual((code, own["UserName"]), (200, env.READER[0]))
        code, _ = self.curl("-H", "X-Auth-Token: " + token,
                            e.base + "/redfish/v1/UpdateService/FirmwareInventory", auth=None)
        self.assertEqual(code, 200)
        code, _ = self.curl("-X", "DELETE", "-H", "X-Auth-Token: " + token, e.base + location,
                            auth=None)
        self.assertEqual(code, 204)
        code, err = self.curl("-H", "X-Auth-Token: " + token,
                              e.base + "/redfish/v1/UpdateService", auth=None)
        self.assertEqual(code, 401)
        self.assertEqual(err["error"]["code"], "Base.1.19.0.NoValidSession")

    def test_curl_upload_and_check(self):
        e = self.daemon
        pkg = os.path.join(self.root.path, "packages", "BIOS_2.5.0.zok")
        code, check = self.curl("-F", "UpdateFile=@%s;filename=BIOS_2.5.0.zok" % pkg,
                                e.base + "/redfish/v1/UpdateService/Actions/Oem/"
                                "ZokfwUpdateService.CheckPackage")
        self.assertEqual(code, 200, check)
        self.assertEqual(check["Package"]["Name"], "BIOS_2.5.0.zok")
        self.assertEqual(check["Package"]["Version"], "2.5.0")
        bios = [c for c in check["Components"] if c["FQDD"] == "BIOS.Setup.1-1"][0]
        self.assertEqual((bios["Applicable"], bios["PackageVersion"]), (True, "2.5.0"))
        nic = [c for c in check["Components"] if c["FQDD"] == "NIC.Integrated.1-1"][0]
        self.assertFalse(nic["Applicable"])
        self.assertEqual(nic["Reason"], "no matching component in the package")

        params = json.dumps({"Targets": ["/redfish/v1/UpdateService/FirmwareInventory/"
                                         "BIOS.Setup.1-1"]})
        code, task = self.curl("-F", "UpdateParameters=%s;type=application/json" % params,
                               "-F", "UpdateFile=@%s" % pkg,
                               e.base + "/redfish/v1/UpdateService/upload")
        self.assertEqual(code, 202, task)
        final = e.wait_task(task["Id"])
        self.assertEqual(final["TaskState"], "Completed", final)
        comp = final["Oem"]["Zokfw"]["Components"][0]
        self.assertEqual((comp["FQDD"], comp["Result"]), ("BIOS.Setup.1-1", "updated"))
        code, monitor = self.curl(e.base + final["TaskMonitor"])
        self.assertEqual(code, 200)
        self.assertEqual(monitor["TaskState"], "Completed")
        code, bios = self.curl(e.base + "/redfish/v1/UpdateService/FirmwareInventory/"
                               "BIOS.Setup.1-1")
        self.assertEqual(bios["Version"], "2.5.0")
        self.assertEqual(os.listdir(os.path.join(self.root.path, "var/lib/zokfwd/uploads")), [])


if __name__ == "__main__":
    unittest.main()
