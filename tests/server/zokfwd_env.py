"""Test support for zokfwd: a simulated chassis below a temporary
ZOKFW_ROOT (the same set-up as scripts/demo.sh), signed and chassis
packages, accounts, and a daemon started on a free loopback port over TLS
with its own certificate as the clients' CA."""
import json
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.request
import zipfile
import http.server
import functools

BUILD = os.environ.get("ZOKFW_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
BUILD = os.path.abspath(BUILD)
PYTHON = "/usr/bin/python3"

ADMIN = ("admin", "admin-secret-1")
READER = ("reader", "reader-secret-1")

DEVICES = [
    # oid|updateable|type|flags|pciid|fqdd|componentID|name|version
    "0x10|1|0|0|0x0|BIOS.Setup.1-1|159|System BIOS|2.4.1",
    "0x11|1|0|0|0x1d7a000100000001|NIC.Integrated.1-1|25227|KOLV 10GbE Adapter|18.5.17",
    "0x12|1|6|0x8|0x1d7a000200000002|RAID.Integrated.1-1|20225|KOLV Mini RAID|25.5.9",
]
CHASSIS = [
    "0x100|1|9|0x9|0x1|System.Chassis.Fan.1||Fan Controller|1.00",
    "0x101|1|9|0x9|0x2|System.Chassis.PSU.1||Power Supply|1.30",
    "0x102|1|9|0x9|0x3|System.Chassis.Midplane.1||Midplane|0.90",
]


def _fnv(text):
    h = 2166136261
    for c in text.encode():
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    return h


class Root:
    """A simulated chassis below a fresh root."""

    def __init__(self, delay_ms=300, devices=None, chassis=None, blades_on=False):
        self.path = tempfile.mkdtemp(prefix="zokfwd-test-")
        self.env = dict(os.environ)
        self.env["ZOKFW_ROOT"] = self.path
        self.env.pop("ZOKFW_PASSWORD", None)
        for d in ("tmp", "fwupd", "etc/zokfw/keys", "var/log/zokfw", "var/nand_share",
                  "providers", "packages", "work"):
            os.makedirs(os.path.join(self.path, d), exist_ok=True)
        self._clear_ipc()
        self.write_chassis(blades_on)
        self.providers = {}
        self._provider("devices", devices if devices is not None else DEVICES, delay_ms)
        self._provider("chassis", chassis if chassis is not None else CHASSIS, delay_ms)
        with open(os.path.join(self.path, "etc/zokfwup.ini"), "w") as f:
            f.write("[update_providers]\n")
            for i, name in enumerate(self.providers):
                f.write("provider%d=%s\n" % (i, self.providers[name]))
        self.key = os.path.join(self.path, "work", "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", self.key],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", self.key, "-pubout", "-out",
                        os.path.join(self.path, "etc/zokfw/keys/test.pub")],
                       check=True, capture_output=True)

    def write_chassis(self, blades_on=False):
        conf = "chassis_power_state=4\nblade_slots=4\nplatform_name=Harvelink M1000\n"
        if blades_on:
            conf += "blade.1.power=1\n"
        with open(os.path.join(self.path, "etc/zokfw/chassis.conf"), "w") as f:
            f.write(conf)

    def _provider(self, name, components, delay_ms, extra=""):
        so = os.path.join(self.path, "providers", name + ".so")
        shutil.copy(os.path.join(BUILD, "libzokfw_simprov.so"), so)
        with open(so + ".conf", "w") as f:
            f.write("update_delay_ms=%d\n%s" % (delay_ms, extra))
            for c in components:
                f.write("component=%s\n" % c)
        self.providers[name] = so

    def provider_conf(self, name, extra):
        with open(self.providers[name] + ".conf", "a") as f:
            f.write(extra)

    def journal(self, name):
        try:
            with open(self.providers[name] + ".journal") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def _clear_ipc(self):
        st = os.stat(os.path.join(self.path, "tmp"))
        key = (100 << 24) | ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF)
        subprocess.run(["ipcrm", "-M", str(key)], capture_output=True)
        try:
            os.unlink("/dev/shm/sem.zokfw_sem_%08x" % _fnv(self.path))
        except FileNotFoundError:
            pass

    def zok_package(self, name, version, component_ids, display="System BIOS", payload=None):
        """A signed package naming the given component IDs."""
        work = tempfile.mkdtemp(dir=os.path.join(self.path, "work"))
        devices = "".join(
            '    <Device componentID="%s">\n      <Display lang="en"><![CDATA[%s]]></Display>\n'
            "    </Device>\n" % (cid, display) for cid in component_ids)
        xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<SoftwareComponent vendorVersion="%s">\n'
               "  <SupportedDevices>\n%s  </SupportedDevices>\n</SoftwareComponent>\n"
               % (version, devices))
        out = os.path.join(self.path, "packages", name)
        with zipfile.ZipFile(out, "w") as z:
            z.writestr("package.xml", xml)
            z.writestr("payload/image_%s.bin" % version,
                       payload if payload is not None else b"image\nversion=%s\n" % version.encode())
        subprocess.run([os.path.join(BUILD, "zokfw-sign"), "--key", self.key, out],
                       check=True, capture_output=True, env=self.env)
        shutil.rmtree(work)
        return out

    def chassis_package(self, name, version="2.10"):
        out = os.path.join(self.path, "packages", name)
        meta = ("CHASSIS,%s,Harvelink M1000\nFan Controller,fan.bin,0x1,%s,GT,YES\n"
                "Power Supply,psu.bin,0x2,1.30,GT,YES\nMidplane,mid.bin,0x3,1.10,GT,YES\n"
                % (version, version))
        with zipfile.ZipFile(out, "w") as z:
            z.writestr("metadata.txt", meta)
            for f in ("fan.bin", "psu.bin", "mid.bin"):
                z.writestr(f, f + " firmware\n")
        return out

    def add_user(self, name, password, role):
        env = dict(self.env)
        env["ZOKFW_PASSWORD"] = password
        subprocess.run([os.path.join(BUILD, "zokfwd"), "--add-user", name, "--role", role],
                       check=True, capture_output=True, env=env)

    def cleanup(self):
        self._clear_ipc()
        shutil.rmtree(self.path, ignore_errors=True)


