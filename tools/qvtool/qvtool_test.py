#!/usr/bin/python3
"""qvtool against local peers: its own port mapper, pyftpdlib, a socket
FIFO peer written here, the time stamp table of the timestamp_table example.

Run by CTest as `qvtool_test.py CLASS` with QVTOOL (the binary),
QV_FTP_SERVER (filetransfer/testing/ftp_test_server.py) and QV_TS_EXAMPLE (the
timestamp_table example) in the environment."""
import json
import os
import pty
import shutil
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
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
        (["ftp", "127.0.0.1", "frob"], "'frob' is not a subcommand of 'qvtool ftp' (ls, get"),
        (["ftp", "--port", "2121", "127.0.0.1", "frob"], "'frob' is not a subcommand"),
        (["ts", "frob"], "'frob' is not a subcommand of 'qvtool ts' (dump)"),
        (["fifo", "connect", "127.0.0.1", "1", "--format", "base64"], "base64"),
        (["fifo", "connect", "127.0.0.1", "1", "--data", "x", "--file", "y"], "excludes"),
        (["fifo", "connect", "127.0.0.1", "1", "--data", ""], "at least one byte"),
        (["ftp", "127.0.0.1", "put", "-"], "needs a REMOTE file name"),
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


def help_items(text):
    """The (names, description) of every positional and option in a --help
    text, and its closing paragraph."""
    items, section = [], None
    for line in text.splitlines():
        if line in ("Positionals:", "Options:"):
            section = line
        elif not line.strip() or not line.startswith("  "):
            section = None if not line.strip() else section
        elif section and line.startswith(" " * 30):
            items[-1][1] += " " + line.strip()
        elif section:
            names, _, description = line.strip().partition("  ")
            items.append([names.split()[0], description.strip()])
    last = text.rstrip("\n").split("\n\n")[-1]
    footer = None if re.match(r"(Subcommands|Options|Positionals):", last) else last
    return items, footer


def words(text):
    return " ".join(text.split())


def unroff(text):
    return text.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")


