"""zokfwd driven by real Redfish clients: sushy, redfishtool and curl, over
TLS with the daemon's own certificate as their CA."""
import hashlib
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


    def test_force_only_entry_is_applicable_with_force_and_left_out_of_update_all(self):
        # The PSU's 1.30 is installed: the package's GT policy makes its
        # entry force-only.
        check_uri = ("/redfish/v1/UpdateService/Actions/Oem/ZokfwUpdateService.CheckPackage")
        url = self.packages.url("Chassis_2.10.zip")
        for force in (False, True):
            with self.subTest(force=force):
                status, _, check = self.daemon.request("POST", check_uri,
                                                       {"ImageURI": url, "ForceUpdate": force})
                self.assertEqual(status, 200, check)
                psu = [c for c in check["Components"] if c["FQDD"] == "System.Chassis.PSU.1"][0]
                self.assertEqual((psu["Applicable"], psu["ForceOnly"], psu["Policy"]),
                                 (True, True, "force-only"), psu)
                self.assertEqual(psu["Verdict"], "go" if force else "no-go", psu)
        status, _, task = self.daemon.request(
            "POST", "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate",
            {"ImageURI": url})
        self.assertEqual(status, 202, task)
        final = self.daemon.wait_task(task["Id"])
        self.assertEqual((final["TaskState"], final["TaskStatus"]), ("Completed", "OK"), final)
        self.assertEqual(sorted(c["FQDD"] for c in final["Oem"]["Zokfw"]["Components"]),
                         ["System.Chassis.Fan.1", "System.Chassis.Midplane.1"])


HISTORY = "/redfish/v1/Managers/ChassisManager/LogServices/UpdateHistory"


