#!/usr/bin/env python3
"""Compiles every ```cpp block of the README on its own against the public
headers (syntax and types only), so the snippets stay true to the API."""
import os
import re
import subprocess
import sys
import tempfile


def main():
    source, compiler = sys.argv[1], sys.argv[2]
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    blocks = re.findall(r"```cpp\n(.*?)```", readme, flags=re.S)
    if not blocks:
        print("no ```cpp block in README.md")
        return 1
    failed = 0
    with tempfile.TemporaryDirectory() as work:
        for number, block in enumerate(blocks, 1):
            path = os.path.join(work, f"snippet{number}.cc")
            with open(path, "w", encoding="utf-8") as out:
                out.write(block)
            result = subprocess.run(
                [compiler, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                 "-I", os.path.join(source, "include"),
                 "-I", os.path.join(source, "errorhandling", "include"), path],
                capture_output=True, text=True)
            status = "ok" if result.returncode == 0 else "FAILED"
            print(f"snippet {number}: {status}")
            if result.returncode != 0:
                failed += 1
                print(result.stderr)
    print(f"readme snippets: {len(blocks) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
