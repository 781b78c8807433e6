#!/usr/bin/env python3
"""FTP peer of the download tests, on 127.0.0.1 (pyftpdlib).

Serves the files of --dir to the user --user with --password, read only.
--cut P1,P2,... ends the data connection of a retrieval early, after P1 %
of the file on the first retrieval that reaches that point, then after
P2 %... (the server reports the transfer as complete: only the size tells
the client that it is short). REST is served, so a client can go on from
where a cut left it. Every retrieval is recorded in --log as one line: the
file name and the offset it started from. The port is written to
--port-file once the server listens.
"""
import argparse
import logging
import os
import signal
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.log import config_logging
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--cut", default="")
    args = ap.parse_args()

    cuts = [int(p) for p in args.cut.split(",") if p]
    lock = threading.Lock()

    class CutFile:
        """A file that ends early at the next cut point past where it was
        asked to start."""

        def __init__(self, f, name):
            self.f = f
            self.name = os.path.basename(name)
            self.size = os.fstat(f.fileno()).st_size
            self.limit = None
            self.closed = False

        def seek(self, pos, whence=0):
            return self.f.seek(pos, whence)

        def read(self, n=-1):
            if self.limit is None:
                start = self.f.tell()
                with open(args.log, "a") as log:
                    log.write("%s %d\n" % (self.name, start))
                with lock:
                    while cuts and cuts[0] * self.size // 100 <= start:
                        cuts.pop(0)
                    self.limit = cuts.pop(0) * self.size // 100 if cuts else self.size
            left = self.limit - self.f.tell()
            if left <= 0:
                return b""
            return self.f.read(left if n is None or n < 0 else min(n, left))

        def close(self):
            self.closed = True
            self.f.close()

        def __getattr__(self, name):
            return getattr(self.f, name)

    class CutFS(AbstractedFS):
        def open(self, filename, mode):
            f = super().open(filename, mode)
            return CutFile(f, filename) if "r" in mode else f

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.dir, perm="elr")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.abstracted_fs = CutFS
    handler.use_sendfile = False  # the cut happens in read()
    handler.banner = "test server"
    # A refused login is answered at once, not after pyftpdlib's 3 s.
    handler.auth_failed_timeout = 0.1
    config_logging(level=logging.CRITICAL)
    server = FTPServer(("127.0.0.1", 0), handler)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
