#!/usr/bin/env python3
"""Runs a command and writes its wall time, CPU time and peak resident memory:

    usage.py OUTPUT.tsv -- program arguments...

The peak comes from the kernel's account of the finished process (getrusage), so it is
exact; Snakemake's benchmark samples memory every half second at first and every 30 s
after that, and so misses the peak of a registration's last, finest level. The exit status
is the command's; nothing is written when it fails.
"""

import resource
import subprocess
import sys
import time

import cohortlib


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit(__doc__)
    start = time.monotonic()
    status = subprocess.call(sys.argv[3:])
    wall = time.monotonic() - start
    if status != 0:
        sys.exit(status)
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)

    def write(temporary):
        with open(temporary, "w") as stream:
            stream.write("s\tcpu_s\tpeak_rss_mb\n")
            stream.write(f"{wall:.3f}\t{usage.ru_utime + usage.ru_stime:.3f}\t{usage.ru_maxrss / 1024:.2f}\n")

    cohortlib.replace_file(sys.argv[1], write)


if __name__ == "__main__":
    main()
