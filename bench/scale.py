#!/usr/bin/env python3
"""Time and peak memory against the number of voxels (see bench/README.md, "Scale").

The 1 mm benchmark pair (written by benchPair), and the same pair resampled to the other
spacings by benchResample; each rule of ostrand and ferrow (on the velocity field of
ostrand -r 2) runs once per size under GNU time, one run at a time. Prints a markdown table:
wall time, peak RSS and ostrand's own estimate of its peak, then the growth exponents fitted
on log-log axes (1 is linear in the voxels).

usage: bench/scale.py --build DIR [--work DIR] [--spacings 2,1,0.5] [--threads N] [--cpus LIST]
"""
import argparse
import math
import os
import re
import subprocess
import sys


def log(message):
    print(message, file=sys.stderr, flush=True)


def available_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def timed(argv, folder, threads, cpus, time_program):
    os.makedirs(folder, exist_ok=True)
    rusage = os.path.join(folder, "rusage.txt")
    env = dict(os.environ, ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=str(threads))
    command = [time_program, "-f", "%e %M", "-o", rusage] + (["taskset", "-c", cpus] if cpus else []) + argv
    with open(os.path.join(folder, "stdout.txt"), "w") as out, open(os.path.join(folder, "stderr.txt"), "w") as err:
        status = subprocess.call(command, cwd=folder, env=env, stdout=out, stderr=err)
    wall, kib = open(rusage).read().split()[-2:]
    return status, float(wall), int(kib) * 1024


def estimate_of(folder):
    text = open(os.path.join(folder, "stdout.txt")).read()
    m = re.search(r"Estimated peak memory\s*: ([0-9.]+) (kB|MB|GB|TB)", text)
    if not m:
        return None
    return float(m.group(1)) * {"kB": 1e3, "MB": 1e6, "GB": 1e9, "TB": 1e12}[m.group(2)]