class HistoryLogTests(unittest.TestCase):
    """The update history as a Redfish LogService, read by the clients after
    one update that succeeded and one that failed."""

    @classmethod
    def setUpClass(cls):
        cls.root = env.standard_setup(delay_ms=100)
        cls.daemon = env.Daemon(cls.root)
        cls.packages = env.PackageServer(os.path.join(cls.root.path, "packages"))
        # The fan needs the blades off: with blade 1 on its update fails.
        for fqdd, pkg, blades_on, state in (
                ("BIOS.Setup.1-1", "BIOS_2.5.0.zok", False, "Completed"),
                ("System.Chassis.Fan.1", "Chassis_2.10.zip", True, "Exception")):
            cls.root.write_chassis(blades_on=blades_on)
            status, _, task = cls.daemon.request(
                "POST", "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate",
                {"ImageURI": cls.packages.url(pkg), "Targets": [cls.daemon.inventory_uri(fqdd)]})
            assert status == 202, task
            final = cls.daemon.wait_task(task["Id"])
            assert final["TaskState"] == state, final
        cls.root.write_chassis(blades_on=False)

    @classmethod
    def tearDownClass(cls):
        cls.packages.close()
        cls.daemon.stop()
        cls.root.cleanup()

    def ctl_history(self):
        out = subprocess.run([os.path.join(env.BUILD, "zokfwctl"), "--json", "history"],
                             capture_output=True, text=True, env=self.root.env, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)["records"]

    def get(self, path, auth=env.READER):
        status, _, body = self.daemon.request("GET", path, auth=auth)
        self.assertEqual(status, 200, body)
        return body

    def test_entries_match_the_library_history(self):
        records = self.ctl_history()
        self.assertEqual(len(records), 2, records)
        coll = self.get(HISTORY + "/Entries")
        self.assertEqual(coll["Members@odata.count"], 2)
        self.assertEqual([m["@odata.id"] for m in coll["Members"]],
                         [HISTORY + "/Entries/%d" % r["seq"] for r in records])
        with open(os.path.join(self.root.path, "var/log/zokfw/history.jsonl"), "rb") as f:
            lines = [l for l in f.read().split(b"\n") if l]
        cases = [
            # target, severity, outcome, components tried and their status,
            # signed, words of the message
            ("BIOS.Setup.1-1", "OK", "complete", [("BIOS.Setup.1-1", "complete")], True,
             ["BIOS.Setup.1-1 2.4.1 -> 2.5.0 (complete)"]),
            # The power check refuses before any component is tried.
            ("System.Chassis.Fan.1", "Critical", "failed", [], False,
             ["No component was updated"]),
        ]
        entries = []
        for (fqdd, severity, outcome, tried, signed, words), rec, line in zip(cases, records, lines):
            with self.subTest(fqdd):
                e = self.get(HISTORY + "/Entries/%d" % rec["seq"])
                entries.append(e)
                self.assertEqual(e["@odata.type"], "#LogEntry.v1_21_0.LogEntry")
                self.assertEqual((e["Id"], e["Created"]), (str(rec["seq"]), rec["time"]))
                self.assertEqual((e["EntryType"], e["OemRecordFormat"]), ("Oem", "ZokfwUpdateHistory"))
                self.assertEqual(e["Severity"], severity)
                z = e["Oem"]["Zokfw"]
                self.assertEqual(z["Outcome"], outcome)
                self.assertEqual(z["Outcome"], rec["outcome"])
                self.assertEqual((z["Sequence"], z["Entry"], z["Mode"], z["URL"], z["PreviousHash"]),
                                 (rec["seq"], rec["entry"], rec["mode"], rec["url"], rec["prev"]))
                self.assertEqual(z["Package"], {"SHA256": rec["package"]["sha256"],
                                                "Size": rec["package"]["size"],
                                                "Signer": rec["package"]["signer"],
                                                "SignatureCode": rec["package"]["signature"]})
                if signed:
                    self.assertRegex(z["Package"]["Signer"], "^[0-9a-f]{64}$")
                else:
                    self.assertIsNone(z["Package"]["Signer"])
                self.assertEqual(z["Components"], [
                    {"FQDD": c["fqdd"], "Before": c["before"], "Package": c["package"],
                     "After": c["after"], "Status": c["status"]} for c in rec["components"]])
                self.assertEqual([(c["FQDD"], c["Status"]) for c in z["Components"]], tried)
                # The record's own hash is the one the chain links with.
                self.assertEqual(z["Hash"], hashlib.sha256(line).hexdigest())
                for word in words + [": %s." % outcome, rec["package"]["sha256"]]:
                    self.assertIn(word, e["Message"])
        self.assertEqual(entries[0]["Oem"]["Zokfw"]["Hash"], entries[1]["Oem"]["Zokfw"]["PreviousHash"])
        log = self.get(HISTORY)
        self.assertEqual(log["@odata.type"], "#LogService.v1_9_0.LogService")
        self.assertEqual(log["Status"]["Health"], "OK")
        self.assertEqual(log["Oem"]["Zokfw"]["Chain"]["Intact"], True)
        self.assertEqual((log["Oem"]["Zokfw"]["Chain"]["FirstSequence"],
                          log["Oem"]["Zokfw"]["Chain"]["LastSequence"]),
                         (records[0]["seq"], records[-1]["seq"]))
        self.assertNotIn("#LogService.ClearLog", log.get("Actions", {}))

    @unittest.skipIf(sushy is None, "python3-sushy is not installed")
    def test_sushy_finds_the_manager_and_reads_the_log(self):
        root = sushy.Sushy(self.daemon.base + "/redfish/v1", username=env.READER[0],
                           password=env.READER[1], verify=self.daemon.cert)
        managers = root.get_manager_collection()
        self.assertEqual(managers.members_identities, ("/redfish/v1/Managers/ChassisManager",))
        manager = root.get_manager("/redfish/v1/Managers/ChassisManager")
        self.assertEqual(str(getattr(manager.manager_type, "value", manager.manager_type)),
                         "EnclosureManager")
        # sushy has no log service model: its connection reads the rest.
        conn = manager._conn
        services = conn.get(manager.json["LogServices"]["@odata.id"]).json()
        log = conn.get(services["Members"][0]["@odata.id"]).json()
        self.assertEqual(log["Id"], "UpdateHistory")
        entries = conn.get(log["Entries"]["@odata.id"]).json()
        severities = [conn.get(m["@odata.id"]).json()["Severity"] for m in entries["Members"]]
        self.assertEqual(severities, ["OK", "Critical"])

    def test_redfishtool_lists_logs_and_entries(self):
        e = dict(os.environ)
        e["REQUESTS_CA_BUNDLE"] = self.daemon.cert

        def tool(*args):
            cmd = ["redfishtool", "-r", "127.0.0.1:%d" % self.daemon.port, "-S", "Always",
                   "-u", env.READER[0], "-p", env.READER[1]] + list(args)
            out = subprocess.run(cmd, capture_output=True, text=True, env=e, timeout=60)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            return json.loads(out.stdout)

        listed = tool("Managers", "Logs", "list")
        self.assertEqual([m["Id"] for m in listed["Members"]], ["UpdateHistory"])
        log = tool("Managers", "-I", "ChassisManager", "Logs", "-i", "UpdateHistory")
        self.assertEqual(log["Entries"]["@odata.id"], HISTORY + "/Entries")
        entries = tool("Managers", "-I", "ChassisManager", "Logs", "-i", "UpdateHistory", "--Entries")
        self.assertEqual(entries["Members@odata.count"], 2)
        last = tool("raw", "GET", entries["Members"][-1]["@odata.id"])
        self.assertEqual(last["Oem"]["Zokfw"]["Outcome"], "failed")


if __name__ == "__main__":
    unittest.main()
