#!/usr/bin/env python3
"""Runs the benchmark and prints its tables in markdown on stdout; progress goes to stderr.

Started by bench/run.sh, which builds the programs first. Every program runs as a whole
process under /usr/bin/time -v (peak resident memory), its wall time taken around it with
a monotonic clock and its standard output read as it arrives, so that each progress line
gets the time at which the program printed it.
"""

import argparse
import array
import math
import os
import re
import statistics
import subprocess
import sys
import time
from datetime import datetime, timezone

# Bytes per voxel that one full-resolution LCC iteration moves at least through its
# whole-image passes: each pass reads each of its input images once and writes its output
# once (8 bytes per scalar voxel, 24 per vector voxel). bench/README.md lists the passes.
LCC_BYTES_WITHOUT_EXPONENTIALS = 976
EXPONENTIAL_BYTES_FIXED = 24
EXPONENTIAL_BYTES_PER_SQUARING = 48
MAXIMUM_SQUARINGS = 20
# Full-resolution iterations of the two schedules whose difference times an iteration.
DIFFERENCE_SCHEDULE = (2, 8)

ITERATION_LINE = re.compile(r"(\d+): Metric ")
LEVEL_LINE = re.compile(r"Finished Multi-resolution iteration :\s*(\d+)")
REGISTRATION_START = b"Registering images"


def log(message):
    print(message, file=sys.stderr, flush=True)


class Run:
    """One timed process: status, wall seconds, peak resident kB and timed output lines."""

    def __init__(self):
        self.status = None
        self.wall = None
        self.rss_kb = None
        self.lines = []  # (seconds since start, line)
        self.start_mark = None  # seconds at which "Registering images" arrived
        self.error = ""

    @property
    def ok(self):
        return self.status == 0


def timed_run(command, threads, cpus, folder, time_program):
    """Runs command in folder with the given thread count (pinned to cpus when given)."""
    os.makedirs(folder, exist_ok=True)
    env = dict(os.environ, ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=str(threads))
    usage_path = os.path.join(folder, "rusage.txt")
    argv = [time_program, "-v", "-o", usage_path]
    if cpus:
        argv += ["taskset", "-c", cpus]
    argv += command
    run = Run()
    with open(os.path.join(folder, "stderr.txt"), "wb") as err, open(os.path.join(folder, "stdout.txt"), "wb") as out:
        start = time.monotonic()
        process = subprocess.Popen(argv, cwd=folder, env=env, stdout=subprocess.PIPE, stderr=err)
        fd = process.stdout.fileno()
        pending = b""
        while True:
            chunk = os.read(fd, 1 << 16)
            now = time.monotonic() - start
            if not chunk:
                break
            out.write(chunk)
            pending += chunk
            # The stage label is flushed without a newline: mark it when it arrives.
            if run.start_mark is None and REGISTRATION_START in pending:
                run.start_mark = now
            *complete, pending = pending.split(b"\n")
            for line in complete:
                run.lines.append((now, line.decode(errors="replace")))
        if pending:
            run.lines.append((time.monotonic() - start, pending.decode(errors="replace")))
        run.status = process.wait()
        run.wall = time.monotonic() - start
    try:
        with open(usage_path) as usage:
            for line in usage:
                if "Maximum resident set size" in line:
                    run.rss_kb = int(line.split(":")[1])
    except (OSError, ValueError):
        pass
    if not run.ok:
        with open(os.path.join(folder, "stderr.txt"), errors="replace") as err:
            lines = [l.strip() for l in err if l.strip() and not l.startswith("\t") and "Command exited" not in l]
        run.error = lines[-1] if lines else "no message"
    return run


def progress_profile(run):
    """Per-level seconds and median seconds between consecutive iterations of each level.

    A level runs from the previous level's separator (the first level: from the
    registration label, so it includes building the pyramids) to its own separator.
    """
    levels, current, ends = [], [], []
    for t, line in run.lines:
        if LEVEL_LINE.search(line):
            levels.append(current)
            ends.append(t)
            current = []
        elif ITERATION_LINE.search(line):
            current.append(t)
    if current:
        levels.append(current)
        ends.append(current[-1])
    if not levels:
        return None
    origin = run.start_mark if run.start_mark is not None else 0.0
    level_seconds = [ends[i] - (ends[i - 1] if i else origin) for i in range(len(ends))]
    per_iteration = []
    for stamps in levels:
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        per_iteration.append(statistics.median(gaps) if gaps else None)
    return {"levels": level_seconds, "per_iteration": per_iteration, "counts": [len(s) for s in levels]}