class ReferenceCase(unittest.TestCase):
    """The manual page and the completion the build writes say what --help says."""

    def setUp(self):
        with open(os.environ["QVTOOL_MANUAL"]) as f:
            self.manual = unroff(f.read())
        with open(os.environ["QVTOOL_COMPLETION"]) as f:
            self.completion = f.read()

    def section(self, path):
        """The manual's text for the command path (without the tool's name)."""
        parts = re.split(r'(?m)^\.SS "', self.manual)
        for part in parts:
            title = part.split('"', 1)[0].split()
            names = [w for w in title[1:] if w.islower() or w.startswith("-")]
            if title and title[0] == "qvtool" and names == path:
                return words(part)
        self.fail(f"no section for {path}")

    def test_every_command_option_and_text_of_the_help_is_in_the_manual(self):
        for command in UsageCase.COMMANDS[1:]:
            path = [w for w in command if w != "h"]
            with self.subTest(command=path):
                items, footer = help_items(run(*command, "--help").stdout)
                section = self.section(path)
                for names, description in items:
                    if names == "-h,--help":
                        continue
                    self.assertIn(names, section)
                    self.assertIn(words(description), section)
                if footer:
                    self.assertIn(words(footer), words(self.manual))

    def test_the_completion_offers_every_subcommand_and_option(self):
        for command in UsageCase.COMMANDS:
            path = " ".join(w for w in command if w != "h")
            with self.subTest(command=path):
                items, _ = help_items(run(*command, "--help").stdout)
                match = re.search(r'(?m)^    "%s"\) words="([^"]*)"' % re.escape(
                    (" " + path) if path else ""), self.completion)
                self.assertTrue(match, path)
                offered = match.group(1).split()
                for names, _ in items:
                    for name in names.split(","):
                        if name.startswith("-"):
                            self.assertIn(name, offered)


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

    def test_json_lines_of_rpcinfo_and_call(self):
        result = run("rpcinfo", "--json", env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        records = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertIn({"program": 100000, "version": 2, "protocol": "udp", "port": self.port,
                       "service": "portmapper"}, records)
        self.assertIn({"program": 100000, "version": 2, "protocol": "tcp", "port": self.port,
                       "service": "portmapper"}, records)
        result = run("call", "127.0.0.1", "portmapper", "2", "--count", "2", "--interval", "10",
                     "--json", env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        records = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([r["record"] for r in records], ["call", "call", "summary"])
        for sequence, record in enumerate(records[:2], 1):
            self.assertEqual((record["seq"], record["ok"], record["address"], record["program"],
                              record["transport"]), (sequence, True, "127.0.0.1", 100000, "udp"))
            self.assertGreaterEqual(record["time_ms"], 0)
        self.assertEqual((records[2]["calls"], records[2]["replies"]), (2, 2))
        self.assertLessEqual(records[2]["min_ms"], records[2]["max_ms"])
        result = run("call", "127.0.0.1", "100000", "2", "77", "--json", env=self.env)
        self.assertEqual(result.returncode, 1)
        failed = json.loads(result.stdout.splitlines()[0])
        self.assertEqual((failed["ok"], failed["error"]), (False, "RPC: Procedure unavailable"))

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
                # The system's words once, not the classic text's and again the tool's.
                self.assertLessEqual(result.stderr.count("Connection refused"), 1, result.stderr)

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
        # The library's fixed text gives the number; the system's words follow.
        self.assertRegex(result.stderr, r"Network error 111\. \(Connection refused\)")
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
        # A recent file's date: month-day and time, not the listing's time-month-day.
        self.assertRegex(result.stdout, r"(?m)^-. +5  qvgroup +\d\d-\d\d \d\d:\d\d  file\.txt$")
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

    def test_dash_is_standard_input_for_put_and_standard_output_for_get(self):
        payload = bytes(range(256)) * 300 + b"\n"
        full = dict(os.environ, QV_FTP_PASSWORD="secret")
        base = [QVTOOL, "ftp", "--port", self.ftp.port, "--user", "qvuser", "127.0.0.1"]
        put = subprocess.run(base + ["put", "-", "from-stdin.bin"], input=payload, env=full,
                             capture_output=True, timeout=30)
        self.assertEqual(put.returncode, 0, put.stderr)
        self.assertIn(b"standard input: %d bytes sent to from-stdin.bin" % len(payload), put.stdout)
        self.assertEqual(read_bytes(self.remote("from-stdin.bin")), payload)
        get = subprocess.run(base + ["get", "from-stdin.bin", "-"], env=full, capture_output=True,
                             timeout=30)
        self.assertEqual(get.returncode, 0, get.stderr)
        # Standard output holds the file alone; the summary goes to standard error.
        self.assertEqual(get.stdout, payload)
        self.assertIn(b"bytes received into standard output", get.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.local.name, "-")))

    def test_an_unreadable_local_file_is_told_before_any_traffic(self):
        missing = os.path.join(self.local.name, "missing.bin")
        result = self.qv("put", missing)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.strip(), f"qvtool ftp: put failed: local file '{missing}' "
                         "cannot be read (No such file or directory)")
        self.assertNotIn("download", result.stderr)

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
        # The bytes shown never go back; every rate shown while it runs is the
        # transfer's (the server sends 400000 bytes/s), not a buffer's burst.
        shown = [float(m.group(1)) * (1024 if m.group(2) == "KiB" else 1)
                 for m in (re.search(r"big\.bin  ([\d.]+) (B|KiB) /", b) for b in bars) if m]
        self.assertEqual(shown, sorted(shown), bars)
        rates = [float(m.group(1)) * (1024 if m.group(2) == "KiB" else 1024 * 1024)
                 for m in (re.search(r"%  ([\d.]+) (KiB|MiB)/s  \d+:\d\d left", b) for b in bars)
                 if m]
        self.assertTrue(rates, bars)
        # The server sends in bursts (most of the file at once, then a pause):
        # the rate is the transfer's over seconds, not a burst's.
        for rate in rates:
            self.assertLess(rate, 3 * 400000, bars)

        # An upload: the bytes shown are those the server's side acknowledged,
        # never more than were sent and never going back.
        source = os.path.join(self.local.name, "up.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(1000000))
        up = [os.path.abspath(QVTOOL), "ftp", "--port", self.ftp.port, "--user", "qvuser",
              "127.0.0.1", "put", source]
        code, screen = run_in_pty(up, env)
        self.assertEqual(code, 0, screen)
        self.assertEqual(read_bytes(os.path.join(self.ftp.root.name, "up.bin")), read_bytes(source))
        bars = [b for b in screen.split("\r") if "up.bin  " in b]
        shown = [float(m.group(1)) * (1024 if m.group(2) == "KiB" else 1)
                 for m in (re.search(r"up\.bin  ([\d.]+) (B|KiB) /", b) for b in bars) if m]
        self.assertEqual(shown, sorted(shown), bars)
        self.assertRegex(bars[-1], r"976\.6 KiB / 976\.6 KiB  100%  [\d.]+ [KM]iB/s  \d+:\d\d ", bars)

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


class FifoPeer:
    """A FIFO server on loopback whose one connection behave() serves on a
    thread; what it received is in frames."""

    def __init__(self, behave):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(20)
        self.port = str(self.listener.getsockname()[1])
        self.frames = []
        self.thread = threading.Thread(target=self._serve, args=(behave,), daemon=True)
        self.thread.start()

    def _serve(self, behave):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with connection:
            connection.settimeout(20)
            try:
                behave(self, connection)
            except OSError:
                pass

    def close(self):
        self.listener.close()
        self.thread.join(timeout=30)


def echo(peer, connection):
    while (body := read_frame(connection)) is not None:
        peer.frames.append(body)
        connection.sendall(frame(body))


def swallow(peer, connection):
    """Takes every message and answers none, until the tool closes."""
    while (body := read_frame(connection)) is not None:
        peer.frames.append(body)


def send_then_swallow(*messages):
    def behave(peer, connection):
        connection.sendall(b"".join(frame(m) for m in messages))
        swallow(peer, connection)
    return behave


def fifo_tool(peer, *options, input=b"", stdin=None, timeout=30):
    """fifo connect to the peer: (status, standard output bytes, standard error)."""
    argv = [QVTOOL, "fifo", "connect", "127.0.0.1", peer.port, *options]
    if stdin is not None:
        tool = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = tool.communicate(timeout=timeout)
        return tool.returncode, out, err.decode()
    result = subprocess.run(argv, input=input, capture_output=True, timeout=timeout)
    return result.returncode, result.stdout, result.stderr.decode()


class FifoEndsCase(unittest.TestCase):
    """fifo as a filter in scripts: it ends by itself, says why it failed,
    and shows binary messages unambiguously."""

    def peer(self, behave):
        peer = FifoPeer(behave)
        self.addCleanup(peer.close)
        return peer

    def test_ends_once_its_input_is_answered(self):
        peer = self.peer(echo)
        code, out, err = fifo_tool(peer, input=b"hi\nthere\n")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, b"hi\nthere\n")
        self.assertNotIn("connection closed", err)

    def test_ends_when_the_wait_for_answers_passes(self):
        peer = self.peer(swallow)
        code, out, err = fifo_tool(peer, "--wait", "200", input=b"unanswered\n")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, b"")
        peer.close()
        self.assertEqual(peer.frames, [b"unanswered"])

    def test_data_and_file_are_one_message_each(self):
        peer = self.peer(echo)
        code, out, _ = fifo_tool(peer, "--data", "one message", "--format", "quoted")
        self.assertEqual((code, out), (0, b'"one message"\n'))
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"two\nlines\n")
            f.flush()
            peer = self.peer(echo)
            code, out, err = fifo_tool(peer, "--file", f.name, "--format", "hex")
            self.assertEqual(code, 0, err)
            self.assertEqual(out, b"74 77 6f 0a 6c 69 6e 65 73 0a\n")
            peer.close()
            self.assertEqual(peer.frames, [b"two\nlines\n"])

    MESSAGES = [b"a\nb", b'q"\\\x00\xff', b"plain"]
    FORMATS = [
        ("line", [b"a\\nb", b'q"\\\\\\x00\xff', b"plain"]),
        ("quoted", [b'"a\\nb"', b'"q\\"\\\\\\x00\\xff"', b'"plain"']),
        ("hex", [b"61 0a 62", b"71 22 5c 00 ff", b"70 6c 61 69 6e"]),
    ]

    def test_formats_and_count(self):
        for name, lines in self.FORMATS:
            with self.subTest(format=name):
                peer = self.peer(send_then_swallow(*self.MESSAGES))
                # --count ends it although its input stays open.
                code, out, err = fifo_tool(peer, "--format", name, "--count", "3",
                                           stdin=subprocess.PIPE)
                self.assertEqual(code, 0, err)
                # One line per message: a message's newline cannot split it.
                self.assertEqual(out.split(b"\n"), lines + [b""])
        peer = self.peer(send_then_swallow(*self.MESSAGES))
        code, out, err = fifo_tool(peer, "--format", "raw", "--count", "3", stdin=subprocess.PIPE)
        self.assertEqual((code, out), (0, b"".join(self.MESSAGES)), err)

    def test_a_receive_time_out_fails(self):
        peer = self.peer(swallow)
        # Its message unanswered, it would wait for the peer to close.
        code, out, err = fifo_tool(peer, "--recv-timeout", "300", "--wait", "0", input=b"ping\n")
        self.assertEqual(code, 1)
        self.assertEqual(out, b"")
        self.assertIn("qvtool fifo: nothing received for 300 ms", err)

    def test_a_framing_error_is_a_failure_not_a_close(self):
        def bad_prefix(peer, connection):
            connection.sendall(struct.pack(">I", 0xA00005))
            swallow(peer, connection)
        peer = self.peer(bad_prefix)
        code, _, err = fifo_tool(peer, stdin=subprocess.PIPE)
        self.assertEqual(code, 1, err)
        self.assertIn("qvtool fifo: receive failed: the peer sent a length prefix out of range",
                      err)
        self.assertNotIn("connection closed", err)


