#!/usr/bin/python3
"""The LCC accuracy study in one run (see bench/README.md, "Study: accuracy of the LCC rule").

  study.py [--build DIR] [--work DIR] [--case seed:max_mm ...] [--runs NAME ...]
           [--two-threads NAME ...] [--no-real] [--offset VALUE] [--only CASE ...]
           [--table-only]
  study.py --check-convention [--build DIR] [--work DIR]

Makes the cases (make_cases.py) unless they exist, runs every registration of the table
RUNS on every case, one at a time, at the core count and, for the runs named by
--two-threads, again at 2 threads, scores each displacement field with score.py and writes
WORK/results.jsonl (one line per run, appended) and WORK/results.md: the tables of every
run in results.jsonl, the last of each case, run and thread count, so that runs made in
several calls share one table (--table-only rewrites it without running). greedy is the
command in the environment variable ZEM_GREEDY (a path, or a command line); without it
the greedy rows are skipped with a message.

--check-convention registers the bundled fixed image (smoothed) with itself moved by a
known translation t, by ostrand and by greedy, and prints the median field in the brain:
both should give +t (moving(x + u(x)) = fixed(x)), which is what score.py assumes.
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import score  # noqa: E402

# name: options of ostrand -r 2 (the options that exist today), or "greedy".
RUNS = {
    "classic": [],
    "a100x50x30": ["-a", "100x50x30"],
    "a200x100x60": ["-a", "200x100x60"],
    "a60": ["-a", "60"],
    "a0x0x60": ["-a", "0x0x60"],
    "a1000x0x0": ["-a", "1000x0x0"],
    "d0": ["-d", "0"],
    "d3": ["-d", "3"],
    "u2": ["-u", "2"],
    "u4d0.5": ["-u", "4", "-d", "0.5"],
    "C2": ["-C", "2"],
    "C5": ["-C", "5"],
    "S0.05": ["-S", "0.05"],
    "S0.5": ["-S", "0.5"],
    "B": ["-B"],
    "R1": ["-R", "1"],
    "u4d0.5-a100x50x30": ["-u", "4", "-d", "0.5", "-a", "100x50x30"],
    "u4d0.5-a200x100x60": ["-u", "4", "-d", "0.5", "-a", "200x100x60"],
    "u4d0.5-a400x200x100": ["-u", "4", "-d", "0.5", "-a", "400x200x100"],
    "u4d0-a100x50x30": ["-u", "4", "-d", "0", "-a", "100x50x30"],
    "u6d0.5-a100x50x30": ["-u", "6", "-d", "0.5", "-a", "100x50x30"],
    "u4d0.5C2-a100x50x30": ["-u", "4", "-d", "0.5", "-C", "2", "-a", "100x50x30"],
    "u4d0.5S0.05-a100x50x30": ["-u", "4", "-d", "0.5", "-S", "0.05", "-a", "100x50x30"],
    # The levers of --preset accurate, each alone on top of classic, then all of them
    # (the preset) and the preset without each one.
    "sched": ["-a", "50x100x30"],
    "u3d0.5": ["-u", "3", "-d", "0.5"],
    "sigma-level": ["--sigma-I-per-level", "on"],
    "standardize": ["--standardize-intensities", "on"],
    "level-smoothing": ["--level-smoothing", "on"],
    "step-limit": ["--preset", "accurate", "-a", "30x20x10", "-u", "0", "-d", "1.5", "--sigma-I-per-level", "off",
                   "--standardize-intensities", "off", "--level-smoothing", "off"],
    "sched+u3d0.5": ["-a", "50x100x30", "-u", "3", "-d", "0.5"],
    "accurate": ["--preset", "accurate"],
    "accurate-no-sigma-level": ["--preset", "accurate", "--sigma-I-per-level", "off"],
    "accurate-no-standardize": ["--preset", "accurate", "--standardize-intensities", "off"],
    "accurate-no-level-smoothing": ["--preset", "accurate", "--level-smoothing", "off"],
    "accurate-no-step-limit": ["--preset", "accurate", "-l", "0"],
    "accurate-a100x50x30": ["--preset", "accurate", "-a", "100x50x30"],
    # Centred local moments: the preset without them (as it was before, -S 0.15), and
    # the trade-off sigma_i around the preset's.
    "accurate-uncentred": ["--preset", "accurate", "--centred-moments", "off", "-S", "0.15"],
    "accurate-uncentred-S1.5": ["--preset", "accurate", "--centred-moments", "off"],
    "accurate-S0.15": ["--preset", "accurate", "-S", "0.15"],
    "accurate-S0.5": ["--preset", "accurate", "-S", "0.5"],
    "accurate-S3": ["--preset", "accurate", "-S", "3"],
    "centred": ["--centred-moments", "on"],
    # The preset as it was before its three speed levers (schedule 50x100x30, squaring
    # margin 3, full-resolution exponentials), and the preset without each of them.
    "accurate-before": ["--preset", "accurate", "-a", "50x100x30", "--squaring-margin", "3",
                        "--half-resolution-exponentials", "off"],
    "accurate-a50x100x30": ["--preset", "accurate", "-a", "50x100x30"],
    "accurate-k3": ["--preset", "accurate", "--squaring-margin", "3"],
    "accurate-full-exp": ["--preset", "accurate", "--half-resolution-exponentials", "off"],
    # Fewer iterations at the middle level, the finest level's kept.
    "accurate-a50x50x30": ["--preset", "accurate", "-a", "50x50x30"],
    "accurate-a50x70x30": ["--preset", "accurate", "-a", "50x70x30"],
    "accurate-a30x50x30": ["--preset", "accurate", "-a", "30x50x30"],
    "greedy": "greedy",
}
GREEDY_OPTIONS = ["-m", "NCC", "2x2x2", "-n", "100x50x20", "-wp", "0"]
DEFAULT_RUNS = list(RUNS)
DEFAULT_TWO_THREADS = ["classic", "greedy"]


def parse_cores(text):
    """The cores of a taskset list such as 12-14 or 0,2,4-5."""
    cores = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


def measured(command, cwd, threads, pin):
    env = dict(os.environ, ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=str(threads))
    prefix = ["/usr/bin/time", "-v"] + (["taskset", "-c", pin] if pin else [])
    start = time.monotonic()
    with open(os.path.join(cwd, "stdout.txt"), "w") as out, open(os.path.join(cwd, "stderr.txt"), "w") as err:
        code = subprocess.run(prefix + command, cwd=cwd, env=env, stdout=out, stderr=err).returncode
    wall = time.monotonic() - start
    with open(os.path.join(cwd, "stderr.txt")) as err:
        text = err.read()
    peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    return {"exit": code, "wall_s": wall, "peak_mb": int(peak.group(1)) * 1024 / 1e6 if peak else None}


def run_one(name, case_dir, work, ostrand, greedy, threads, pin):
    cwd = os.path.join(work, "runs", os.path.basename(case_dir), f"{name}-{threads}t")
    os.makedirs(cwd, exist_ok=True)
    fixed, moving = (os.path.join(case_dir, f) for f in ("fixed.mha", "moving.mha"))
    if RUNS[name] == "greedy":
        command = greedy + ["-d", "3", "-i", fixed, moving] + GREEDY_OPTIONS + \
            ["-threads", str(threads), "-o", "warp.mha"]
        field = "warp.mha"
    else:
        command = [ostrand, "-f", fixed, "-m", moving, "-r", "2"] + RUNS[name]
        field = "output_displacement_field.mha"
    result = {"case": os.path.basename(case_dir), "run": name, "threads": threads,
              "command": " ".join(shlex.quote(c) for c in command)}
    result.update(measured(command, cwd, threads, pin))
    if result["exit"] == 0:
        result.update(score.score(case_dir, os.path.join(cwd, field)))
    return result


def check_convention(work, ostrand, greedy):
    import numpy as np
    from scipy import ndimage
    import fields
    folder = os.path.join(work, "convention")
    os.makedirs(folder, exist_ok=True)
    source = os.path.join(work, "cases", "real-2mm", "fixed.mha")
    fixed = fields.read_mha(source)
    smooth = ndimage.gaussian_filter(fixed.array, 1.0)
    shift = np.array([2.0, 0.0, -1.0])  # voxels; moving(y) = fixed(y - t)
    fields.write_mha(os.path.join(folder, "fixed.mha"), fixed.like(smooth))
    fields.write_mha(os.path.join(folder, "moving.mha"), fixed.like(ndimage.shift(smooth, shift, order=1)))
    mask = fixed.array > 0
    print(f"translation t = {shift * fixed.spacing} mm: expected median field +t")
    commands = {"ostrand -r 2": ([ostrand, "-f", "fixed.mha", "-m", "moving.mha", "-r", "2"],
                                 "output_displacement_field.mha")}
    if greedy:
        commands["greedy"] = (greedy + ["-d", "3", "-i", "fixed.mha", "moving.mha"] + GREEDY_OPTIONS +
                              ["-o", "warp.mha"], "warp.mha")
    for name, (command, field) in commands.items():
        subprocess.run(command, cwd=folder, check=True, stdout=subprocess.DEVNULL)
        u = fields.read_mha(os.path.join(folder, field)).array[mask]
        print(f"{name}: median field in the brain {np.round(np.median(u, axis=0), 2)} mm")


def fmt(value, digits):
    return "–" if value is None else f"{value:.{digits}f}"


def fmt_fraction(value):
    return "–" if value is None else "0" if value == 0 else f"{value:.1e}"


def tables(results):
    lines = []
    for case in dict.fromkeys(r["case"] for r in results):
        rows = [r for r in results if r["case"] == case]
        lines += [f"### {case}", "",
                  "| run | error mm | mean Dice | det J ≤ 0 | wall s (N t) | peak MB (N t) | wall s (2 t) | peak MB (2 t) |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|"]
        for name in dict.fromkeys(r["run"] for r in rows):
            full = [r for r in rows if r["run"] == name and r["threads"] != 2] or [{}]
            two = [r for r in rows if r["run"] == name and r["threads"] == 2] or [{}]
            f, t = full[-1], two[-1]
            first = f or t
            if first.get("exit", 0) != 0:
                lines.append(f"| {name} | failed (exit {first['exit']}) | | | | | | |")
                continue
            lines.append(
                f"| {name} | {fmt(first.get('rms_mm'), 3)} | {fmt(first.get('dice'), 3)} | "
                f"{fmt_fraction(first.get('folds'))} | {fmt(f.get('wall_s'), 1)} | {fmt(f.get('peak_mb'), 0)} | "
                f"{fmt(t.get('wall_s'), 1)} | {fmt(t.get('peak_mb'), 0)} |")
        lines.append("")
    return "\n".join(lines)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    source = os.path.dirname(os.path.dirname(here))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--build", default=os.path.join(source, "build"))
    parser.add_argument("--work", default=None)
    parser.add_argument("--case", action="append", help="seed:max_mm (default 1:7, 2:7, 3:4)")
    parser.add_argument("--runs", nargs="+", default=DEFAULT_RUNS, choices=list(RUNS))
    parser.add_argument("--two-threads", nargs="*", default=DEFAULT_TWO_THREADS, choices=list(RUNS))
    parser.add_argument("--no-real", action="store_true", help="leave out the bundled 2 mm pair")
    parser.add_argument("--offset", type=float, help="add the first synthetic case plus this constant")
    parser.add_argument("--only", nargs="+", help="run these cases only (names as make_cases.py prints them)")
    parser.add_argument("--cores", help="pin the runs to these cores (taskset list, e.g. 12-14), as many threads")
    parser.add_argument("--two-cores", help="cores of the 2-thread runs (default: the first two of --cores, or 0,1)")
    parser.add_argument("--table-only", action="store_true")
    parser.add_argument("--check-convention", action="store_true")
    args = parser.parse_args()
    work = os.path.abspath(args.work or os.path.join(args.build, "study-work"))
    ostrand = os.path.abspath(os.path.join(args.build, "apps", "ostrand", "ostrand"))
    if not os.access(ostrand, os.X_OK):
        sys.exit(f"{ostrand} is missing: build ostrand first")
    if args.table_only:
        return write_tables(work)
    greedy = shlex.split(os.environ.get("ZEM_GREEDY", ""))
    runs = [n for n in args.runs if RUNS[n] != "greedy" or greedy]
    if not greedy and "greedy" in args.runs:
        print("ZEM_GREEDY is not set: the greedy rows are skipped", file=sys.stderr)

    if args.check_convention:
        return check_convention(work, ostrand, greedy)
    cases_dir = os.path.join(work, "cases")
    make = [sys.executable, os.path.join(here, "make_cases.py"), cases_dir]
    for spec in args.case or []:
        make += ["--case", spec]
    if args.offset:
        make += ["--offset", str(args.offset)]
    names = subprocess.run(make, check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    if args.no_real:
        names = [n for n in names if n != "real-2mm"]
    if args.only:
        names = [n for n in names if n in args.only]

    cores = len(parse_cores(args.cores)) if args.cores else len(os.sched_getaffinity(0))
    two_cores = args.two_cores or (",".join(str(c) for c in sorted(parse_cores(args.cores))[:2]) if args.cores else "0,1")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "results.jsonl"), "a") as log:
        for case in names:
            for name in runs:
                for threads, pin in [(cores, args.cores)] + ([(2, two_cores)] if name in args.two_threads else []):
                    print(f"{case}: {name} at {threads} threads", file=sys.stderr)
                    result = run_one(name, os.path.join(cases_dir, case), work, ostrand, greedy, threads, pin)
                    print("  " + json.dumps({k: result.get(k) for k in ("exit", "rms_mm", "dice", "folds", "wall_s")}),
                          file=sys.stderr)
                    log.write(json.dumps(result) + "\n")
                    log.flush()
    write_tables(work)


def write_tables(work):
    with open(os.path.join(work, "results.jsonl")) as log:
        results = [json.loads(line) for line in log if line.strip()]
    text = "Error: RMS of |u - u_true| in the brain. Dice: mean over the 3 tissue classes. " \
        "N t: the core count.\n\n" + tables(results)
    with open(os.path.join(work, "results.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
