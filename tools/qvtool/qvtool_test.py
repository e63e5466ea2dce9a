#!/usr/bin/python3
"""qvtool against local peers: its own port mapper, pyftpdlib, a socket
FIFO peer written here, the time stamp table of the timestamp_table example.

Run by CTest as `qvtool_test.py CLASS` with QVTOOL (the binary),
QV_FTP_SERVER (filetransfer/testing/ftp_test_server.py) and QV_TS_EXAMPLE (the
timestamp_table example) in the environment."""
import os
import pty
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

QVTOOL = os.environ.get("QVTOOL", "qvtool")


def run(*args, env=None, input=None, timeout=30):
    full = dict(os.environ)
    full.update(env or {})
    return subprocess.run([QVTOOL, *args], env=full, input=input, capture_output=True,
                          text=True, timeout=timeout)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def free_port():
    """A port free for UDP and TCP at the moment of asking."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp, \
                socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            udp.bind(("0.0.0.0", 0))
            port = udp.getsockname()[1]
            try:
                tcp.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


def closed_port():
    """A loopback TCP and UDP port nobody listens on."""
    return free_port()


class Started:
    """A background qvtool (or other) process whose first line is awaited."""

    def __init__(self, argv, env=None, first_line_from="stdout", stdin=subprocess.DEVNULL):
        full = dict(os.environ)
        full.update(env or {})
        self.process = subprocess.Popen(argv, env=full, stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        stream = getattr(self.process, first_line_from)
        # Generous: Python peers start slowly on a busy host.
        ready, _, _ = select.select([stream], [], [], 60)
        self.first_line = stream.readline() if ready else ""

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        out, err = self.process.communicate(timeout=timeout)
        for stream in (self.process.stdout, self.process.stderr):
            if stream:
                stream.close()
        return self.process.returncode, out, err


class UsageCase(unittest.TestCase):
    """Help, version and wrong command lines."""

    COMMANDS = [[], ["demo"], ["text"], ["rpcinfo"], ["call"], ["portmap"], ["ftp"],
                ["ftp", "h", "ls"], ["ftp", "h", "get"], ["ftp", "h", "put"], ["ftp", "h", "mkdir"],
                ["ftp", "h", "rmdir"], ["ftp", "h", "rm"], ["ftp", "h", "mv"], ["fifo"],
                ["fifo", "listen"], ["fifo", "connect"], ["ts"], ["ts", "dump"], ["xdr"],
                ["xdr", "dump"], ["xdr", "decode"], ["ets"], ["ets", "watch"],
                ["ets", "simulate"]]

    def test_help_goes_to_standard_output_with_status_0(self):
        for command in self.COMMANDS:
            with self.subTest(command=command):
                result = run(*command, "--help")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("Usage: qvtool", result.stdout)
                self.assertEqual(result.stderr, "")

    def test_help_names_the_settings(self):
        self.assertIn("QV_PMAP_PORT", run("--help").stdout)
        self.assertIn("QV_PMAP_PORT", run("portmap", "--help").stdout)
        ftp = run("ftp", "--help").stdout
        self.assertIn("QV_FTP_PASSWORD", ftp)
        self.assertIn("never from the command line", " ".join(ftp.split()))

    def test_version(self):
        result = run("--version")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"^qvtool \d+\.\d+\.\d+\n$")

    WRONG = [
        ([], "subcommand is required"),
        (["bogus"], "unknown command 'bogus'"),
        (["text"], "CODE is required"),
        (["text", "zz"], "'zz' is not a number"),
        (["text", "12abc"], "'12abc' is not a number"),
        (["text", "-1"], ""),
        (["text", "4294967296"], "'4294967296' is not a number"),
        (["text", "0x"], "'0x' is not a number"),
        (["call", "127.0.0.1", "100000", "two"], "'two' is not a number"),
        (["call", "127.0.0.1", "no-such-program", "1"], "'no-such-program' is neither"),
        (["call", "127.0.0.1", "100000", "2", "--udp", "--tcp"], "excludes"),
        (["call", "127.0.0.1", "100000", "2", "--count", "0"], "'0' is not a number from 1"),
        (["call", "127.0.0.1", "100000", "2", "--port", "65536"], "'65536' is not a number"),
        (["call", "127.0.0.1", "100000", "2", "--frobnicate"], "frobnicate"),
        (["fifo", "listen", "70000"], "'70000' is not a number"),
        (["fifo", "connect", "127.0.0.1", "0"], "'0' is not a number from 1"),
        (["ftp", "127.0.0.1"], "subcommand is required"),
        (["ftp", "127.0.0.1", "mv", "a"], "NEW is required"),
        (["ftp", "--port", "x21", "127.0.0.1", "ls"], "'x21' is not a number"),
        (["xdr", "decode", "zz"], "'z' is not a hexadecimal digit"),
        (["xdr", "decode", "abc"], "odd number"),
        (["ts", "watch"], ""),
        (["ets"], "subcommand is required"),
        (["ets", "watch"], "TARGET is required"),
        (["ets", "watch", "127.0.0.2", "--count", "0"], "'0' is not a number from 1"),
        (["ets", "watch", "127.0.0.2", "--count", "3x"], "'3x' is not a number"),
        (["ets", "simulate", "127.0.0.1"], "a loopback address other than 127.0.0.1"),
        (["ets", "simulate", "192.0.2.1"], "a loopback address other than 127.0.0.1"),
        (["ets", "simulate", "--interval", "5"], "'5' is not a number from 10"),
    ]

    def test_a_wrong_argument_is_one_line_and_status_2(self):
        for command, text in self.WRONG:
            with self.subTest(command=command):
                result = run(*command)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("qvtool: "), result.stderr)
                self.assertIn(text, result.stderr)


class TextCase(unittest.TestCase):
    def test_registered_generic_and_unknown_codes(self):
        result = run("text", "0x13500814", "1024", "1025", "1027", "1028", "7")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 6)
        self.assertRegex(lines[0], r"^0x13500814 FTP connection error")
        self.assertRegex(lines[1], r"^0x00000400 A required argument")
        self.assertRegex(lines[2], r"^0x00000401 Out of memory")
        self.assertRegex(lines[3], r"^0x00000403 A mutex could not be obtained")
        self.assertRegex(lines[4], r"^0x00000404 A mutex could not be released")
        self.assertEqual(lines[5], "0x00000007 (no text)")


class PortMapperCase(unittest.TestCase):
    """portmap as the peer of rpcinfo and call, on a port moved by QV_PMAP_PORT."""

    def setUp(self):
        self.port = free_port()
        self.env = {"QV_PMAP_PORT": str(self.port)}
        self.service = Started([QVTOOL, "portmap"], env=self.env)
        self.assertIn(f"serving on udp and tcp port {self.port}", self.service.first_line)

    def tearDown(self):
        if self.service.process.poll() is None:
            self.service.stop()

    def test_rpcinfo_lists_the_port_mappers_own_mappings_by_address_and_name(self):
        for host in ["127.0.0.1", "localhost"]:
            with self.subTest(host=host):
                result = run("rpcinfo", host, env=self.env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stdout, rf"100000\s+2\s+udp\s+{self.port}\s+portmapper")
                self.assertRegex(result.stdout, rf"100000\s+2\s+tcp\s+{self.port}\s+portmapper")

    def test_call_shows_round_trip_times(self):
        for transport in ["--udp", "--tcp"]:
            with self.subTest(transport=transport):
                result = run("call", "localhost", "portmapper", "2", transport, "--count", "3",
                             "--interval", "10", env=self.env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(len(re.findall(r"reply from 127\.0\.0\.1: seq=\d time=[\d.]+ ms",
                                                result.stdout)), 3, result.stdout)
                self.assertIn("3 calls, 3 replies, round trip min/avg/max", result.stdout)

    def test_call_of_a_given_procedure(self):
        result = run("call", "127.0.0.1", "100000", "2", "4", "--tcp", env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("procedure 4 over tcp", result.stdout)

    def test_call_failures_show_the_library_texts(self):
        cases = [
            (["100000", "9"], "Program/version mismatch; low version = 2, high version = 2"),
            (["100000", "2", "77"], "Procedure unavailable"),
        ]
        for arguments, text in cases:
            with self.subTest(arguments=arguments):
                result = run("call", "127.0.0.1", *arguments, env=self.env)
                self.assertEqual(result.returncode, 1)
                self.assertIn(text, result.stdout)
                self.assertIn("1 calls, 0 replies", result.stdout)
        result = run("call", "127.0.0.1", "0x20000777", "1", env=self.env)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.strip(),
                         "qvtool call: no udp client for 127.0.0.1: RPC: Program not registered")

    def test_sigint_and_sigterm_end_it(self):
        code, out, _ = self.service.stop(signal.SIGINT)
        self.assertEqual(code, 0)
        self.assertIn("port mapper stopped", out)
        again = Started([QVTOOL, "portmap"], env=self.env)
        self.assertIn("serving", again.first_line)
        code, out, _ = again.stop(signal.SIGTERM)
        self.assertEqual(code, 0)
        self.assertIn("port mapper stopped", out)


class UnreachableCase(unittest.TestCase):
    """Nothing listens: the library's reason, one line, status 1."""

    def test_unreachable_port_mapper(self):
        env = {"QV_PMAP_PORT": str(closed_port())}
        for command in [["rpcinfo", "127.0.0.1"], ["call", "127.0.0.1", "100000", "2"],
                        ["call", "127.0.0.1", "100000", "2", "--tcp"]]:
            with self.subTest(command=command):
                result = run(*command, env=env)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertRegex(result.stderr, "Connection refused|Port mapper failure")

    def test_unreachable_service_port(self):
        result = run("call", "127.0.0.1", "100000", "2", "--port", str(closed_port()),
                     "--timeout", "300")
        self.assertEqual(result.returncode, 1)
        self.assertIn("no reply from 127.0.0.1: seq=1", result.stdout)

    def test_unreachable_ftp_and_fifo_peers(self):
        port = str(closed_port())
        result = run("ftp", "--port", port, "127.0.0.1", "ls")
        self.assertEqual(result.returncode, 1)
        self.assertIn("no session with 127.0.0.1", result.stderr)
        self.assertIn("Unable to connect to remote FTP server '127.0.0.1'", result.stderr)
        result = run("fifo", "connect", "127.0.0.1", port, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("no connection", result.stderr)
        self.assertIn("0x12101804", result.stderr)

    def test_unknown_time_stamping_target(self):
        # A label longer than DNS allows: the resolver answers without a query.
        host = "a-label-of-more-than-sixty-three-octets-which-no-dns-query-can-carry.invalid"
        result = run("ets", "watch", host, "--count", "1")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertIn(f"qvtool ets watch: unknown host '{host}'", result.stderr)

    def test_a_port_mapper_port_that_is_taken(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("0.0.0.0", 0))
            result = run("portmap", env={"QV_PMAP_PORT": str(taken.getsockname()[1])})
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot be bound (Address already in use)", result.stderr)


class FtpServer:
    def __init__(self, throttle=0):
        self.root = tempfile.TemporaryDirectory()
        argv = ["/usr/bin/python3", os.environ["QV_FTP_SERVER"], "--root", self.root.name]
        if throttle:
            argv += ["--throttle", str(throttle)]
        self.server = Started(argv)
        self.port = self.server.first_line.strip()
        assert self.port, "the FTP server did not start"

    def close(self):
        self.server.stop()
        self.root.cleanup()


class FtpCase(unittest.TestCase):
    def setUp(self):
        self.ftp = FtpServer()
        self.local = tempfile.TemporaryDirectory()
        self.addCleanup(self.ftp.close)
        self.addCleanup(self.local.cleanup)

    def qv(self, *args, env=None, user=True):
        extra = {"QV_FTP_PASSWORD": "secret"}
        extra.update(env or {})
        login = ["--user", "qvuser"] if user else []
        return run("ftp", "--port", self.ftp.port, *login, "127.0.0.1", *args, env=extra)

    def remote(self, *parts):
        return os.path.join(self.ftp.root.name, *parts)

    def test_every_operation(self):
        source = os.path.join(self.local.name, "data.bin")
        payload = bytes(range(256)) * 1000
        with open(source, "wb") as f:
            f.write(payload)
        steps = [
            (["mkdir", "dir"], lambda: os.path.isdir(self.remote("dir"))),
            (["put", source, "dir/"], lambda: read_bytes(self.remote("dir", "data.bin")) == payload),
            (["mv", "dir/data.bin", "moved.bin"], lambda: os.path.exists(self.remote("dir", "moved.bin"))),
            (["get", "dir/moved.bin", os.path.join(self.local.name, "back.bin")],
             lambda: read_bytes(os.path.join(self.local.name, "back.bin")) == payload),
            (["rm", "/dir/moved.bin"], lambda: not os.path.exists(self.remote("dir", "moved.bin"))),
            (["rmdir", "dir"], lambda: not os.path.exists(self.remote("dir"))),
        ]
        for args, check in steps:
            with self.subTest(args=args):
                result = self.qv(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(check())
        # Transfers report the bytes; no bar when standard error is not a terminal.
        result = self.qv("put", source)
        self.assertIn(f"{len(payload)} bytes sent to data.bin", result.stdout)
        self.assertNotIn("\r", result.stderr)
        self.assertEqual(result.stderr, "")

    def test_ls_shows_files_and_directories(self):
        os.mkdir(self.remote("sub"))
        with open(self.remote("file.txt"), "w") as f:
            f.write("12345")
        result = self.qv("ls")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"(?m)^d. +\d+  qvgroup .* sub$")
        self.assertRegex(result.stdout, r"(?m)^-. +5  qvgroup .* file\.txt$")
        # The library's default credentials when no --user is given.
        self.assertEqual(self.qv("ls", "/", user=False).returncode, 0)

    def test_failures_show_the_library_texts(self):
        result = self.qv("rm", "missing.txt")
        self.assertEqual(result.returncode, 1)
        self.assertIn("rm failed", result.stderr)
        self.assertIn("0x13500820", result.stderr)
        result = self.qv("ls", env={"QV_FTP_PASSWORD": "wrong"})
        self.assertEqual(result.returncode, 1)
        self.assertIn("no session with 127.0.0.1", result.stderr)
        self.assertNotIn("wrong", result.stderr)
        result = self.qv("get", "missing.bin", os.path.join(self.local.name, "x"))
        self.assertEqual(result.returncode, 1)

    def test_the_password_is_asked_for_on_the_terminal_without_echo(self):
        env = dict(os.environ)
        env.pop("QV_FTP_PASSWORD", None)
        argv = [os.path.abspath(QVTOOL), "ftp", "--port", self.ftp.port, "--user", "qvuser",
                "127.0.0.1", "mkdir", "asked"]
        code, screen = run_in_pty(argv, env, answer=("password for qvuser@127.0.0.1: ",
                                                     "secret\n"))
        self.assertEqual(code, 0, screen)
        self.assertNotIn("secret", screen)
        self.assertTrue(os.path.isdir(self.remote("asked")))

    def test_a_user_without_password_or_terminal_is_refused(self):
        env = dict(os.environ)
        env.pop("QV_FTP_PASSWORD", None)
        result = subprocess.run([QVTOOL, "ftp", "--port", self.ftp.port, "--user", "qvuser",
                                 "127.0.0.1", "ls"], env=env, capture_output=True, text=True,
                                timeout=30, start_new_session=True)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.strip(), "qvtool: ftp: --user needs a password: set "
                                                "QV_FTP_PASSWORD or run on a terminal")


