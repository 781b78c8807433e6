"""A simulated chassis below a fresh ZOKFW_ROOT, two sample packages, and a
zokfwd serving it on a free loopback port: what the browser tests run on.

The chassis is the demo's (scripts/demo.sh): four blade slots, every blade
off, two copies of the simulated provider (server devices and chassis
infrastructure) whose updates take a moment, a signed BIOS package and a
chassis package built on the spot.
"""

import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import zipfile

DEVICES = [
    # oid|updateable|type|flags|pciid|fqdd|componentID|name|version
    "0x10|1|0|0|0x0|BIOS.Setup.1-1|159|System BIOS|2.4.1",
    "0x11|1|0|0|0x1d7a154d1d7a1f63|NIC.Integrated.1-1|25227|KOLV 10GbE Dual Port NIC|18.5.17",
    "0x12|1|6|0x8|0x1000005d1d7a1f49|RAID.Integrated.1-1|20225|KOLV RA-12 Mini RAID|25.5.9",
]
CHASSIS = [
    "0x100|1|9|0x9|0x1|System.Chassis.Fan.1||Fan Controller|1.00",
    "0x101|1|9|0x9|0x2|System.Chassis.PSU.1||Power Supply|1.30",
    "0x102|1|9|0x9|0x3|System.Chassis.Midplane.1||Midplane|0.90",
]

# The package server asks for these; the page sends them with the URL.
PACKAGE_USER = ("fwstore", "fwstore-secret-9")

USERS = {
    "admin": ("Administrator", "admin-pass-1"),
    "viewer": ("ReadOnly", "viewer-pass-1"),
}


class Chassis:
    """The root, its chassis, providers and packages.

    blades_on: power one blade on, so that every update needing the blades
    off is refused by the chassis.
    names: replaces the names of components (by FQDD).
    """

    def __init__(self, build, blades_on=False, names=None, delay_ms=2500):
        self.build = build
        self.root = tempfile.mkdtemp(prefix="zokfw-browser-")
        for d in ("tmp", "fwupd", "etc/zokfw/keys", "var/log/zokfw", "var/nand_share",
                  "providers", "packages", "work"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.remove_ipc()
        self._write_chassis(blades_on)
        self._write_providers(names or {}, delay_ms)
        self.bios = self._bios_package()
        self.chassis_pkg = self._chassis_package()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def _write(self, rel, text):
        with open(self.path(rel), "w", encoding="utf-8") as f:
            f.write(text)

    def _write_chassis(self, blades_on):
        conf = "chassis_power_state=4\nblade_slots=4\nplatform_name=Harvelink T12\n"
        if blades_on:
            conf += "blade.2.power=1\n"
        self._write("etc/zokfw/chassis.conf", conf)

    def _write_providers(self, names, delay_ms):
        def renamed(lines):
            out = []
            for line in lines:
                f = line.split("|")
                f[7] = names.get(f[5], f[7])
                out.append("|".join(f))
            return out
        for name, comps in (("devices", renamed(DEVICES)), ("chassis", renamed(CHASSIS))):
            shutil.copy(os.path.join(self.build, "libzokfw_simprov.so"),
                        self.path("providers", name + ".so"))
            self._write(f"providers/{name}.so.conf",
                        f"update_delay_ms={delay_ms}\n" +
                        "".join(f"component={c}\n" for c in comps))
        self._write("etc/zokfwup.ini",
                    "[update_providers]\n"
                    f"provider0={self.path('providers', 'devices.so')}\n"
                    f"provider1={self.path('providers', 'chassis.so')}\n")

    def _bios_package(self):
        # Signed with a fresh key whose public half the chassis trusts.
        key = self.path("work", "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", key, "-pubout",
                        "-out", self.path("etc/zokfw/keys/test.pub")],
                       check=True, capture_output=True)
        out = self.path("packages", "BIOS_2.5.0.zok")
        with zipfile.ZipFile(out, "w") as z:
            z.writestr("package.xml",
                       '<?xml version="1.0" encoding="UTF-8"?>\n'
                       '<SoftwareComponent vendorVersion="2.5.0">\n'
                       '  <SupportedDevices>\n'
                       '    <Device componentID="159">\n'
                       '      <Display lang="en"><![CDATA[System BIOS]]></Display>\n'
                       '    </Device>\n'
                       '  </SupportedDevices>\n'
                       '</SoftwareComponent>\n')
            z.writestr("payload/bios_2.5.0.bin", "BIOS image\nversion=2.5.0\n")
        subprocess.run([os.path.join(self.build, "zokfw-sign"), "--key", key, out],
                       check=True, capture_output=True)
        return out

    def _chassis_package(self):
        # Fan and Midplane are newer than installed; the power supply is
        # the same version, so it applies only with force.
        out = self.path("packages", "Chassis_2.10.zip")
        with zipfile.ZipFile(out, "w") as z:
            z.writestr("metadata.txt",
                       "CHASSIS,2.10,Harvelink T12\n"
                       "Fan Controller,fan_2.10.bin,0x1,2.10,GT,YES\n"
                       "Power Supply,psu_1.30.bin,0x2,1.30,GT,YES\n"
                       "Midplane,midplane_1.10.bin,0x3,1.10,GT,YES\n")
            z.writestr("fan_2.10.bin", "fan controller firmware\n")
            z.writestr("psu_1.30.bin", "power supply firmware\n")
            z.writestr("midplane_1.10.bin", "midplane firmware\n")
        return out

    def copy_package(self, src, name):
        """A copy of a package under another file name (in its own folder,
        so that any name the file system allows can be used)."""
        d = tempfile.mkdtemp(dir=self.path("work"))
        dst = os.path.join(d, name)
        shutil.copy(src, dst)
        return dst

    def remove_ipc(self):
        # The status block and the update semaphore outlive the processes;
        # named as the library names them: ftok(ROOT/tmp, 100) and /zokfw_sem
        # plus the FNV-1a hash of the root.
        st = os.stat(self.path("tmp"))
        key = (100 << 24) | ((st.st_dev & 0xff) << 16) | (st.st_ino & 0xffff)
        subprocess.run(["ipcrm", "-M", str(key)], capture_output=True)
        h = 2166136261
        for b in self.root.encode():
            h = ((h ^ b) * 16777619) & 0xffffffff
        try:
            os.unlink(f"/dev/shm/sem.zokfw_sem_{h:08x}")
        except FileNotFoundError:
            pass

    def remove(self):
        self.remove_ipc()
        shutil.rmtree(self.root, ignore_errors=True)