def median_profile(runs):
    profiles = [p for p in (progress_profile(r) for r in runs if r.ok) if p]
    if not profiles:
        return None
    n = min(len(p["levels"]) for p in profiles)
    result = {"levels": [], "per_iteration": []}
    for i in range(n):
        result["levels"].append(statistics.median(p["levels"][i] for p in profiles))
        values = [p["per_iteration"][i] for p in profiles if p["per_iteration"][i] is not None]
        result["per_iteration"].append(statistics.median(values) if values else None)
    return result


def key_values(text):
    values = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 2:
            try:
                values[parts[0]] = float(parts[1])
            except ValueError:
                values[parts[0]] = parts[1]
    return values


def run_tool(argv, **kwargs):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed: {result.stderr.strip()}")
    return key_values(result.stdout)


def squarings(max_norm, spacing):
    """Squarings the exponential chooses for a field whose longest vector is max_norm."""
    if max_norm <= 0.0:
        return 0
    e = math.log2(max_norm / spacing) + 2.0
    if e < 0.0:
        return 0
    return min(MAXIMUM_SQUARINGS, int(e + 1.0))


def cpu_times():
    """Steal and total jiffies of all CPUs since boot (/proc/stat), or None off Linux."""
    try:
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
    except (OSError, ValueError):
        return None
    # user nice system idle iowait irq softirq steal [guest guest_nice, already in user]
    return fields[7] if len(fields) > 7 else 0, sum(fields[:8])


def steal_share(before, after):
    if before is None or after is None or after[1] <= before[1]:
        return None
    return (after[0] - before[0]) / (after[1] - before[1])


def cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def memory_gb():
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemTotal"):
                    return int(line.split()[1]) * 1024.0 / 1e9
    except OSError:
        pass
    return float("nan")


