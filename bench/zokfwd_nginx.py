#!/usr/bin/env python3
"""make bench, zokfwd against nginx: FirmwareInventory and its 100 members
read over TLS by wrk with 50 keep-alive connections, from zokfwd and from
nginx serving the same JSON bodies as static files with the same
certificate, in the same run; then zokfwd again while an update runs.
Prints throughput, p99 latency, their ratios to nginx and zokfwd's RSS.

  bench/zokfwd_nginx.py BUILD [SECONDS]
"""
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import time
import urllib.request
import zipfile

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else int(os.environ.get("BENCH_HTTP_SECONDS", "8"))
COMPONENTS = 100
CONNECTIONS = 50
DATA = os.path.join(BUILD, "bench-data", "zokfwd")
USER, PASSWORD = "bench", "bench-password-1"


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def make_root():
    shutil.rmtree(DATA, ignore_errors=True)
    for d in ("tmp", "fwupd", "etc/zokfw/keys", "var/log/zokfw", "var/nand_share", "providers",
              "packages", "work", "nginx/logs", "nginx/html"):
        os.makedirs(os.path.join(DATA, d), exist_ok=True)
    env = dict(os.environ, ZOKFW_ROOT=DATA)
    env.pop("ZOKFW_PASSWORD", None)
    with open(os.path.join(DATA, "etc/zokfw/chassis.conf"), "w") as f:
        f.write("chassis_power_state=4\nblade_slots=4\nplatform_name=Harvelink T12\n")
    so = os.path.join(DATA, "providers", "bench.so")
    shutil.copy(os.path.join(BUILD, "libzokfw_simprov.so"), so)
    with open(so + ".conf", "w") as f:
        # Long enough that the update is still running while it is measured.
        f.write("update_delay_ms=%d\n" % ((SECONDS + 10) * 1000))
        for i in range(COMPONENTS):
            f.write("component=0x%x|1|0|0|0x1d7a0000%08x|DEV.Bench.%d-1|%d|Bench Device %d|1.0.%d\n"
                    % (0x1000 + i, i, i, 5000 + i, i, i))
    with open(os.path.join(DATA, "etc/zokfwup.ini"), "w") as f:
        f.write("[update_providers]\nprovider0=%s\n" % so)
    key = os.path.join(DATA, "work", "key.pem")
    run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key])
    run(["openssl", "pkey", "-in", key, "-pubout", "-out",
         os.path.join(DATA, "etc/zokfw/keys/bench.pub")])
    pkg = os.path.join(DATA, "packages", "dev0.zok")
    with zipfile.ZipFile(pkg, "w") as z:
        z.writestr("package.xml",
                   '<?xml version="1.0" encoding="UTF-8"?>\n<SoftwareComponent vendorVersion="2.0.0">\n'
                   '  <SupportedDevices>\n    <Device componentID="5000">\n'
                   '      <Display lang="en"><![CDATA[Bench Device 0]]></Display>\n    </Device>\n'
                   "  </SupportedDevices>\n</SoftwareComponent>\n")
        z.writestr("payload/dev_2.0.0.bin", "image\nversion=2.0.0\n")
    run([os.path.join(BUILD, "zokfw-sign"), "--key", key, pkg], env=env)
    run([os.path.join(BUILD, "zokfwd"), "--add-user", USER, "--role", "Administrator"],
        env=dict(env, ZOKFW_PASSWORD=PASSWORD))
    return env, pkg


def start_zokfwd(env):
    port_file = os.path.join(DATA, "zokfwd.port")
    log = open(os.path.join(DATA, "zokfwd.log"), "w")
    proc = subprocess.Popen([os.path.join(BUILD, "zokfwd"), "--listen", "127.0.0.1:0",
                             "--port-file", port_file], env=env, stdout=log, stderr=log)
    deadline = time.time() + 60
    while not os.path.exists(port_file):
        if proc.poll() is not None or time.time() > deadline:
            raise SystemExit("bench: zokfwd did not start; see " + log.name)
        time.sleep(0.05)
    return proc, int(open(port_file).read())


def request(base, ctx, method, path, body=None, token=None):
    req = urllib.request.Request(base + path, method=method,
                                 data=json.dumps(body).encode() if body is not None else None)
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("X-Auth-Token", token)
    with urllib.request.urlopen(req, context=ctx, timeout=60) as r:
        return r.status, r.headers, r.read()


