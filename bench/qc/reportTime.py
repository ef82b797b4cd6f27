#!/usr/bin/python3
"""Time of ostrand-qc on a 1 mm brain run, on two cores.

Makes a 1 mm pair from the bundled 2 mm sample pair (linear interpolation onto a grid of
twice the resolution over the same extent), registers it with ostrand (rule 2, -V, so that
the report has its progress table) and times the report of that run a few times, pinned to
two cores with taskset. Prints the median and the range.

    bench/qc/reportTime.py [--build DIR] [--work DIR] [--runs N] [--cores 0,1]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, os.pardir, os.pardir))
sys.path.insert(0, os.path.join(ROOT, "apps", "ostrand-qc"))

import nibabel  # noqa: E402
import numpy as np  # noqa: E402

from ostrandqc.volumes import Volume, read_volume, resample_linear  # noqa: E402


def one_millimetre(source, target):
    image = read_volume(source)
    factor = 2
    spacing = image.spacing / factor
    # the same extent: the first 1 mm centre lies a quarter of a 2 mm voxel before the first 2 mm one
    origin = image.origin - image.direction @ (spacing * (factor - 1) / 2)
    grid = Volume(np.zeros(tuple(n * factor for n in image.shape), dtype=np.float32), spacing, origin,
                  image.direction)
    data = resample_linear(image, grid)
    affine = np.eye(4)
    affine[:3, :3] = np.diag([-1.0, -1.0, 1.0]) @ (grid.direction * spacing)
    affine[:3, 3] = np.diag([-1.0, -1.0, 1.0]) @ origin
    nibabel.save(nibabel.Nifti1Image(data, affine), target)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--work", default="")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cores", default="0,1", help="the two cores to pin the report to (taskset -c)")
    args = parser.parse_args()
    work = args.work or os.path.join(args.build, "bench-qc")
    os.makedirs(work, exist_ok=True)
    for name in ("fixed", "moving"):
        target = os.path.join(work, name + "_1mm.nii.gz")
        if not os.path.isfile(target):
            one_millimetre(os.path.join(ROOT, "data", name + ".nii.gz"), target)
    if not os.path.isfile(os.path.join(work, "output_displacement_field.mha")):
        with open(os.path.join(work, "ostrand.log"), "w") as log:
            subprocess.run([os.path.join(args.build, "apps", "ostrand", "ostrand"), "-f", "fixed_1mm.nii.gz",
                            "-m", "moving_1mm.nii.gz", "-r", "2", "-V", "-a", "10x5x3"],
                           cwd=work, stdout=log, check=True)
    program = os.path.join(ROOT, "apps", "ostrand-qc", "ostrand-qc")
    seconds = []
    for _ in range(args.runs):
        start = time.monotonic()
        subprocess.run(["taskset", "-c", args.cores, "/usr/bin/python3", program, work], check=True,
                       stdout=subprocess.DEVNULL)
        seconds.append(time.monotonic() - start)
    shape = read_volume(os.path.join(work, "fixed_1mm.nii.gz")).shape
    print("ostrand-qc on a %s run (1 mm), 2 cores: median %.2f s over %d runs (%.2f to %.2f s)" % (
        "x".join(map(str, shape)), statistics.median(seconds), len(seconds), min(seconds), max(seconds)))


if __name__ == "__main__":
    main()
