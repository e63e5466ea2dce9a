#!/usr/bin/python3
"""Runs an example beside a simulated PTP master: run_with_ptp_master.py
QVTOOL EXAMPLE ADDRESS. `QVTOOL ets simulate ADDRESS` runs until the example
has ended; the example gets ADDRESS and its exit status is ours."""
import subprocess
import sys


def main():
    qvtool, example, address = sys.argv[1:4]
    master = subprocess.Popen([qvtool, "ets", "simulate", address],
                              stdout=subprocess.PIPE, text=True)
    try:
        # Its first line says it is sending.
        if not master.stdout.readline():
            print("the simulated PTP master did not start", file=sys.stderr)
            return 1
        return subprocess.run([example, address], timeout=30).returncode
    finally:
        master.terminate()
        master.wait()


if __name__ == "__main__":
    sys.exit(main())
