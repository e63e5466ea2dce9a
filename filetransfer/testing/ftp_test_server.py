#!/usr/bin/python3
"""FTP server for the file transfer tests (pyftpdlib).

Binds 127.0.0.1 (port 0 by default), prints the bound port on one line and
serves until killed. Users:
  ftp / qzk          writable (the library's default credentials)
  qvuser / secret    writable
  reader / readonly  read-only
Anonymous access is refused. Listings show numeric owners, like the targets'
servers, and the group "qvgroup"; with --user-names they show pyftpdlib's
default user and group names instead.
"""
import argparse
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


class TargetLikeFS(AbstractedFS):
    def get_user_by_uid(self, uid):
        return str(uid)

    def get_group_by_gid(self, gid):
        return "qvgroup"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--idle-timeout", type=float, default=300)
    parser.add_argument("--user-names", action="store_true",
                        help="pyftpdlib's default listing: owner and group names")
    parser.add_argument("--throttle", type=int, default=0,
                        help="bytes per second in each direction; 0 = none")
    args = parser.parse_args()

    authorizer = DummyAuthorizer()
    authorizer.add_user("ftp", "qzk", args.root, perm="elradfmwMT")
    authorizer.add_user("qvuser", "secret", args.root, perm="elradfmwMT")
    authorizer.add_user("reader", "readonly", args.root, perm="elr")

    handler = FTPHandler
    handler.authorizer = authorizer
    if not args.user_names:
        handler.abstracted_fs = TargetLikeFS
    handler.timeout = args.idle_timeout
    handler.banner = "qv test server ready"
    if args.throttle > 0:
        dtp = ThrottledDTPHandler
        dtp.read_limit = args.throttle
        dtp.write_limit = args.throttle
        handler.dtp_handler = dtp

    server = FTPServer(("127.0.0.1", args.port), handler)
    print(server.socket.getsockname()[1], flush=True)
    # Logging stays off: it would print every command of the session.
    quiet = logging.getLogger("pyftpdlib")
    quiet.addHandler(logging.NullHandler())
    quiet.setLevel(logging.CRITICAL)
    quiet.propagate = False
    # A bounded poll lets the idle time-out (421) fire on a quiet session.
    server.serve_forever(timeout=0.5, handle_exit=True)


if __name__ == "__main__":
    sys.exit(main())
