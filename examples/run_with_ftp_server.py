#!/usr/bin/python3
"""Runs an example against a local FTP server: run_with_ftp_server.py
SERVER_SCRIPT EXAMPLE. The server (pyftpdlib) serves a fresh directory on
127.0.0.1; the example gets "127.0.0.1 PORT" and its exit status is ours."""
import subprocess
import sys
import tempfile


def main():
    server_script, example = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as root:
        server = subprocess.Popen([sys.executable, server_script, "--root", root],
                                  stdout=subprocess.PIPE, text=True)
        try:
            port = server.stdout.readline().strip()
            if not port:
                print("the FTP server did not start", file=sys.stderr)
                return 1
            return subprocess.run([example, "127.0.0.1", port], timeout=60).returncode
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
