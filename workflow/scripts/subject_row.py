#!/usr/bin/env python3
"""One subject's row of the cohort table, from the outputs of its registration.

Similarities are computed on the template grid, over the template mask when there is one
(else every voxel): "before" compares the template with the subject image sampled at the
same world points (no transformation, not even the initial linear one), "after" with the
image ostrand resampled. The Jacobian figures are those of the final displacement field.
"""

import argparse
import csv

import numpy as np

import cohortlib

COLUMNS = [
    "subject", "ncc_before", "ncc_after", "msd_before", "msd_after",
    "metric_first", "metric_last", "folded_fraction", "jacobian_min", "jacobian_max",
    "displacement_mean_mm", "displacement_max_mm", "log_jacobian_mean", "log_jacobian_sd",
    "register_s", "register_cpu_s", "register_peak_rss_mb", "register_benchmark_s",
    "register_benchmark_max_rss_mb", "log_jacobian_s", "log_jacobian_peak_rss_mb",
]


def tab_row(path, *columns):
    """Numbers of the first row of a tab-separated file (usage.py's or Snakemake's benchmark)."""
    row = cohortlib.read_rows(path, delimiter="\t")[0]
    return [float(row[column]) for column in columns]


def metric_range(path):
    """First and last similarity metric of ostrand's per-iteration table ("" when absent)."""
    if not path:
        return "", ""
    rows = cohortlib.read_rows(path)
    if not rows:
        return "", ""
    return float(rows[0]["MSE before"]), float(rows[-1]["MSE before"])


def subject_row(args):
    template, template_affine, _ = cohortlib.load(args.template)
    subject, subject_affine, _ = cohortlib.load(args.subject_image)
    warped, _, _ = cohortlib.load(args.warped)
    field, _, spacing = cohortlib.load(args.displacement)
    log_jacobian, _, _ = cohortlib.load(args.log_jacobian)
    if args.mask:
        mask = cohortlib.load(args.mask)[0] > 0
    else:
        mask = np.ones(template.shape, dtype=bool)
    before = cohortlib.sample_on_grid(subject, subject_affine, template.shape, template_affine)
    ncc_before, msd_before = cohortlib.similarity(template, before, mask)
    ncc_after, msd_after = cohortlib.similarity(template, warped, mask)
    determinant = cohortlib.jacobian_determinant(field, spacing)
    norm = np.sqrt(np.sum(field ** 2, axis=-1))
    metric_first, metric_last = metric_range(args.metrics)
    register_s, register_cpu_s, register_rss = tab_row(args.register_usage, "s", "cpu_s", "peak_rss_mb")
    benchmark_s, benchmark_rss = tab_row(args.register_benchmark, "s", "max_rss")
    log_jacobian_s, log_jacobian_rss = tab_row(args.log_jacobian_usage, "s", "peak_rss_mb")
    return {
        "subject": args.subject,
        "ncc_before": ncc_before, "ncc_after": ncc_after,
        "msd_before": msd_before, "msd_after": msd_after,
        "metric_first": metric_first, "metric_last": metric_last,
        "folded_fraction": float(np.mean(determinant <= 0)),
        "jacobian_min": float(determinant.min()), "jacobian_max": float(determinant.max()),
        "displacement_mean_mm": float(norm.mean()), "displacement_max_mm": float(norm.max()),
        "log_jacobian_mean": float(log_jacobian[mask].mean()),
        "log_jacobian_sd": float(log_jacobian[mask].std()),
        "register_s": register_s, "register_cpu_s": register_cpu_s,
        "register_peak_rss_mb": register_rss, "register_benchmark_s": benchmark_s,
        "register_benchmark_max_rss_mb": benchmark_rss,
        "log_jacobian_s": log_jacobian_s, "log_jacobian_peak_rss_mb": log_jacobian_rss,
    }


def write_rows(path, rows):
    def write(temporary):
        with open(temporary, "w", newline="") as stream:
            writer = csv.DictWriter(stream, fieldnames=COLUMNS)
            writer.writeheader()
            writer.writerows(rows)
    cohortlib.replace_file(path, write)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--subject", required=True)
    parser.add_argument("--template", required=True)
    parser.add_argument("--mask", default="")
    parser.add_argument("--subject-image", required=True)
    parser.add_argument("--warped", required=True)
    parser.add_argument("--displacement", required=True)
    parser.add_argument("--log-jacobian", required=True)
    parser.add_argument("--metrics", default="", help="ostrand's metricvalues.csv, if written")
    parser.add_argument("--register-usage", required=True, help="usage.py's file of the registration")
    parser.add_argument("--register-benchmark", required=True, help="Snakemake's benchmark of it")
    parser.add_argument("--log-jacobian-usage", required=True, help="usage.py's file of ferrow")
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    write_rows(args.output, [subject_row(args)])


if __name__ == "__main__":
    main()
