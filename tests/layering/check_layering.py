#!/usr/bin/python3
"""Checks the layering rules of rules.txt against the source tree.

Fails (exit 1) when a library file includes an OS header outside the files
the rules name, a folder includes a folder it must not (a sibling, a
layer above it, test support), an include is relative to the including
file, a library file records an error by hand (__LINE__ or a setError call)
or calls the companion library's socket functions outside the files the
rules name, or test support (named so) sits outside a testing/ folder.
With --plant PATH=TEXT it checks the tree as if PATH held TEXT too;
--expect-failure then passes only when every planted file is reported,
which shows that the rules still catch what they should.
"""
import argparse
import fnmatch
import os
import re
import sys

SOURCE_SUFFIXES = (".cc", ".h", ".c", ".cpp", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
HAND_RECORD = re.compile(r'\b__LINE__\b|\bsetError\s*\(')
COMPANION = "QvNRtosAbstraction"
COMPANION_ALIAS = re.compile(r'\bnamespace\s+(\w+)\s*=\s*(?:::)?%s\s*;' % COMPANION)


def glob_match(path, pattern):
    """'*' within one name, '**' across folders."""
    regex = ""
    i = 0
    while i < len(pattern):
        if pattern.startswith("**/", i):
            regex += "(?:.*/)?"
            i += 3
        elif pattern.startswith("**", i):
            regex += ".*"
            i += 2
        elif pattern[i] == "*":
            regex += "[^/]*"
            i += 1
        else:
            regex += re.escape(pattern[i])
            i += 1
    return re.fullmatch(regex, path) is not None


class Rules:
    def __init__(self, path):
        self.os_headers, self.os_allowed, self.exempt = [], [], []
        self.record_allowed = []
        self.pending_record = set()
        self.socket_calls = []   # the companion's socket functions
        self.socket_allowed = []
        self.pending_socket = set()
        self.test_support = []   # names that mark test support
        self.pending_test_support = set()
        self.folders = {}        # folder -> folders it may include
        self.public_owner = []   # (glob, folder)
        self.pending_os = set()
        self.pending_include = set()  # (from folder, to folder)
        with open(path, encoding="utf-8") as rules:
            for number, raw in enumerate(rules, 1):
                line = raw.split("#", 1)[0].strip()
                if not line:
                    continue
                word, _, rest = line.partition(" ")
                rest = rest.strip()
                if word == "os-header":
                    self.os_headers.append(rest)
                elif word == "os-allowed":
                    self.os_allowed.append(rest)
                elif word == "record-allowed":
                    self.record_allowed.append(rest)
                elif word == "socket-call":
                    self.socket_calls.extend(rest.split())
                elif word == "socket-allowed":
                    self.socket_allowed.append(rest)
                elif word == "test-support":
                    self.test_support.append(rest)
                elif word == "exempt":
                    self.exempt.append(rest)
                elif word == "folder":
                    name, _, below = rest.partition(":")
                    self.folders[name.strip()] = below.split()
                elif word == "public-owner":
                    pattern, folder = rest.split()
                    self.public_owner.append((pattern, folder))
                elif word == "pending" and rest.startswith("os "):
                    self.pending_os.add(rest[3:].strip())
                elif word == "pending" and rest.startswith("record "):
                    self.pending_record.add(rest[7:].strip())
                elif word == "pending" and rest.startswith("socket "):
                    self.pending_socket.add(rest[7:].strip())
                elif word == "pending" and rest.startswith("test-support "):
                    self.pending_test_support.add(rest[13:].strip())
                elif word == "pending" and rest.startswith("include "):
                    source, _, target = rest[8:].partition("->")
                    self.pending_include.add((source.strip(), target.strip()))
                else:
                    sys.exit("%s:%d: unknown rule: %s" % (path, number, raw.rstrip()))

    def folder_of(self, path):
        """The longest declared folder that holds path, or None."""
        best = None
        for folder in self.folders:
            if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
                best = folder
        return best

    def may_include(self, source, target):
        if source == target or target.startswith(source + "/"):
            return True
        return any(target == below or target.startswith(below + "/")
                   for below in self.folders.get(source, []))


def library_files(root, rules, planted):
    files = {}
    for directory, subdirs, names in os.walk(root):
        subdirs[:] = [d for d in subdirs if not d.startswith(".") and d != "build"]
        for name in names:
            if name.endswith(SOURCE_SUFFIXES):
                full = os.path.join(directory, name)
                files[os.path.relpath(full, root)] = full
    texts = {}
    for relative, full in files.items():
        with open(full, encoding="utf-8", errors="replace") as source:
            texts[relative] = source.read()
    texts.update(planted)
    return {path: text for path, text in texts.items()
            if not any(glob_match(path, pattern) for pattern in rules.exempt)}


def socket_call_pattern(rules, text):
    """A companion socket call, through the namespace or an alias of it; a
    using-declaration or directive would hide the calls, so it counts too."""
    if not rules.socket_calls:
        return None
    names = "|".join(map(re.escape, rules.socket_calls))
    spellings = "|".join(map(re.escape, [COMPANION] + COMPANION_ALIAS.findall(text)))
    return re.compile(r'(?<![\w:])(?:::)?(?:%s)\s*::\s*(?:%s)\s*\(|'
                      r'\busing\s+namespace\s+(?:::)?%s\b|'
                      r'\busing\s+(?:::)?%s\s*::\s*(?:%s)\b'
                      % (spellings, names, COMPANION, COMPANION, names))


def relative_include(header):
    """An include that climbs out of the including file's folder."""
    parts = header.split("/")
    return "." in parts or ".." in parts


def check(root, rules, planted):
    problems = []
    used_os, used_include, used_record = set(), set(), set()
    used_socket, used_test_support = set(), set()
    for path, text in sorted(library_files(root, rules, planted).items()):
        if any(glob_match(path, p) for p in rules.test_support):
            # Test support is no library code: only where it sits counts.
            if path in rules.pending_test_support:
                used_test_support.add(path)
            else:
                problems.append("%s:1: test support outside a testing/ folder; move it to "
                                "<folder>/testing/" % path)
            continue
        source = rules.folder_of(path)
        testing_free = "/testing/" not in "/" + path
        records_by_hand = not any(glob_match(path, p) for p in rules.record_allowed)
        socket_calls = None
        if not any(glob_match(path, p) for p in rules.socket_allowed):
            socket_calls = socket_call_pattern(rules, text)
        for number, line in enumerate(text.splitlines(), 1):
            code = line.split("//", 1)[0]
            if records_by_hand and HAND_RECORD.search(code):
                if path in rules.pending_record:
                    used_record.add(path)
                else:
                    problems.append("%s:%d: an error recorded by hand (__LINE__ or setError); "
                                    "record through frame::Reporter (frame/record.h)"
                                    % (path, number))
            if socket_calls and socket_calls.search(code):
                if path in rules.pending_socket:
                    used_socket.add(path)
                else:
                    problems.append("%s:%d: a socket call of the companion library; "
                                    "call net/ (net/socket.h)" % (path, number))
            match = INCLUDE.match(line)
            if not match:
                continue
            kind, header = match.groups()
            where = "%s:%d" % (path, number)
            if kind == "<":
                if any(glob_match(header, p) for p in rules.os_headers):
                    if any(glob_match(path, p) for p in rules.os_allowed):
                        continue
                    if path in rules.pending_os:
                        used_os.add(path)
                        continue
                    problems.append("%s: OS header <%s> outside the files the "
                                    "architecture names (tests/layering/rules.txt)"
                                    % (where, header))
                for pattern, owner in rules.public_owner:
                    if glob_match(header, pattern) and source and \
                            not rules.may_include(source, owner) and source != owner:
                        problems.append("%s: %s includes <%s> of %s, a layer above it"
                                        % (where, source, header, owner))
                continue
            if relative_include(header):
                problems.append("%s: relative include \"%s\"; name the file from the "
                                "repository root" % (where, header))
                continue
            target = rules.folder_of(header)
            if header.startswith("tests/") or ("/testing/" in "/" + header and testing_free):
                problems.append("%s: library code includes test support \"%s\"" % (where, header))
                continue
            if source is None or target is None or rules.may_include(source, target):
                continue
            if (source, target) in rules.pending_include:
                used_include.add((source, target))
                continue
            problems.append("%s: %s must not include %s (\"%s\")"
                            % (where, source, target, header))
    stale = ["pending os %s" % p for p in sorted(rules.pending_os - used_os)]
    stale += ["pending include %s -> %s" % p
              for p in sorted(rules.pending_include - used_include)]
    stale += ["pending record %s" % p for p in sorted(rules.pending_record - used_record)]
    stale += ["pending socket %s" % p for p in sorted(rules.pending_socket - used_socket)]
    stale += ["pending test-support %s" % p
              for p in sorted(rules.pending_test_support - used_test_support)]
    return problems, stale


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.normpath(os.path.join(here, "..", "..")))
    parser.add_argument("--rules", default=os.path.join(here, "rules.txt"))
    parser.add_argument("--plant", action="append", default=[], metavar="PATH=TEXT")
    parser.add_argument("--expect-failure", action="store_true")
    args = parser.parse_args()

    rules = Rules(args.rules)
    planted = {}
    for item in args.plant:
        path, _, text = item.partition("=")
        planted[path] = text.replace("\\n", "\n")
    problems, stale = check(args.root, rules, planted)
    for line in problems:
        print(line)
    for line in stale:
        print("note: nothing matches '%s' any more; remove it from rules.txt" % line)
    if args.expect_failure:
        missed = [p for p in planted if not any(line.startswith(p + ":") for line in problems)]
        for path in missed:
            print("planted violation not caught: %s" % path)
        return 1 if missed or not planted else 0
    print("%d layering problem(s)" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