def slope(xs, ys):
    lx = [math.log(x) for x in xs]
    ly = [math.log(y) for y in ys]
    mx, my = sum(lx) / len(lx), sum(ly) / len(ly)
    den = sum((a - mx) ** 2 for a in lx)
    return sum((a - mx) * (b - my) for a, b in zip(lx, ly)) / den if den > 0 else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", default="/tmp/ostrand-scale")
    parser.add_argument("--spacings", default="2,1,0.5")
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--cpus", help="taskset list, e.g. 9-11")
    parser.add_argument("--time-program", default="/usr/bin/time")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    ostrand = os.path.join(build, "apps", "ostrand", "ostrand")
    ferrow = os.path.join(build, "apps", "ferrow", "ferrow")
    tools = os.path.join(build, "bench")

    base = os.path.join(args.work, "pair-1mm")
    if not os.path.exists(os.path.join(base, "moving.mha")):
        log("Writing the 1 mm pair")
        os.makedirs(base, exist_ok=True)
        subprocess.check_call([os.path.join(tools, "benchPair"), "-o", base, "-s", "181x217x181", "-p", "1"],
                              stdout=subprocess.DEVNULL)
    rows = []
    for spacing in [float(s) for s in args.spacings.split(",")]:
        pair = base if spacing == 1.0 else os.path.join(args.work, f"pair-{spacing:g}mm")
        if pair != base:
            os.makedirs(pair, exist_ok=True)
            for name in ("fixed.mha", "moving.mha"):
                if not os.path.exists(os.path.join(pair, name)):
                    log(f"Resampling {name} to {spacing:g} mm")
                    subprocess.check_call([os.path.join(tools, "benchResample"), os.path.join(base, name),
                                           os.path.join(pair, name), f"{spacing:g}"], stdout=subprocess.DEVNULL)
        header = open(os.path.join(pair, "fixed.mha"), "rb").read(4096).decode("latin-1")
        size = [int(v) for v in re.search(r"DimSize = ([0-9 ]+)", header).group(1).split()]
        voxels = size[0] * size[1] * size[2]
        fixed, moving = os.path.join(pair, "fixed.mha"), os.path.join(pair, "moving.mha")
        runs = os.path.join(args.work, f"runs-{spacing:g}mm")
        for rule in ("0", "1", "2"):
            name = f"ostrand -r {rule}"
            folder = os.path.join(runs, f"r{rule}")
            # The estimate alone, from a run refused at once; the machine is shared, so a run
            # starts only when that much memory is free, with a margin.
            refused = subprocess.run([ostrand, "-f", fixed, "-m", moving, "-r", rule, "--max-memory", "1"],
                                     capture_output=True, text=True, cwd=args.work)
            m = re.search(r"about ([0-9.]+) (kB|MB|GB|TB)", refused.stderr)
            estimate = float(m.group(1)) * {"kB": 1e3, "MB": 1e6, "GB": 1e9, "TB": 1e12}[m.group(2)] if m else None
            if estimate and estimate + 1e9 > available_bytes():
                log(f"{name}, {spacing:g} mm: skipped, {available_bytes() / 1e9:.1f} GB available")
                rows.append((spacing, size, voxels, name, "skipped", float("nan"), float("nan"), estimate))
                continue
            log(f"{name}, {spacing:g} mm")
            status, wall, peak = timed([ostrand, "-f", fixed, "-m", moving, "-r", rule], folder, args.threads,
                                       args.cpus, args.time_program)
            rows.append((spacing, size, voxels, name, status, wall, peak, estimate_of(folder) or estimate))
            log(f"  {wall:.2f} s, {peak / 1e9:.3f} GB" + ("" if status == 0 else f", status {status}"))
        velocity = os.path.join(runs, "r2", "output_stationary_velocity_field.mha")
        if not os.path.exists(velocity):
            continue
        folder = os.path.join(runs, "ferrow")
        log(f"ferrow, {spacing:g} mm")
        status, wall, peak = timed([ferrow, "-i", velocity], folder, args.threads, args.cpus, args.time_program)
        rows.append((spacing, size, voxels, "ferrow", status, wall, peak, None))
        log(f"  {wall:.2f} s, {peak / 1e9:.3f} GB")

    print(f"- {args.threads} threads" + (f", pinned to CPUs {args.cpus}" if args.cpus else "") +
          "; one run per program and size; peak RSS from GNU time; MemAvailable before the "
          f"runs {available_bytes() / 1e9:.1f} GB")
    print()
    print("| spacing mm | voxels | program | wall s | peak RSS MB | bytes per voxel | estimate MB | estimate / peak |")
    print("|---:|---:|---|---:|---:|---:|---:|---:|")
    for spacing, size, voxels, name, status, wall, peak, estimate in rows:
        ratio = f"{estimate / peak:.3f}" if estimate and status == 0 else "–"
        est = f"{estimate / 1e6:.0f}" if estimate else "–"
        note = "" if status == 0 else f" ({status})" if status == "skipped" else f" (status {status})"
        measured = (f"{wall:.2f} | {peak / 1e6:.0f} | {peak / voxels:.0f}" if status != "skipped"
                    else "– | – | –")
        print(f"| {spacing:g} | {voxels} ({size[0]}x{size[1]}x{size[2]}) | {name}{note} | {measured} | "
              f"{est} | {ratio} |")
    print()
    print("| program | time exponent | memory exponent |")
    print("|---|---:|---:|")
    for name in ("ostrand -r 0", "ostrand -r 1", "ostrand -r 2", "ferrow"):
        ok = [r for r in rows if r[3] == name and r[4] == 0]
        if len(ok) >= 2:
            print(f"| {name} | {slope([r[2] for r in ok], [r[5] for r in ok]):.3f} | "
                  f"{slope([r[2] for r in ok], [r[6] for r in ok]):.3f} |")


if __name__ == "__main__":
    main()