def run_in_pty(argv, env, timeout=60, answer=None):
    """Runs argv with standard error (and input, output) on a pseudo-terminal;
    returns (status, everything written to the terminal). answer (prompt,
    text): types text once the prompt has appeared."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    output = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
            if answer and answer[0].encode() in output:
                os.write(fd, answer[1].encode())
                answer = None
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), output.decode(errors="replace")


class ProgressCase(unittest.TestCase):
    """The bar on a terminal: a throttled server makes the transfer last."""

    def setUp(self):
        self.ftp = FtpServer(throttle=400000)
        self.local = tempfile.TemporaryDirectory()
        self.addCleanup(self.ftp.close)
        self.addCleanup(self.local.cleanup)
        with open(os.path.join(self.ftp.root.name, "big.bin"), "wb") as f:
            f.write(os.urandom(1000000))

    def test_the_bar_shows_bytes_rate_and_time_left_on_a_terminal_only(self):
        target = os.path.join(self.local.name, "big.bin")
        env = dict(os.environ, QV_FTP_PASSWORD="secret")
        argv = [os.path.abspath(QVTOOL), "ftp", "--port", self.ftp.port, "--user", "qvuser",
                "127.0.0.1", "get", "big.bin", target]
        code, screen = run_in_pty(argv, env)
        self.assertEqual(code, 0, screen)
        self.assertEqual(os.path.getsize(target), 1000000)
        bars = [b for b in screen.split("\r") if "big.bin  " in b]
        self.assertGreaterEqual(len(bars), 2, screen)
        self.assertTrue(any(re.search(r"KiB / 976\.6 KiB +\d+%  [\d.]+ [KM]iB/s  \d+:\d\d left", b)
                            for b in bars), bars)
        self.assertIn("976.6 KiB / 976.6 KiB  100%", bars[-1])

        # Standard error to a file: no bar at all.
        os.remove(target)
        with tempfile.TemporaryFile("w+") as errors:
            result = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=errors,
                                    text=True, timeout=60)
            errors.seek(0)
            self.assertEqual(errors.read(), "")
        self.assertEqual(result.returncode, 0)
        self.assertIn("1000000 bytes received", result.stdout)


def frame(payload):
    return struct.pack(">I", len(payload) + 4) + payload


def read_frame(connection):
    header = b""
    while len(header) < 4:
        chunk = connection.recv(4 - len(header))
        if not chunk:
            return None
        header += chunk
    (total,) = struct.unpack(">I", header)
    body = b""
    while len(body) < total - 4:
        chunk = connection.recv(total - 4 - len(body))
        if not chunk:
            return None
        body += chunk
    return body


class FifoCase(unittest.TestCase):
    """A peer written here speaks the framing: length (total, big-endian), payload."""

    def exchange(self, tool, connection):
        connection.settimeout(10)
        connection.sendall(frame(b"hello from the peer") + frame(b"second"))
        self.assertEqual(tool.stdout.readline(), "hello from the peer\n")
        self.assertEqual(tool.stdout.readline(), "second\n")
        tool.stdin.write("line one\n\nline two\n")
        tool.stdin.flush()
        self.assertEqual(read_frame(connection), b"line one")
        self.assertEqual(read_frame(connection), b"line two")
        connection.close()
        _, err = tool.communicate(timeout=10)
        self.assertEqual(tool.returncode, 0, err)
        self.assertIn("connection closed", err)

    def test_listen(self):
        tool = subprocess.Popen([QVTOOL, "fifo", "listen", "0", "--loopback"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        line = tool.stderr.readline()
        port = int(re.match(r"listening on port (\d+)", line).group(1))
        connection = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.assertEqual(tool.stderr.readline(), "connected\n")
        self.exchange(tool, connection)

    def test_connect(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(10)
            tool = subprocess.Popen([QVTOOL, "fifo", "connect", "localhost",
                                     str(listener.getsockname()[1])],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            connection, _ = listener.accept()
            self.exchange(tool, connection)

    def test_sigterm_ends_a_waiting_listener(self):
        tool = Started([QVTOOL, "fifo", "listen", "0", "--loopback"], first_line_from="stderr")
        self.assertIn("listening on port", tool.first_line)
        code, _, _ = tool.stop(signal.SIGTERM)
        self.assertEqual(code, 0)


class TimeStampCase(unittest.TestCase):
    def test_dump_of_a_table_another_process_holds(self):
        holder = Started([os.environ["QV_TS_EXAMPLE"], "--hold"], stdin=subprocess.PIPE)
        try:
            lines = [holder.first_line]
            while "holding" not in lines[-1]:
                lines.append(holder.process.stdout.readline())
                self.assertNotEqual(lines[-1], "", lines)
            result = run("ts", "dump")
        finally:
            # The end of its input ends it; a signal would leave the table.
            holder.process.stdin.close()
            holder.process.stdin = None
            holder.process.wait(timeout=10)
            code, _, err = holder.stop(timeout=10)
        self.assertEqual(code, 0, err)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("version 1.1, 15 slots", result.stdout)
        self.assertRegex(result.stdout,
                         r"(?m)^ +1  192\.0\.2\.10 +1  1000\.000000500 +1767000000\.250000000 +1\.5e-06$")
        self.assertRegex(result.stdout, r"(?m)^ +2  192\.0\.2\.11 +1  - +- +-$")

    def test_no_table(self):
        result = run("ts", "dump")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(result.stderr.splitlines()), 1)
        self.assertIn("no time stamp table on this host", result.stderr)


class XdrCase(unittest.TestCase):
    def test_decode_what_dump_encodes(self):
        dump = run("xdr", "dump")
        self.assertEqual(dump.returncode, 0)
        hex_text = "".join(re.findall(r"^  [0-9a-f]{4}  (.{48})", dump.stdout, re.M)).replace(" ", "")
        result = run("xdr", "decode", hex_text)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("RPC call, xid 0x00c0ffee, RPC version 2", result.stdout)
        self.assertIn("program 536871065 (0x20000099), version 1, procedure 1", result.stdout)
        self.assertIn("credential: AUTH_UNIX (1)", result.stdout)
        self.assertRegex(result.stdout, r'machine "[^"]+", uid \d+, gid \d+')
        self.assertIn("arguments: 8 bytes", result.stdout)

    REPLIES = [
        # xid, REPLY, MSG_ACCEPTED, verifier AUTH_NONE, SUCCESS, results 42
        ("00000007 00000001 00000000 00000000 00000000 00000000 0000002a",
         ["RPC reply, xid 0x00000007", "accepted: SUCCESS", "results: 4 bytes"]),
        # the same in a TCP record
        ("8000001c 00000007 00000001 00000000 00000000 00000000 00000000 0000002a",
         ["record mark: last fragment, 28 bytes", "accepted: SUCCESS"]),
        ("00000008:00000001:00000000:00000000:00000000:00000002:00000002:00000003",
         ["accepted: PROG_MISMATCH", "versions served: 2 to 3"]),
        ("00000009 00000001 00000001 00000001 00000005",
         ["denied: AUTH_ERROR, why 5"]),
        ("0000000a 00000001 00000001 00000000 00000002 00000002",
         ["denied: RPC_MISMATCH, RPC versions served: 2 to 2"]),
        # a call for the port mapper's null procedure, AUTH_NONE
        ("0x0000000b 00000000 00000002 000186a0 00000002 00000000 00000000 00000000 00000000 00000000",
         ["RPC call, xid 0x0000000b", "program 100000 (0x000186a0) portmapper, version 2, procedure 0",
          "credential: AUTH_NONE (0), 0 bytes", "arguments: 0 bytes"]),
    ]

    def test_decode_replies_and_calls(self):
        for hex_text, expected in self.REPLIES:
            with self.subTest(hex=hex_text):
                result = run("xdr", "decode", *hex_text.split())
                self.assertEqual(result.returncode, 0, result.stderr)
                for text in expected:
                    self.assertIn(text, result.stdout)

    def test_not_a_message(self):
        for hex_text, text in [("00000001", "4 bytes are not an RPC message header"),
                               ("00000001 00000000 00000002", "not a complete RPC call header"),
                               ("00000001 00000001 00000000", "not a complete RPC reply header"),
                               ("00000001 00000005", "message type 5")]:
            with self.subTest(hex=hex_text):
                result = run("xdr", "decode", hex_text)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(result.stderr.splitlines()), 1)
                self.assertIn(text, result.stderr)


def start_simulator(*args):
    """qvtool ets simulate, once its first line is out."""
    simulator = Started([QVTOOL, "ets", "simulate", *args])
    assert "simulated PTP master on" in simulator.first_line, simulator.stop()
    return simulator


def tables(text):
    """The refreshes of ets watch: per table, {target: (host, target, drift, state)}."""
    result = []
    for line in text.splitlines():
        if line.startswith("target "):
            result.append({})
            continue
        fields = line.split()
        result[-1][fields[0]] = (fields[2], fields[3], fields[4], " ".join(fields[5:]))
    return result


class EtsCase(unittest.TestCase):
    """ets watch and ets simulate: the host's engine against the simulated master."""

    def test_watch_follows_the_simulated_master(self):
        simulator = start_simulator("--interval", "100")
        try:
            result = run("ets", "watch", "127.0.0.2", "127.0.0.5", "--count", "3")
        finally:
            code, out, err = simulator.stop(signal.SIGINT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        shown = tables(result.stdout)
        self.assertEqual(len(shown), 3, result.stdout)
        for table in shown:
            self.assertEqual(sorted(table), ["127.0.0.2", "127.0.0.5"])
            # Nothing answers for 127.0.0.5.
            self.assertEqual(table["127.0.0.5"], (table["127.0.0.5"][0], "-", "-", "waiting"))
        host, target, drift, state = shown[-1]["127.0.0.2"]
        self.assertEqual(state, "synchronised", result.stdout)
        # The master runs 2.5 s ahead and 20 ppm fast of the host clock. How
        # closely the engine follows depends on how soon a busy host
        # schedules the master's user-space stamps (bench/ptp_accuracy
        # measures it): the bound shows the offset was taken over.
        offset = float(target) - float(host)
        self.assertGreater(offset, 2.5)
        self.assertLess(offset, 2.5 + 20e-6 * float(host) + 0.5)
        self.assertRegex(drift, r"^[+-]\d+\.\d{3}$")
        self.assertEqual(code, 0, err)
        match = re.search(r"stopped: (\d+) Syncs sent, (\d+) Delay_Reqs answered", out)
        self.assertTrue(match, out)
        self.assertGreater(int(match.group(1)), 10)

    def test_watch_ends_on_sigint(self):
        watch = Started([QVTOOL, "ets", "watch", "127.0.0.5"])
        code, out, err = watch.stop(signal.SIGINT)
        self.assertTrue(watch.first_line.startswith("target "), watch.first_line)
        self.assertEqual(code, 0, err)
        self.assertEqual(err, "")

    def test_engine_ports_that_are_taken(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("0.0.0.0", 9929))
            result = run("ets", "watch", "127.0.0.2", "--count", "1")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertIn("qvtool ets watch: time stamping could not start", result.stderr)
        self.assertIn("0x1B001001 in netInit", result.stderr)
        self.assertIn("failed to bind event socket", result.stderr)

    def test_simulator_ports_that_are_taken(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("127.0.0.2", 9929))
            result = run("ets", "simulate")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.strip(), "qvtool ets simulate: 127.0.0.2 ports 9929/9930 "
                         "cannot be bound (Address already in use)")