def wait_port_file(port_file, proc, what, log):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode}: {log()}")
        try:
            with open(port_file, encoding="ascii") as f:
                text = f.read().strip()
            if text:
                return int(text)
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    raise RuntimeError(f"{what} wrote no port within 30 s: {log()}")


class PackageServer:
    """The packages folder over HTTP on loopback, behind basic
    authentication (the fetch tests' server)."""

    def __init__(self, chassis):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                              "fetch_http_server.py")
        port_file = chassis.path("http.port")
        self.proc = subprocess.Popen(["/usr/bin/python3", script, "--dir", chassis.path("packages"),
                                      "--port-file", port_file, "--log", chassis.path("http.log"),
                                      "--user", PACKAGE_USER[0], "--password", PACKAGE_USER[1]],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port = wait_port_file(port_file, self.proc, "the package server", lambda: "")
        self.base = f"http://127.0.0.1:{port}"

    def url(self, path):
        return f"{self.base}/{os.path.basename(path)}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Daemon:
    """zokfwd on a free loopback port over TLS, on the given chassis."""

    def __init__(self, chassis, ui_dir):
        self.chassis = chassis
        self.exe = os.path.join(chassis.build, "zokfwd")
        self.env = dict(os.environ, ZOKFW_ROOT=chassis.root)
        self.env.pop("ZOKFW_PASSWORD", None)
        for user, (role, password) in USERS.items():
            subprocess.run([self.exe, "--add-user", user, "--role", role],
                           env=dict(self.env, ZOKFW_PASSWORD=password),
                           check=True, capture_output=True, timeout=30)
        # Port 0: the daemon binds a free port and writes it down, so two
        # tests never race for one.
        port_file = chassis.path("zokfwd.port")
        self.log = open(chassis.path("zokfwd.log"), "w")
        self.proc = subprocess.Popen([self.exe, "--listen", "127.0.0.1:0", "--port-file", port_file,
                                      "--ui-dir", ui_dir],
                                     env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                                     cwd=chassis.root)
        self.port = wait_port_file(port_file, self.proc, "zokfwd", self.log_text)
        self.base = f"https://127.0.0.1:{self.port}"
        self._wait_ready()

    def _wait_ready(self):
        ctx = ssl._create_unverified_context()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"zokfwd exited with {self.proc.returncode}: {self.log_text()}")
            try:
                urllib.request.urlopen(self.base + "/redfish/v1", context=ctx, timeout=2).read()
                return
            except (urllib.error.URLError, ConnectionError, OSError):
                time.sleep(0.1)
        raise RuntimeError("zokfwd did not answer within 30 s: " + self.log_text())

    def log_text(self):
        try:
            with open(self.chassis.path("zokfwd.log"), encoding="utf-8", errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def request(self, method, path, token=None):
        """A plain request, for what the page cannot show (a closed session)."""
        req = urllib.request.Request(self.base + path, method=method)
        if token:
            req.add_header("X-Auth-Token", token)
        try:
            with urllib.request.urlopen(req, context=ssl._create_unverified_context(), timeout=10) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