def git_revision(source):
    try:
        rev = subprocess.run(["git", "-C", source, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
        dirty = subprocess.run(["git", "-C", source, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True)
        return rev.stdout.strip() + (" (with uncommitted changes)" if dirty.stdout.strip() else "")
    except OSError:
        return "unknown"


def build_type(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "none"
    except OSError:
        pass
    return "unknown"


def fmt(value, digits=2):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "–"
    return f"{value:.{digits}f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build folder with apps/ and bench/ built")
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--work", help="folder of the inputs and outputs (default BUILD/bench-work)")
    parser.add_argument("--quick", action="store_true", help="96^3 pair: a smoke test of the whole benchmark")
    parser.add_argument("--runs", type=int, default=3, help="timed runs per program and thread count (median)")
    parser.add_argument("--profile-runs", type=int,
                        help="runs of ostrand -r 2 -V for its progress times (default: as many as --runs)")
    parser.add_argument("--time-program", default="/usr/bin/time")
    parser.add_argument("--baseline", help="build folder of another revision: time its ostrand and ferrow in turn "
                                           "with this build's (before and after) instead of the full benchmark")
    args = parser.parse_args()
    args.runs = max(1, args.runs)
    args.profile_runs = max(1, args.runs if args.profile_runs is None else args.profile_runs)

    build = os.path.abspath(args.build)
    work = os.path.abspath(args.work or os.path.join(build, "bench-work"))
    ostrand = os.path.join(build, "apps", "ostrand", "ostrand")
    ferrow = os.path.join(build, "apps", "ferrow", "ferrow")
    tools = os.path.join(build, "bench")
    size = (96, 96, 96) if args.quick else (181, 217, 181)
    spacing = 1.0
    voxels = size[0] * size[1] * size[2]

    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count() or 1
    configs = [(cores, None)]
    if cores > 2:
        configs.append((2, "0,1"))

    # The input pair.
    inputs = os.path.join(work, "input")
    os.makedirs(inputs, exist_ok=True)
    log(f"Writing the {size[0]}x{size[1]}x{size[2]} pair into {inputs}")
    pair = run_tool([os.path.join(tools, "benchPair"), "-o", inputs, "-s", "x".join(map(str, size)),
                     "-p", str(spacing)])
    fixed = os.path.join(inputs, "fixed.mha")
    moving = os.path.join(inputs, "moving.mha")
    true_field = os.path.join(inputs, "true_displacement_field.mha")
    for path in (fixed, moving, true_field):
        with open(path, "rb") as f:  # into the page cache, so that no first run reads the disk
            while f.read(1 << 24):
                pass

    if args.baseline:
        return compare_builds(args, os.path.abspath(args.baseline), build, work, size, voxels, configs, fixed, moving,
                              true_field, tools)

    load_before = os.getloadavg()[0]
    bandwidth = {}
    for threads, cpus in configs:
        log(f"Memory bandwidth, {threads} threads")
        argv = ([] if not cpus else ["taskset", "-c", cpus]) + [os.path.join(tools, "benchBandwidth"), "-t",
                                                                str(threads), "-m", "256"]
        bandwidth[threads] = run_tool(argv)

    programs = [
        ("reference", [os.path.join(tools, "itkDemonsReference"), "-f", fixed, "-m", moving, "-o",
                       "output_displacement_field.mha"]),
        ("ostrand -r 2", [ostrand, "-f", fixed, "-m", moving, "-r", "2"]),
        ("ostrand -r 1", [ostrand, "-f", fixed, "-m", moving, "-r", "1"]),
    ]
    profile_name = "ostrand -r 2 -V"
    runs = {}  # (name, threads) -> [Run]
    ferrow_inputs = {}
    steal = {}  # threads -> share of the machine's CPU time the hypervisor took meanwhile
    half_field = None
    for threads, cpus in configs:
        where = os.path.join(work, "runs", f"{threads}-threads")
        times_before = cpu_times()
        for rep in range(args.runs):
            for name, command in programs:
                log(f"{name}, {threads} threads, run {rep + 1} of {args.runs}")
                folder = os.path.join(where, name.replace(" ", "").replace("-", "_"))
                run = timed_run(command, threads, cpus, folder, args.time_program)
                runs.setdefault((name, threads), []).append(run)
                log(f"  {run.wall:.2f} s" + ("" if run.ok else f", failed: {run.error}"))
        for rep in range(args.profile_runs):
            log(f"{profile_name}, {threads} threads, run {rep + 1} of {args.profile_runs}")
            folder = os.path.join(where, "ostrand_r2_V")
            run = timed_run([ostrand, "-f", fixed, "-m", moving, "-r", "2", "-V"], threads, cpus, folder,
                            args.time_program)
            runs.setdefault((profile_name, threads), []).append(run)
            log(f"  {run.wall:.2f} s" + ("" if run.ok else f", failed: {run.error}"))

        # ferrow reads the velocity field that ostrand -r 2 wrote; without one, the known
        # displacement field stands in, so that ferrow is still timed.
        velocity = os.path.join(where, "ostrand_r2", "output_stationary_velocity_field.mha")
        if not (runs[("ostrand -r 2", threads)][-1].ok and os.path.exists(velocity)):
            velocity = true_field
        ferrow_inputs[threads] = velocity
        for rep in range(args.runs):
            for scheme in ("0", "1"):
                name = f"ferrow -z {scheme}"
                log(f"{name}, {threads} threads, run {rep + 1} of {args.runs}")
                folder = os.path.join(where, f"ferrow_z{scheme}")
                run = timed_run([ferrow, "-i", velocity, "-z", scheme], threads, cpus, folder, args.time_program)
                runs.setdefault((name, threads), []).append(run)
                log(f"  {run.wall:.2f} s" + ("" if run.ok else f", failed: {run.error}"))

        # Full-resolution iterations without the observer: two schedules that differ by six
        # iterations at full resolution only, both starting from the half-way field of the
        # plain run, so that the exponentials take as many squarings as in the last iterations.
        if half_field is None:
            written = os.path.join(work, "runs", f"{cores}-threads", "ostrand_r2",
                                   "output_stationary_velocity_field.mha")
            if runs[("ostrand -r 2", cores)][-1].ok and os.path.exists(written):
                half_field = os.path.join(inputs, "half_way_velocity_field.mha")
                halve_field(written, half_field)
        if half_field is not None:
            for rep in range(args.runs):
                for count in DIFFERENCE_SCHEDULE:
                    name = f"ostrand -r 2 -a 0x0x{count}"
                    log(f"{name}, {threads} threads, run {rep + 1} of {args.runs}")
                    folder = os.path.join(where, f"ostrand_r2_a{count}")
                    run = timed_run([ostrand, "-f", fixed, "-m", moving, "-r", "2", "-a", f"0x0x{count}",
                                     "--initial-transform", half_field], threads, cpus, folder, args.time_program)
                    runs.setdefault((name, threads), []).append(run)
                    log(f"  {run.wall:.2f} s" + ("" if run.ok else f", failed: {run.error}"))
        steal[threads] = steal_share(times_before, cpu_times())

    # Accuracy: each displacement field against the known one, inside the object.
    errors = {}
    for threads, _ in configs:
        where = os.path.join(work, "runs", f"{threads}-threads")
        for name, _ in programs:
            field = os.path.join(where, name.replace(" ", "").replace("-", "_"), "output_displacement_field.mha")
            if runs[(name, threads)][-1].ok and os.path.exists(field):
                try:
                    errors[(name, threads)] = run_tool([os.path.join(tools, "benchFieldStats"), field, true_field,
                                                        fixed])
                except RuntimeError as e:
                    log(str(e))
    true_stats = run_tool([os.path.join(tools, "benchFieldStats"), true_field, true_field, fixed])

    # The LCC bound: squarings from the half-way field of the last iteration (ostrand
    # writes twice the field the iterations exponentiate).
    velocity_stats = None
    velocity = os.path.join(work, "runs", f"{cores}-threads", "ostrand_r2", "output_stationary_velocity_field.mha")
    if runs[("ostrand -r 2", cores)][-1].ok and os.path.exists(velocity):
        velocity_stats = run_tool([os.path.join(tools, "benchFieldStats"), velocity])

    load = (load_before, os.getloadavg()[0])
    print_report(args, size, spacing, voxels, cores, configs, pair, bandwidth, runs, errors, true_stats,
                 velocity_stats, ferrow_inputs, true_field, work, profile_name, load, steal)
    return 0


def compare_builds(args, baseline, build, work, size, voxels, configs, fixed, moving, true_field, tools):
    """Before and after in one run: each program of the baseline build and of this build in
    turn, repetition after repetition, so that the load of the machine falls on both alike."""
    builds = (("before", baseline), ("after", build))
    for _, folder in builds:
        for program in ("ostrand", "ferrow"):
            path = os.path.join(folder, "apps", program, program)
            if not os.access(path, os.X_OK):
                raise SystemExit(f"bench.py: {path} is missing: build both folders first")
    rules = ("0", "1", "2")
    load_before = os.getloadavg()[0]
    runs = {}  # (label, program, threads) -> [Run]
    errors = {}
    for threads, cpus in configs:
        where = os.path.join(work, "compare", f"{threads}-threads")
        for rep in range(args.runs):
            for label, folder in builds:
                ostrand = os.path.join(folder, "apps", "ostrand", "ostrand")
                for rule in rules:
                    name = f"ostrand -r {rule}"
                    log(f"{label}: {name}, {threads} threads, run {rep + 1} of {args.runs}")
                    out = os.path.join(where, label, f"r{rule}")
                    run = timed_run([ostrand, "-f", fixed, "-m", moving, "-r", rule], threads, cpus, out,
                                    args.time_program)
                    runs.setdefault((label, name, threads), []).append(run)
                    log(f"  {run.wall:.2f} s" + ("" if run.ok else f", failed: {run.error}"))
                # Both builds' ferrow read the same field: the baseline's last -r 2 velocity field.
                velocity = os.path.join(where, "before", "r2", "output_stationary_velocity_field.mha")
                if not os.path.exists(velocity):
                    velocity = true_field
                name = "ferrow -z 0"
                log(f"{label}: {name}, {threads} threads, run {rep + 1} of {args.runs}")
                run = timed_run([os.path.join(folder, "apps", "ferrow", "ferrow"), "-i", velocity, "-z", "0"],
                                threads, cpus, os.path.join(where, label, "ferrow"), args.time_program)
                runs.setdefault((label, name, threads), []).append(run)
                log(f"  {run.wall:.2f} s" + ("" if run.ok else f", failed: {run.error}"))
        for label, _ in builds:
            for rule in rules:
                field = os.path.join(where, label, f"r{rule}", "output_displacement_field.mha")
                if os.path.exists(field):
                    try:
                        errors[(label, rule, threads)] = run_tool(
                            [os.path.join(tools, "benchFieldStats"), field, true_field, fixed]).get("rms_error")
                    except RuntimeError as e:
                        log(str(e))
    load_after = os.getloadavg()[0]

    out = [f"### Before and after, {datetime.now(timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}", ""]
    out.append(f"- machine: {cpu_model()}, {configs[0][0]} cores available, {memory_gb():.0f} GB memory; load "
               f"average (1 min) {load_before:.1f} before and {load_after:.1f} after")
    out.append(f"- before: {baseline} ({build_type(baseline)}); after: {build} ({build_type(build)}), "
               f"source {git_revision(args.source)}")
    out.append(f"- pair: {size[0]}x{size[1]}x{size[2]} ({voxels} voxels); {args.runs} runs of each program per "
               f"build and thread count, the builds in turn; medians")
    out.append("")
    out.append("| program | threads | before s | after s | after / before | before peak MB | after peak MB "
               "| field RMS error mm before / after |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---|")
    for threads, _ in configs:
        for name in [f"ostrand -r {r}" for r in rules] + ["ferrow -z 0"]:
            before = runs.get(("before", name, threads), [])
            after = runs.get(("after", name, threads), [])
            wb, wa = median_wall(before), median_wall(after)
            ratio = wa / wb if wb and wa else None
            rule = name[-1] if name.startswith("ostrand") else None
            error = "–" if rule is None else \
                f"{fmt(errors.get(('before', rule, threads)))} / {fmt(errors.get(('after', rule, threads)))}"
            out.append(f"| {name} | {threads} | {fmt(wb)} | {fmt(wa)} | {fmt(ratio, 3)} | "
                       f"{fmt(median_rss_mb(before), 0)} | {fmt(median_rss_mb(after), 0)} | {error} |")
    out.append("")
    text = "\n".join(out) + "\n"
    with open(os.path.join(work, "compare.md"), "w") as f:
        f.write(text)
    sys.stdout.write(text)
    return 0


def halve_field(source, destination):
    """Writes half of a MetaImage field of doubles stored in its header's file (exact: a
    power of two)."""
    with open(source, "rb") as f:
        data = f.read()
    key = b"ElementDataFile = LOCAL\n"
    start = data.index(key) + len(key)
    header = data[:start]
    if b"MET_DOUBLE" not in header or b"CompressedData = True" in header:
        raise RuntimeError(f"{source}: not an uncompressed field of doubles")
    values = array.array("d")
    values.frombytes(data[start:])
    if sys.byteorder != "little":
        values.byteswap()
    values = array.array("d", (0.5 * x for x in values))
    if sys.byteorder != "little":
        values.byteswap()
    with open(destination, "wb") as f:
        f.write(header)
        f.write(values.tobytes())


def iteration_by_difference(runs, threads):
    """Seconds per full-resolution iteration from the two schedules' median wall times."""
    short = median_wall(runs.get((f"ostrand -r 2 -a 0x0x{DIFFERENCE_SCHEDULE[0]}", threads), []))
    long = median_wall(runs.get((f"ostrand -r 2 -a 0x0x{DIFFERENCE_SCHEDULE[1]}", threads), []))
    if short is None or long is None:
        return None
    return (long - short) / (DIFFERENCE_SCHEDULE[1] - DIFFERENCE_SCHEDULE[0])


def median_wall(runs):
    ok = [r.wall for r in runs if r.ok]
    return statistics.median(ok) if ok else None


def median_rss_mb(runs):
    ok = [r.rss_kb for r in runs if r.ok and r.rss_kb is not None]
    return statistics.median(ok) * 1024.0 / 1e6 if ok else None  # GNU time counts kibibytes


def print_report(args, size, spacing, voxels, cores, configs, pair, bandwidth, runs, errors, true_stats,
                 velocity_stats, ferrow_inputs, true_field, work, profile_name, load, steal):
    out = []
    out.append(f"### Run of {datetime.now(timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}")
    out.append("")
    out.append(f"- machine: {cpu_model()}, {cores} cores available, {memory_gb():.0f} GB memory")
    out.append(f"- source: {git_revision(args.source)}, build type {build_type(args.build)}")
    out.append(f"- load average (1 min) {load[0]:.1f} before the timings and {load[1]:.1f} after them; other work "
               f"on the machine skews every figure")
    shares = [f"{100 * steal[t]:.0f} % while the {t}-thread runs ran" for t, _ in configs if steal.get(t) is not None]
    if shares:
        out.append("- CPU time the virtual machine's host took for other guests (steal, /proc/stat), of all cores: "
                   + ", ".join(shares))
    out.append(f"- pair: {size[0]}x{size[1]}x{size[2]} at {spacing:g} mm ({voxels} voxels), largest true "
               f"displacement {pair.get('largest_displacement_mm', float('nan')):.2f} mm, RMS "
               f"{true_stats.get('true_rms_norm', float('nan')):.2f} mm inside the object"
               + (" (quick mode: the targets are for the 1 mm pair)" if args.quick else ""))
    out.append(f"- {args.runs} timed runs per program and thread count (median); ostrand -r 2 -V "
               f"{args.profile_runs} run(s) per thread count for its progress times")
    out.append("")
    out.append("| program | threads | wall s | range s | × reference | registration s | peak RSS MB "
               "| seconds per level (coarse → fine) | s per full-res iteration | field RMS error mm |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---|---:|---:|")
    names = ["reference", "ostrand -r 2", profile_name, "ostrand -r 1", "ferrow -z 0", "ferrow -z 1"]
    for threads, _ in configs:
        ref = median_wall(runs[("reference", threads)])
        for name in names:
            group = runs.get((name, threads), [])
            if not group:
                continue
            wall = median_wall(group)
            if wall is None:
                out.append(f"| {name} | {threads} | failed: {group[-1].error} | | | | | | | |")
                continue
            ratio = wall / ref if (ref and not name.startswith("ferrow")) else None
            profile = median_profile(group)
            levels = " / ".join(fmt(s) for s in profile["levels"]) if profile else "–"
            registration = sum(profile["levels"]) if profile else None
            full = profile["per_iteration"][-1] if profile and profile["per_iteration"] else None
            error = errors.get((name, threads), {}).get("rms_error")
            label = name if not name.startswith("ferrow") or ferrow_inputs[threads] != true_field else \
                name + " (on the true field)"
            walls = [r.wall for r in group if r.ok]
            spread = f"{min(walls):.2f}–{max(walls):.2f}"
            out.append(f"| {label} | {threads} | {fmt(wall)} | {spread} | {fmt(ratio)} | {fmt(registration)} | "
                       f"{fmt(median_rss_mb(group), 0)} | "
                       f"{levels} | {fmt(full, 3)} | {fmt(error)} |")
    out.append("")
    out.append("Wall time is the whole process: reading, registration, writing (ostrand writes its velocity "
               "field, displacement field and resampled image; the reference writes its displacement field). "
               "ostrand -r 2 prints progress only with -V, whose observer adds a Jacobian, harmonic energy and "
               "order statistics to every iteration; its level and iteration times come from that run. "
               "Registration time runs from the \"Registering images\" label to the last level's separator; "
               "the first level includes building the pyramids.")
    out.append("")

    out.append("| threads | copy GB/s | triad GB/s |")
    out.append("|---:|---:|---:|")
    for threads, _ in configs:
        b = bandwidth[threads]
        out.append(f"| {threads} | {fmt(b.get('copy_GBps'), 1)} | {fmt(b.get('triad_GBps'), 1)} |")
    out.append("")

    # Full-resolution LCC iteration against the bytes its passes must move.
    lcc_ratios = {}
    if velocity_stats is not None:
        n = squarings(0.5 * velocity_stats["max_norm"], spacing)
        per_voxel = LCC_BYTES_WITHOUT_EXPONENTIALS + 2 * (EXPONENTIAL_BYTES_FIXED +
                                                          n * EXPONENTIAL_BYTES_PER_SQUARING)
        gigabytes = per_voxel * voxels / 1e9
        out.append(f"Full-resolution LCC iteration: {per_voxel} bytes per voxel ({n} squarings per exponential, "
                   f"from the largest half-way velocity {0.5 * velocity_stats['max_norm']:.2f} mm), "
                   f"{gigabytes:.2f} GB per iteration.")
        out.append("")
        out.append("| threads | bound s (GB / best of copy, triad) | s with the -V observer (gap between lines) "
                   "| s without observer (difference of schedules) | × bound |")
        out.append("|---:|---:|---:|---:|---:|")
        for threads, _ in configs:
            best = max(bandwidth[threads].get("copy_GBps", 0.0), bandwidth[threads].get("triad_GBps", 0.0))
            bound = gigabytes / best if best > 0 else None
            profile = median_profile(runs.get((profile_name, threads), []))
            verbose = profile["per_iteration"][-1] if profile and profile["per_iteration"] else None
            plain = iteration_by_difference(runs, threads)
            # Without a difference, the iteration with its observer is an upper bound.
            measured = plain if plain is not None and plain > 0 else verbose
            ratio = measured / bound if measured is not None and bound else None
            lcc_ratios[threads] = ratio
            out.append(f"| {threads} | {fmt(bound, 3)} | {fmt(verbose, 3)} | {fmt(plain, 3)} | {fmt(ratio)} |")
        out.append("")

    out.append("| target | measured | met |")
    out.append("|---|---|---|")
    for threads, _ in configs:
        ref = median_wall(runs[("reference", threads)])
        for name, limit in (("ostrand -r 2", 1.5), ("ostrand -r 1", 1.0)):
            wall = median_wall(runs[(name, threads)])
            if ref and wall:
                ratio = wall / ref
                out.append(f"| {name} ≤ {limit} × reference, {threads} threads | {ratio:.2f} × | "
                           f"{'yes' if ratio <= limit else 'no'} |")
            else:
                out.append(f"| {name} ≤ {limit} × reference, {threads} threads | not measured | – |")
    rss = [median_rss_mb(runs[("ostrand -r 2", t)]) for t, _ in configs]
    rss = [r for r in rss if r is not None]
    if rss:
        peak = max(rss) / 1000.0
        out.append(f"| ostrand -r 2 peak memory ≤ 1.2 GB | {peak:.2f} GB | {'yes' if peak <= 1.2 else 'no'} |")
    for threads, _ in configs:
        ratio = lcc_ratios.get(threads)
        verdict = "–" if ratio is None else ("yes" if ratio <= 3.0 else "no")
        out.append(f"| full-res LCC iteration ≤ 3 × bandwidth bound, {threads} threads | "
                   f"{'not measured' if ratio is None else f'{ratio:.2f} ×'} | {verdict} |")
    for scheme in ("0", "1"):
        wall = median_wall(runs[(f"ferrow -z {scheme}", cores)])
        verdict = "–" if wall is None else ("yes" if wall <= 5.0 else "no")
        out.append(f"| ferrow -z {scheme} ≤ 5 s, {cores} threads | {fmt(wall)} s | {verdict} |")
    out.append("")
    out.append(f"Outputs and logs: {work}/runs.")

    text = "\n".join(out) + "\n"
    with open(os.path.join(work, "results.md"), "w") as f:
        f.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    sys.exit(main())