class Daemon:
    """zokfwd on a free loopback port; its certificate is the clients' CA."""

    def __init__(self, root, extra=(), plain=False):
        self.root = root
        self.plain = plain
        self.port_file = os.path.join(root.path, "zokfwd.port")
        self.log_path = os.path.join(root.path, "zokfwd.log")
        self.extra = list(extra)
        self.proc = None
        self.start()

    def start(self):
        if os.path.exists(self.port_file):
            os.unlink(self.port_file)
        args = [os.path.join(BUILD, "zokfwd"), "--listen", "127.0.0.1:0",
                "--port-file", self.port_file] + self.extra
        if self.plain:
            args.append("--plain-http")
        self.log = open(self.log_path, "a")
        self.proc = subprocess.Popen(args, env=self.root.env, stdout=self.log, stderr=self.log)
        deadline = time.time() + 60
        while not os.path.exists(self.port_file):
            if self.proc.poll() is not None:
                raise RuntimeError("zokfwd exited: " + open(self.log_path).read())
            if time.time() > deadline:
                raise RuntimeError("zokfwd did not start: " + open(self.log_path).read())
            time.sleep(0.05)
        with open(self.port_file) as f:
            self.port = int(f.read().strip())
        self.cert = os.path.join(self.root.path, "etc/zokfwd/tls/cert.pem")
        self.base = ("http" if self.plain else "https") + "://127.0.0.1:%d" % self.port

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.log.close()
        self.proc = None
        return rc

    def kill9(self):
        return self.stop(signal.SIGKILL)

    def context(self):
        ctx = ssl.create_default_context(cafile=self.cert)
        return ctx

    def request(self, method, path, body=None, auth=ADMIN, token=None, headers=None,
                raw=None, content_type="application/json"):
        """(status, headers, parsed JSON or text)."""
        import base64
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None and content_type:
            req.add_header("Content-Type", content_type)
        if token:
            req.add_header("X-Auth-Token", token)
        elif auth:
            req.add_header("Authorization", "Basic " + base64.b64encode(
                ("%s:%s" % auth).encode()).decode())
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, context=None if self.plain else self.context(),
                                        timeout=60) as r:
                status, hdrs, text = r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            status, hdrs, text = e.code, e.headers, e.read()
        try:
            parsed = json.loads(text) if text else None
        except ValueError:
            parsed = text.decode(errors="replace")
        return status, hdrs, parsed

    def wait_task(self, task_id, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            status, _, body = self.request("GET", "/redfish/v1/TaskService/Tasks/" + task_id)
            if status == 200 and body["TaskState"] not in ("New", "Running"):
                return body
            time.sleep(0.2)
        raise AssertionError("task %s did not end: %s" % (task_id, body))

    def inventory_uri(self, fqdd):
        return "/redfish/v1/UpdateService/FirmwareInventory/" + fqdd


class PackageServer:
    """A loopback HTTP server for packages (ImageURI)."""

    def __init__(self, directory):
        handler = functools.partial(_QuietHandler, directory=directory)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def standard_setup(delay_ms=300, **kw):
    root = Root(delay_ms=delay_ms, **kw)
    root.add_user(ADMIN[0], ADMIN[1], "Administrator")
    root.add_user(READER[0], READER[1], "ReadOnly")
    root.zok_package("BIOS_2.5.0.zok", "2.5.0", ["159"])
    root.zok_package("NIC_19.0.0.zok", "19.0.0", ["25227"], display="KOLV 10GbE Adapter")
    root.chassis_package("Chassis_2.10.zip")
    return root
