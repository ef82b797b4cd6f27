#!/usr/bin/env python3
"""Cohort outputs: the table of every subject's row, and the voxel-wise mean and standard
deviation of the log-Jacobian maps (all on the template grid).

    cohort_summary.py table --output subjects.csv row1.csv row2.csv ...
    cohort_summary.py log-jacobian --mean mean.nii.gz --sd sd.nii.gz map1.nii.gz ...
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


def log_jacobian_statistics(maps, mean_path, sd_path):
    """Mean and sample standard deviation (n - 1; 0 for a single map), accumulated one map
    at a time (Welford) so that memory does not grow with the cohort."""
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
    sd = np.sqrt(squares / (len(maps) - 1)) if len(maps) > 1 else np.zeros_like(mean)
    for path, data in ((mean_path, mean), (sd_path, sd)):
        image = nibabel.Nifti1Image(data.astype(np.float32), first.affine, first.header)
        image.set_data_dtype(np.float32)
        cohortlib.replace_file(path, lambda temporary, image=image: nibabel.save(image, temporary))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    table_parser = commands.add_parser("table")
    table_parser.add_argument("--output", required=True)
    table_parser.add_argument("rows", nargs="+")
    maps_parser = commands.add_parser("log-jacobian")
    maps_parser.add_argument("--mean", required=True)
    maps_parser.add_argument("--sd", required=True)
    maps_parser.add_argument("maps", nargs="+")
    args = parser.parse_args()
    if args.command == "table":
        table(args.rows, args.output)
    else:
        log_jacobian_statistics(args.maps, args.mean, args.sd)


if __name__ == "__main__":
    main()
