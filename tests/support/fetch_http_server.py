#!/usr/bin/env python3
"""HTTP peer of the fetch tests, on 127.0.0.1.

Serves the files of --dir. With --user/--password every request must carry
exactly those basic-authentication credentials (401 otherwise). "/status/NNN"
answers with status NNN and an error page. "/redirect?to=URL" answers 302 with
URL as the location. "/stall" sends the headers of a large file and a few
bytes of it, then nothing for --stall seconds before it gives up (a stalled
server that lets go at last).

Files are served with byte ranges ("Range: bytes=N-" gets 206 and the rest
of the file). A query on a file's path changes how it is served; every
path with its query keeps its own state across requests:
  drop=P1,P2,...  the connection is closed after P1 % of the file, on the
                  request that reaches that point first, then after P2 %...
  reset=P1,...    the same, with a TCP reset instead of a close
  stall=P         after P % of the file nothing more for --stall seconds
  ranges=no       a Range header is ignored: always 200 and the whole file
  swap=NAME       once a connection was cut, NAME is served instead
  rate=N          at most N bytes a second
Every request is recorded in --log as one line: the path, then the
credentials that arrived (decoded) or NONE, then " range=N-" when it asked
for a range. The port is written to --port-file once the server listens.
"""
import argparse
import base64
import http.server
import os
import re
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--stall", type=float, default=30)
    args = ap.parse_args()

    expected = None
    if args.user is not None:
        expected = "%s:%s" % (args.user, args.password or "")

    # State of each path with a query: the cut points still to come and
    # whether a connection was cut already.
    states = {}
    lock = threading.Lock()

    class Handler(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def __init__(self, *a, **kw):
            super().__init__(*a, directory=args.dir, **kw)

        def log_message(self, fmt, *a):
            pass

        def finish(self):
            # A connection this server reset has nothing left to flush.
            try:
                super().finish()
            except (OSError, ValueError):
                pass

        def record(self, creds):
            asked = self.asked_range()
            with open(args.log, "a") as f:
                f.write("%s %s%s\n" % (self.path, creds if creds is not None else "NONE",
                                        " range=%d-" % asked if asked is not None else ""))

        def asked_range(self):
            m = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
            return int(m.group(1)) if m else None

        def cut_connection(self, reset):
            self.wfile.flush()
            if reset:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                self.connection.close()
            else:
                self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True

        def send_slowly(self, data, rate):
            if not rate:
                self.wfile.write(data)
                return
            step = max(1, rate // 20)
            for i in range(0, len(data), step):
                self.wfile.write(data[i:i + step])
                self.wfile.flush()
                time.sleep(0.05)

        def serve_file(self, rel, query):
            """A file with byte ranges and the failures its query asks for."""
            base = os.path.realpath(args.dir)
            with lock:
                state = states.setdefault(self.path, {
                    "cuts": [int(p) for p in (query.get("drop") or query.get("reset") or [""])[0]
                             .split(",") if p],
                    "cut_once": False,
                })
                name = rel
                if "swap" in query and state["cut_once"]:
                    name = "/" + query["swap"][0]
            path = os.path.realpath(os.path.join(base, name.lstrip("/")))
            if not path.startswith(base + os.sep) or not os.path.isfile(path):
                self.send_text(404, "<html>not found</html>")
                return
            with open(path, "rb") as f:
                data = f.read()
            size = len(data)
            start = self.asked_range()
            if start is None or query.get("ranges") == ["no"]:
                start = 0
                self.send_response(200)
            elif start >= size:
                self.send_text(416, "<html>no such range</html>",
                               [("Content-Range", "bytes */%d" % size)])
                return
            else:
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size - start))
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()
            if self.command == "HEAD":
                return
            rate = int(query.get("rate", ["0"])[0])
            end = size
            cut = False
            with lock:
                cuts = state["cuts"]
                while cuts and cuts[0] * size // 100 <= start:
                    cuts.pop(0)
                if cuts:
                    end = cuts.pop(0) * size // 100
                    cut = True
                    state["cut_once"] = True
            if "stall" in query:
                end = min(end, int(query["stall"][0]) * size // 100)
            try:
                self.send_slowly(data[start:end], rate)
                if "stall" in query and end < size:
                    self.wfile.flush()
                    time.sleep(args.stall)
                    self.close_connection = True
                elif cut:
                    self.cut_connection("reset" in query)
                else:
                    self.send_slowly(data[end:], rate)
            except (BrokenPipeError, ConnectionResetError):
                # The client gave up on this answer (one it did not want).
                self.close_connection = True

        def send_text(self, status, text, extra=()):
            body = text.encode()
            self.send_response(status)
            for k, v in extra:
                self.send_header(k, v)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def credentials(self):
            value = self.headers.get("Authorization")
            if value is None or not value.startswith("Basic "):
                return None
            try:
                return base64.b64decode(value[6:]).decode("utf-8", "replace")
            except Exception:
                return "<undecodable>"

        def do_GET(self):
            creds = self.credentials()
            self.record(creds)
            if expected is not None and creds != expected:
                self.send_text(401, "<html>denied</html>",
                               [("WWW-Authenticate", 'Basic realm="fw"')])
                return
            if self.path.startswith("/redirect?"):
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                self.send_text(302, "<html>moved</html>", [("Location", query["to"][0])])
                return
            if self.path == "/stall":
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(1 << 20))
                self.end_headers()
                self.wfile.write(b"PK\x03\x04" + b"\0" * 60)
                self.wfile.flush()
                time.sleep(args.stall)
                self.close_connection = True
                return
            if self.path.startswith("/status/"):
                self.send_text(int(self.path[8:]), "<html>error page</html>")
                return
            parts = urllib.parse.urlsplit(self.path)
            if parts.query or self.asked_range() is not None:
                self.serve_file(urllib.parse.unquote(parts.path),
                                urllib.parse.parse_qs(parts.query))
                return
            super().do_GET()

        do_HEAD = do_GET

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