def start_nginx(paths, cert, key):
    html = os.path.join(DATA, "nginx", "html")
    for p, body in paths.items():
        target = os.path.join(html, p.lstrip("/"))
        if p.endswith("FirmwareInventory"):
            target = os.path.join(target, "index.json")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(body)
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    prefix = os.path.join(DATA, "nginx")
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""worker_processes auto;
daemon off;
pid %(p)s/nginx.pid;
error_log %(p)s/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path %(p)s/tmp-body;
  proxy_temp_path %(p)s/tmp-proxy;
  fastcgi_temp_path %(p)s/tmp-fcgi;
  uwsgi_temp_path %(p)s/tmp-uwsgi;
  scgi_temp_path %(p)s/tmp-scgi;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  server {
    listen 127.0.0.1:%(port)d ssl;
    ssl_certificate %(cert)s;
    ssl_certificate_key %(key)s;
    ssl_protocols TLSv1.2 TLSv1.3;
    root %(p)s/html;
    location / {
      default_type application/json;
      try_files $uri $uri/index.json =404;
    }
  }
}
""" % {"p": prefix, "port": port, "cert": cert, "key": key})
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", prefix], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    ctx = ssl.create_default_context(cafile=cert)
    deadline = time.time() + 20
    while True:
        try:
            request("https://127.0.0.1:%d" % port, ctx, "GET",
                    "/redfish/v1/UpdateService/FirmwareInventory")
            break
        except Exception:
            if proc.poll() is not None or time.time() > deadline:
                raise SystemExit("bench: nginx did not start; see %s/logs/error.log" % prefix)
            time.sleep(0.1)
    return proc, port


def wrk(port, token, paths):
    script = os.path.join(DATA, "paths.lua")
    with open(script, "w") as f:
        f.write("local paths = {%s}\nlocal i = 0\n" % ",".join('"%s"' % p for p in paths))
        f.write("request = function()\n  i = i %% %d + 1\n" % len(paths))
        f.write('  return wrk.format("GET", paths[i])\nend\n')
    cmd = ["wrk", "-t2", "-c%d" % CONNECTIONS, "-d%ds" % SECONDS, "--latency", "-s", script]
    if token:
        cmd += ["-H", "X-Auth-Token: " + token]
    out = run(cmd + ["https://127.0.0.1:%d" % port]).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock_err = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "p99": float(p99.group(1)) * scale,
            "errors": int(errors.group(1)) if errors else 0,
            "socket": sock_err.group(1) if sock_err else ""}


def rss_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def main():
    for tool in ("wrk", "nginx", "openssl"):
        if shutil.which(tool) is None:
            raise SystemExit("bench: %s is missing (make deps)" % tool)
    env, pkg = make_root()
    zd, zport = start_zokfwd(env)
    cert = os.path.join(DATA, "etc/zokfwd/tls/cert.pem")
    key = os.path.join(DATA, "etc/zokfwd/tls/key.pem")
    ctx = ssl.create_default_context(cafile=cert)
    base = "https://127.0.0.1:%d" % zport
    ng = None
    try:
        _, hdrs, _ = request(base, ctx, "POST", "/redfish/v1/SessionService/Sessions",
                             {"UserName": USER, "Password": PASSWORD})
        token = hdrs["X-Auth-Token"]
        coll_path = "/redfish/v1/UpdateService/FirmwareInventory"
        _, _, coll = request(base, ctx, "GET", coll_path, token=token)
        members = [m["@odata.id"] for m in json.loads(coll)["Members"]]
        paths = {coll_path: coll}
        for m in members:
            paths[m] = request(base, ctx, "GET", m, token=token)[2]
        order = [coll_path] + members
        ng, nport = start_nginx(paths, cert, key)

        results = {}
        results["nginx"] = wrk(nport, None, order)
        results["zokfwd"] = wrk(zport, token, order)
        results["zokfwd-rss"] = rss_kib(zd.pid, "VmHWM")
        # The same while an update runs in the library's back end.
        status, _, body = request(base, ctx, "POST",
                                  "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate",
                                  {"ImageURI": "file://" + pkg,
                                   "Targets": [coll_path + "/DEV.Bench.0-1"]}, token=token)
        task = json.loads(body)["Id"]
        deadline = time.time() + 30
        while time.time() < deadline:
            t = json.loads(request(base, ctx, "GET", "/redfish/v1/TaskService/Tasks/" + task,
                                   token=token)[2])
            comps = t["Oem"]["Zokfw"]["Components"]
            if comps and comps[0]["State"] == "Running":
                break
            time.sleep(0.1)
        results["zokfwd-update"] = wrk(zport, token, order)
        t = json.loads(request(base, ctx, "GET", "/redfish/v1/TaskService/Tasks/" + task,
                               token=token)[2])
        results["update-state"] = t["Oem"]["Zokfw"]["Components"][0]["State"]
        results["zokfwd-rss-end"] = rss_kib(zd.pid, "VmHWM")
    finally:
        if ng is not None:
            ng.send_signal(signal.SIGQUIT)
            ng.wait(timeout=20)
        zd.send_signal(signal.SIGTERM)
        zd.wait(timeout=20)

    n = results["nginx"]
    rows = []
    for label, key in (("zokfwd", "zokfwd"), ("zokfwd during update", "zokfwd-update")):
        r = results[key]
        tput = r["rps"] / n["rps"]
        lat = r["p99"] / n["p99"] if n["p99"] > 0 else float("inf")
        rows.append((label, r, tput, lat))
    rss = max(results["zokfwd-rss"], results["zokfwd-rss-end"]) / 1024.0
    print()
    print("## zokfwd against nginx: FirmwareInventory + %d members, %d keep-alive TLS "
          "connections, wrk %d s each" % (COMPONENTS, CONNECTIONS, SECONDS))
    print()
    print("| server | requests/s | p99 | throughput / nginx (goal >= 0.5) | p99 / nginx (goal <= 2) "
          "| errors | goals met |")
    print("|---|---|---|---|---|---|---|")
    print("| nginx (static files) | %.0f | %.2f ms | 1.00 | 1.00 | %d | |"
          % (n["rps"], n["p99"], n["errors"]))
    for label, r, tput, lat in rows:
        ok = tput >= 0.5 and lat <= 2.0 and r["errors"] == 0
        print("| %s | %.0f | %.2f ms | %.2f | %.2f | %d | %s |"
              % (label, r["rps"], r["p99"], tput, lat, r["errors"], "yes" if ok else "NO"))
    print()
    print("zokfwd peak RSS (VmHWM of the daemon): %.1f MiB (goal <= 24 MiB: %s); the update "
          "was %s during the last run"
          % (rss, "yes" if rss <= 24 else "NO", results["update-state"].lower()))


if __name__ == "__main__":
    main()