class TimeStampCase(unittest.TestCase):
    def test_dump_of_a_table_another_process_holds(self):
        holder = Started([os.environ["QV_TS_EXAMPLE"], "--hold"], stdin=subprocess.PIPE)
        try:
            lines = [holder.first_line]
            while "holding" not in lines[-1]:
                lines.append(holder.process.stdout.readline())
                self.assertNotEqual(lines[-1], "", lines)
            result = run("ts", "dump")
            dumped_json = run("ts", "dump", "--json")
        finally:
            # The end of its input ends it; a signal would leave the table.
            holder.process.stdin.close()
            holder.process.stdin = None
            holder.process.wait(timeout=10)
            code, _, err = holder.stop(timeout=10)
        self.assertEqual(code, 0, err)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("version 1.1, 15 slots", result.stdout)
        # Drift in ppm, as ets watch shows it.
        self.assertRegex(result.stdout,
                         r"(?m)^ +1  192\.0\.2\.10 +1  1000\.000000500 +1767000000\.250000000 +\+1\.500$")
        self.assertRegex(result.stdout, r"(?m)^ +2  192\.0\.2\.11 +1  - +- +-$")
        records = [json.loads(line) for line in dumped_json.stdout.splitlines()]
        self.assertEqual(records[0], {"slot": 1, "target": "192.0.2.10", "users": 1,
                                      "host_seconds": 1000, "host_nanoseconds": 500,
                                      "target_seconds": 1767000000,
                                      "target_nanoseconds": 250000000, "drift_ppm": 1.5})
        self.assertEqual(records[1], {"slot": 2, "target": "192.0.2.11", "users": 1,
                                      "host_seconds": None, "host_nanoseconds": None,
                                      "target_seconds": None, "target_nanoseconds": None,
                                      "drift_ppm": None})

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

    def test_decode_json(self):
        cases = [
            ("8000001c 00000007 00000001 00000000 00000000 00000000 00000000 0000002a",
             {"record_mark": True, "message": "reply", "xid": 7, "reply": "accepted",
              "accept_status": "SUCCESS", "results": "0000002a"}),
            ("00000008 00000001 00000000 00000000 00000000 00000002 00000002 00000003",
             {"accept_status": "PROG_MISMATCH", "low": 2, "high": 3}),
            ("00000009 00000001 00000001 00000001 00000005",
             {"reply": "denied", "reject_status": "AUTH_ERROR", "why": 5}),
            ("0000000b 00000000 00000002 000186a0 00000002 00000000 00000000 00000000 00000000 "
             "00000000 0000002a",
             {"message": "call", "xid": 11, "program": 100000, "program_name": "portmapper",
              "version": 2, "procedure": 0, "arguments": "0000002a",
              "credential": {"flavour": 0, "name": "AUTH_NONE", "length": 0}}),
        ]
        for hex_text, expected in cases:
            with self.subTest(hex=hex_text):
                result = run("xdr", "decode", "--json", *hex_text.split())
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.splitlines()
                self.assertEqual(len(lines), 1, result.stdout)
                record = json.loads(lines[0])
                for key, value in expected.items():
                    self.assertEqual(record[key], value, record)
        dump = run("xdr", "dump")
        hex_text = "".join(re.findall(r"^  [0-9a-f]{4}  (.{48})", dump.stdout, re.M)).replace(" ", "")
        record = json.loads(run("xdr", "decode", "--json", hex_text).stdout)
        self.assertEqual(record["credential"]["name"], "AUTH_UNIX")
        self.assertIsInstance(record["credential"]["unix"]["uid"], int)
        self.assertIsInstance(record["credential"]["unix"]["groups"], list)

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

    def test_watch_json_lines(self):
        simulator = start_simulator("--interval", "100")
        try:
            result = run("ets", "watch", "127.0.0.2", "127.0.0.5", "--count", "2", "--json")
        finally:
            simulator.stop(signal.SIGINT)
        self.assertEqual(result.returncode, 0, result.stderr)
        records = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([(r["refresh"], r["target"]) for r in records],
                         [(1, "127.0.0.2"), (1, "127.0.0.5"), (2, "127.0.0.2"), (2, "127.0.0.5")])
        for record in records:
            self.assertIsInstance(record["host_ns"], int)
            if record["target"] == "127.0.0.5":
                self.assertEqual((record["target_ns"], record["drift_ppm"], record["state"]),
                                 (None, None, "waiting"))
        last = records[2]
        self.assertEqual(last["state"], "synchronised", records)
        self.assertGreater(last["target_ns"] - last["host_ns"], 2_500_000_000)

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
        # Every entry on one line: an argument's line end does not split it.
        for line in result.stderr.splitlines():
            self.assertRegex(line, r"^(qvtool |  0x)", result.stderr)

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


class SetupCase(unittest.TestCase):
    """scripts/setup.sh on a package list with one package missing, as a user
    who cannot install."""

    LIST = "# comment\n## demo\ncoreutils\n## test\nqv-no-such-package\n"

    def setup_run(self, *args):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        shutil.copy(os.environ["QV_SETUP_SCRIPT"], work)
        with open(os.path.join(work, "packages.txt"), "w") as f:
            f.write(self.LIST)
        os.chmod(work, 0o755)
        # Not root, no terminal: sudo cannot ask.
        return subprocess.run(as_ordinary_user(["bash", os.path.join(work, "setup.sh"), *args]),
                              capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
                              start_new_session=True)

    def test_names_what_is_missing_and_the_command(self):
        result = self.setup_run()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("missing Debian packages: qv-no-such-package", result.stderr)
        self.assertIn("apt-get install -y -qq --no-install-recommends qv-no-such-package",
                      result.stderr)
        self.assertNotIn("command not found", result.stderr)

    def test_the_demo_section_alone(self):
        result = self.setup_run("--demo")
        self.assertEqual((result.returncode, result.stderr), (0, ""))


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
