#!/usr/bin/python3
"""Cost of the cohort workflow (workflow/), measured; nothing here is a test.

    /usr/bin/python3 bench/cohort/cohort_bench.py [--work DIR] [--build DIR] [--subjects N]
        [--dry-run-subjects N] [--spacings 4,2,1]

1. At each spacing (mm), a study of N subjects (default 3) on a template made from the
   bundled 2 mm pair (averaged to 4 mm, or interpolated to 1 mm), run with the workflow's
   default configuration (rule 2, -V, 30x20x10) one job at a time so that the timings do not
   share the machine; the wall time, CPU time and peak memory of every job are read from its
   usage file (ostrand, ferrow) or measured around its command (the Python rules).
2. The per-rule fit base + per_megavoxel * megavoxels (least squares over the spacings) of
   peak memory and wall time: the figures of workflow/config.yaml's resources.
3. `snakemake -n` on a study of M dummy subjects (default 1000, empty files), timed, with
   its peak memory.
Results go to stdout as markdown; the work folder keeps every run.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

import nibabel
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPOSITORY, "workflow", "scripts"))
sys.path.insert(0, os.path.join(REPOSITORY, "tests", "workflow"))
import cohort_data  # noqa: E402
import cohortlib  # noqa: E402

SNAKEMAKE = "/usr/bin/snakemake"
SNAKEFILE = os.path.join(REPOSITORY, "workflow", "Snakefile")


def resampled(image, spacing):
    """The image on a grid of the given spacing over the same extent (trilinear)."""
    data = np.asarray(image.dataobj, dtype=np.float64)
    factor = float(np.abs(image.affine[0, 0])) / spacing
    if factor < 1:
        return cohort_data.halve(image)
    shape = [int(round(n * factor)) for n in data.shape]
    affine = image.affine.copy()
    affine[:3, :3] /= factor
    # The first voxel's centre moves half a new voxel inwards from the old grid's corner.
    affine[:3, 3] = image.affine[:3, :3] @ np.full(3, (1 / factor - 1) / 2) + image.affine[:3, 3]
    return cohortlib.sample_on_grid(data, image.affine, shape, affine), affine


def make_study(folder, spacing, subjects):
    fixed, affine = resampled(nibabel.load(os.path.join(REPOSITORY, "data", "fixed.nii.gz")), spacing)
    moving, _ = resampled(nibabel.load(os.path.join(REPOSITORY, "data", "moving.nii.gz")), spacing)
    cohort_data.save(fixed, affine, os.path.join(folder, "template.nii.gz"), np.float32)
    settings = list(cohort_data.SUBJECTS.values())
    for number in range(subjects):
        amplitude, phase, scale = settings[number % len(settings)]
        warped = scale * cohort_data.warp(moving, np.full(3, spacing), amplitude, phase)
        cohort_data.save(warped, affine, os.path.join(folder, "images", f"s{number:03d}.nii.gz"), np.float32)
    return fixed.size


def write_config(folder, extra=""):
    path = os.path.join(folder, "study.yaml")
    with open(path, "w") as stream:
        stream.write(f"template: {folder}/template.nii.gz\n"
                     f"subjects:\n  pattern: {folder}/images/{{subject}}.nii.gz\n"
                     f"output: {folder}/out\n{extra}")
    return path


def measured(command, **keywords):
    """(wall s, peak MB) of one command, through the workflow's own usage.py."""
    record = os.path.join(keywords.get("cwd") or ".", "usage-of-command.tsv")
    subprocess.run(["/usr/bin/python3", os.path.join(REPOSITORY, "workflow", "scripts", "usage.py"), record, "--"]
                   + command, check=True, **keywords)
    row = cohortlib.read_rows(record, "\t")[0]
    return float(row["s"]), float(row["peak_rss_mb"])


