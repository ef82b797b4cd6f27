#!/usr/bin/env python3
"""Cohort outputs: the table of every subject's row, and the voxel-wise mean and standard
deviation of the log-Jacobian maps (all on the template grid).

    cohort_summary.py table --output subjects.csv row1.csv row2.csv ...
    cohort_summary.py partial --output part1.npz map1.nii.gz map2.nii.gz ...
    cohort_summary.py combine --like map1.nii.gz --mean mean.nii.gz --sd sd.nii.gz part1.npz ...

The maps are summed in groups (jobs that run in parallel, each as soon as its subjects are
done), and the groups are then combined.
"""

import argparse

import nibabel
import numpy as np

import cohortlib
import subject_row


def table(rows, output):
    merged = []
    for path in rows:
        merged.extend(cohortlib.read_rows(path))
    merged.sort(key=lambda row: row["subject"])
    subject_row.write_rows(output, merged)


def partial_sums(maps, output):
    """Count, mean and sum of squared deviations of a group of maps, accumulated one map at a
    time (Welford) so that memory does not grow with the group; with the grid they are on."""
    first = nibabel.load(maps[0])
    mean = np.zeros(first.shape[:3], dtype=np.float64)
    squares = np.zeros_like(mean)
    for count, path in enumerate(maps, start=1):
        image = nibabel.load(path)
        if image.shape[:3] != mean.shape or not np.allclose(image.affine, first.affine):
            raise SystemExit(f"{path}: not on the grid of {maps[0]}")
        data = np.asarray(image.dataobj, dtype=np.float64).reshape(mean.shape)
        delta = data - mean
        mean += delta / count
        squares += delta * (data - mean)

    def write(temporary):
        with open(temporary, "wb") as stream:
            np.savez(stream, count=len(maps), mean=mean, squares=squares, affine=first.affine)
    cohortlib.replace_file(output, write)


def combine(partials, like, mean_path, sd_path):
    """Mean and sample standard deviation (n - 1; 0 for a single map) of all the groups
    (Chan's pairwise update), written on the grid of the image `like`."""
    count, mean, squares = 0, None, None
    for path in partials:
        with np.load(path) as group:
            n, group_mean, group_squares = int(group["count"]), group["mean"], group["squares"]
        if mean is None:
            count, mean, squares = n, group_mean, group_squares
            continue
        if group_mean.shape != mean.shape:
            raise SystemExit(f"{path}: not on the grid of {partials[0]}")
        delta = group_mean - mean
        total = count + n
        mean = mean + delta * (n / total)
        squares = squares + group_squares + delta ** 2 * (count * n / total)
        count = total
    sd = np.sqrt(squares / (count - 1)) if count > 1 else np.zeros_like(mean)
    reference = nibabel.load(like)
    for path, data in ((mean_path, mean), (sd_path, sd)):
        image = nibabel.Nifti1Image(data.astype(np.float32), reference.affine, reference.header)
        image.set_data_dtype(np.float32)
        cohortlib.replace_file(path, lambda temporary, image=image: nibabel.save(image, temporary))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    table_parser = commands.add_parser("table")
    table_parser.add_argument("--output", required=True)
    table_parser.add_argument("rows", nargs="+")
    partial_parser = commands.add_parser("partial")
    partial_parser.add_argument("--output", required=True)
    partial_parser.add_argument("maps", nargs="+")
    combine_parser = commands.add_parser("combine")
    combine_parser.add_argument("--like", required=True, help="an image on the maps' grid, for the header")
    combine_parser.add_argument("--mean", required=True)
    combine_parser.add_argument("--sd", required=True)
    combine_parser.add_argument("partials", nargs="+")
    args = parser.parse_args()
    if args.command == "table":
        table(args.rows, args.output)
    elif args.command == "partial":
        partial_sums(args.maps, args.output)
    else:
        combine(args.partials, args.like, args.mean, args.sd)


if __name__ == "__main__":
    main()