class DemoStepsCase(unittest.TestCase):
    def test_multi_target_call_and_time_stamping(self):
        result = run("demo", timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for target in ["127.0.0.2", "127.0.0.3", "127.0.0.4"]:
            self.assertRegex(result.stdout, r"reply from %s: add\(20, 22\) = 42, the service's "
                             r"call [123] " % re.escape(target))
        self.assertIn("one call, 3 of 3 targets answered; target states 1 1 1", result.stdout)
        self.assertIn("QVETS_init, QVETS_connectDevice(127.0.0.2): handle 1", result.stdout)
        self.assertIn("first time stamp pair after", result.stdout)
        readings = re.findall(r"host (\d+\.\d{9}) s  target (\d+\.\d{9}) s  offset error "
                              r"([+-]\d+\.\d) us", result.stdout)
        self.assertEqual(len(readings), 4, result.stdout)
        for host, target, error in readings:
            self.assertGreater(float(target) - float(host), 2.5)
            # The target's offset (over 2.5 s) was taken over. How close it
            # comes depends on how soon a busy host schedules the master's
            # user-space stamps; bench/ptp_accuracy measures that.
            self.assertLess(abs(float(error)), 500000)
        self.assertRegex(result.stdout, r"\d+ Syncs sent, \d+ Delay_Reqs answered; "
                         r"QVETS_disconnectDevice, QVETS_deinit")
        self.assertIn("demo finished: every step worked", result.stdout)

    def test_a_target_address_that_is_taken(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("127.0.0.3", 9923))
            result = run("demo", timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("127.0.0.3 port 9923 cannot be bound (Address already in use)",
                      result.stdout)
        # The other steps still run.
        self.assertIn("first time stamp pair after", result.stdout)
        self.assertIn("demo finished: some steps failed", result.stdout)


def as_ordinary_user(argv):
    """argv run as nobody when the tests run as root."""
    if os.geteuid() != 0:
        return argv
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *argv]


def port_111_needs_root():
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            return int(f.read()) > 111
    except OSError:
        return True


@unittest.skipUnless(port_111_needs_root(), "this system lets every user bind port 111")
class OrdinaryUserCase(unittest.TestCase):
    def test_demo_as_an_ordinary_user(self):
        """Without root the demo's port mapper moves to a free port."""
        env = dict(os.environ)
        env.pop("QV_PMAP_PORT", None)
        result = subprocess.run(as_ordinary_user([QVTOOL, "demo"]), env=env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"QV_PMAP_PORT=\d+ for this process")
        self.assertIn("client object: add(20, 22) = 42", result.stdout)
        self.assertIn("demo finished: every step worked", result.stdout)

    def test_a_setting_that_is_not_a_port_leaves_port_111(self):
        for value in ["0", "65536", "12ab", "-5", " 2000", ""]:
            with self.subTest(value=value):
                env = dict(os.environ, QV_PMAP_PORT=value)
                result = subprocess.run(as_ordinary_user([QVTOOL, "portmap"]), env=env,
                                        capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.strip(),
                                 "qvtool portmap: port 111 cannot be bound (Permission denied); "
                                 "set QV_PMAP_PORT to a port above 1023 to run without root")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
