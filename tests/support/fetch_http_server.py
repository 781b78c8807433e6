#!/usr/bin/env python3
"""HTTP peer of the fetch tests, on 127.0.0.1.

Serves the files of --dir. With --user/--password every request must carry
exactly those basic-authentication credentials (401 otherwise). "/status/NNN"
answers with status NNN and an error page. "/redirect?to=URL" answers 302 with
URL as the location. "/stall" sends the headers of a large file and a few
bytes of it, then nothing for --stall seconds before it gives up (a stalled
server that lets go at last). Every request is recorded in --log
as one line: the path, then the credentials that arrived (decoded) or NONE.
The port is written to --port-file once the server listens.
"""
import argparse
import base64
import http.server
import os
import signal
import sys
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

    class Handler(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def __init__(self, *a, **kw):
            super().__init__(*a, directory=args.dir, **kw)

        def log_message(self, fmt, *a):
            pass

        def record(self, creds):
            with open(args.log, "a") as f:
                f.write("%s %s\n" % (self.path, creds if creds is not None else "NONE"))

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