def run_study(folder, build):
    config = write_config(folder, f"programs:\n  ostrand: {build}/apps/ostrand/ostrand\n"
                          f"  ferrow: {build}/apps/ferrow/ferrow\n")
    with open(os.path.join(folder, "snakemake.log"), "w") as log:
        subprocess.run([SNAKEMAKE, "-s", SNAKEFILE, "--configfile", config, "--cores", "4"],
                       check=True, cwd=folder, stdout=log, stderr=subprocess.STDOUT)
    figures = {"register": [], "log_jacobian": [], "subject_row": []}
    out = os.path.join(folder, "out")
    names = sorted(os.listdir(os.path.join(out, "subjects")))
    for name in names:
        for rule in ("register", "log_jacobian"):
            row = cohortlib.read_rows(os.path.join(out, "subjects", name, f"{rule}_usage.tsv"), "\t")[0]
            figures[rule].append((float(row["s"]), float(row["peak_rss_mb"])))
    # The Python rules again, each alone, measured around its command.
    python = "/usr/bin/python3"
    scripts = os.path.join(REPOSITORY, "workflow", "scripts")
    for name in names:
        subject = os.path.join(out, "subjects", name)
        figures["subject_row"].append(measured(cwd=folder, command=
            [python, f"{scripts}/subject_row.py", "--subject", name, "--template", f"{folder}/template.nii.gz",
             "--subject-image", f"{folder}/images/{name}.nii.gz", "--warped", f"{subject}/warped.nii.gz",
             "--displacement", f"{subject}/displacement.nii.gz", "--log-jacobian", f"{subject}/log_jacobian.nii.gz",
             "--metrics", f"{subject}/metricvalues.csv", "--register-usage", f"{subject}/register_usage.tsv",
             "--register-benchmark", f"{out}/benchmarks/register/{name}.tsv",
             "--log-jacobian-usage", f"{subject}/log_jacobian_usage.tsv", "--output", f"{folder}/row.csv"]))
    maps = [os.path.join(out, "subjects", name, "log_jacobian.nii.gz") for name in names]
    figures["log_jacobian_partial_sums"] = [measured(cwd=folder, command=
        [python, f"{scripts}/cohort_summary.py", "partial", "--output", f"{folder}/partial.npz"] + maps)]
    figures["log_jacobian_statistics"] = [measured(cwd=folder, command=
        [python, f"{scripts}/cohort_summary.py", "combine", "--like", maps[0], "--mean", f"{folder}/mean.nii.gz",
         "--sd", f"{folder}/sd.nii.gz", f"{folder}/partial.npz"])]
    return figures


def fit(points):
    """Least-squares base and slope of value against megavoxels."""
    x = np.array([p[0] for p in points])
    y = np.array([p[1] for p in points])
    if len(set(x)) < 2:
        return float(y.mean()), 0.0
    slope, base = np.polyfit(x, y, 1)
    return float(base), float(slope)


def dry_run(folder, subjects, build):
    os.makedirs(os.path.join(folder, "images"), exist_ok=True)
    shutil.copy(os.path.join(REPOSITORY, "data", "fixed.nii.gz"), os.path.join(folder, "template.nii.gz"))
    for number in range(subjects):
        open(os.path.join(folder, "images", f"d{number:04d}.nii.gz"), "w").close()
    config = write_config(folder, f"programs:\n  ostrand: {build}/apps/ostrand/ostrand\n"
                          f"  ferrow: {build}/apps/ferrow/ferrow\n")
    shutil.rmtree(os.path.join(folder, ".snakemake"), ignore_errors=True)
    seconds, peak = measured([SNAKEMAKE, "-s", SNAKEFILE, "--configfile", config, "--cores", "4", "-n", "--quiet"],
                             cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return seconds, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", default=os.path.join(REPOSITORY, "build", "cohort-bench"))
    parser.add_argument("--build", default=os.path.join(REPOSITORY, "build"))
    parser.add_argument("--subjects", type=int, default=3)
    parser.add_argument("--dry-run-subjects", type=int, default=1000)
    parser.add_argument("--spacings", default="4,2,1")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = os.path.abspath(args.work)

    seconds, peak = dry_run(os.path.join(work, "dry-run"), args.dry_run_subjects, build)
    print(f"## Dry run\n\n`snakemake -n` on {args.dry_run_subjects} subjects: {seconds:.1f} s, "
          f"peak {peak:.0f} MB\n")

    import yaml
    with open(os.path.join(REPOSITORY, "workflow", "config.yaml")) as stream:
        threads = {rule: figures["threads"] for rule, figures in yaml.safe_load(stream)["resources"].items()
                   if isinstance(figures, dict)}
    print(f"## Jobs (median over the subjects; threads: {threads['register']} register, "
          f"{threads['log_jacobian']} log_jacobian, 1 for the Python rules)\n")
    print("| spacing | voxels | rule | wall s | peak MB |\n|---|---|---|---|---|")
    points = {}
    for spacing in (float(s) for s in args.spacings.split(",")):
        folder = os.path.join(work, f"{spacing:g}mm")
        shutil.rmtree(folder, ignore_errors=True)
        voxels = make_study(folder, spacing, args.subjects)
        for rule, runs in run_study(folder, build).items():
            wall = float(np.median([r[0] for r in runs]))
            peak = float(np.median([r[1] for r in runs]))
            print(f"| {spacing:g} mm | {voxels} | {rule} | {wall:.2f} | {peak:.0f} |")
            points.setdefault(rule, []).append((voxels / 1e6, wall, peak))
    print("\n## Fit against megavoxels of the template\n")
    print("| rule | s_base | s_per_megavoxel | mb_base | mb_per_megavoxel |\n|---|---|---|---|---|")
    for rule, values in points.items():
        s_base, s_slope = fit([(v[0], v[1]) for v in values])
        mb_base, mb_slope = fit([(v[0], v[2]) for v in values])
        print(f"| {rule} | {s_base:.2f} | {s_slope:.2f} | {mb_base:.0f} | {mb_slope:.0f} |")


if __name__ == "__main__":
    main()
