"""The report of one registration run: numbers, figures, summary.json and report.html."""

import base64
import json
import os
import time

import numpy as np

from . import figures, measures, pages
from .volumes import VolumeError, nearest_on_grid, read_volume, resample_linear

SUMMARY_NAME = "summary.json"
REPORT_NAME = "report.html"
FIGURES = {
    "before": "alignment_before.png",
    "after": "alignment_after.png",
    "checkerboard": "checkerboard.png",
    "jacobian": "jacobian.png",
    "grid": "deformed_grid.png",
    "convergence": "convergence.png",
    "thumbnail": "thumbnail.png",
}


class Inputs:
    """Paths of one run; empty strings for what is absent."""

    def __init__(self, fixed, moving, resampled, displacement, velocity="", mask="", table="",
                 log="", name=""):
        self.fixed = fixed
        self.moving = moving
        self.resampled = resampled
        self.displacement = displacement
        self.velocity = velocity
        self.mask = mask
        self.table = table
        self.log = log
        self.name = name


def _region_centre(region):
    points = np.nonzero(region)
    if not points[0].size:
        return tuple(n // 2 for n in region.shape)
    return tuple(int(round(float(np.mean(p)))) for p in points)


def _check_grid(volume, fixed, what):
    if volume.shape != fixed.shape:
        raise VolumeError("The %s %s (%s) is not on the fixed image's grid (%s)." % (
            what, volume.path, "x".join(map(str, volume.shape)), "x".join(map(str, fixed.shape))))


def compute(inputs, lcc_sigma=3.0):
    """Reads the run and works out every number and display volume of the report."""
    fixed = read_volume(inputs.fixed)
    moving = read_volume(inputs.moving)
    resampled = read_volume(inputs.resampled)
    field = read_volume(inputs.displacement)
    for volume, what in ((fixed, "fixed image"), (moving, "moving image"), (resampled, "resampled image")):
        if volume.data.ndim != 3:
            raise VolumeError("The %s %s is not a scalar image." % (what, volume.path))
    if field.data.ndim != 4:
        raise VolumeError("The displacement field %s is not a field of 3-vectors." % field.path)
    _check_grid(resampled, fixed, "resampled image")
    _check_grid(field, fixed, "displacement field")

    if inputs.mask:
        region = nearest_on_grid(read_volume(inputs.mask), fixed) > 0
        if not region.any():
            raise VolumeError("The mask %s is not above 0 at any voxel of the fixed image's grid." % inputs.mask)
    else:
        region = np.ones(fixed.shape, dtype=bool)
    before = moving.data if moving.same_grid(fixed) else resample_linear(moving, fixed)
    # Without a mask every voxel counts: a plain slice saves copying the volumes.
    selection = slice(None) if region.all() else region

    det = measures.jacobian_determinant(field.data, fixed.spacing)
    folds = det <= 0
    with np.errstate(divide="ignore", invalid="ignore"):
        logjac = np.where(folds, np.nan, np.log(np.where(folds, 1.0, det))).astype(np.float32)

    sigma = [lcc_sigma / s for s in fixed.spacing]
    norms = measures.displacement_norms(field.data, selection)
    lcc_before, lcc_after = measures.local_correlations(fixed.data, [before, resampled.data], selection, sigma)
    numbers = {
        "lcc_before": lcc_before,
        "lcc_after": lcc_after,
        "msd_before": measures.mean_squared_difference(fixed.data, before, selection),
        "msd_after": measures.mean_squared_difference(fixed.data, resampled.data, selection),
        "displacement_mean": float(norms.mean()) if norms.size else float("nan"),
        "displacement_p95": float(np.percentile(norms, 95)) if norms.size else float("nan"),
        "displacement_max": float(norms.max()) if norms.size else float("nan"),
        "jacobian_min": float(det.min()),
        "jacobian_max": float(det.max()),
        "folded_voxels": int(np.count_nonzero(folds)),
        "folded_fraction": float(np.count_nonzero(folds)) / det.size,
        "voxels": int(det.size),
        "mask_voxels": int(np.count_nonzero(region)),
        "lcc_sigma": float(lcc_sigma),
    }
    if inputs.velocity:
        velocity = read_volume(inputs.velocity)
        if velocity.data.ndim != 4:
            raise VolumeError("The velocity field %s is not a field of 3-vectors." % velocity.path)
        numbers["velocity_max"] = float(np.sqrt(np.max(np.sum(np.square(velocity.data, dtype=np.float64), axis=-1))))
    return {
        "fixed": fixed, "before": before, "resampled": resampled, "field": field,
        "region": region, "logjac": logjac, "folds": folds, "numbers": numbers,
    }


def _log_jacobian_limit(logjac, region):
    values = logjac[::2, ::2, ::2][region[::2, ::2, ::2]]
    values = values[np.isfinite(values)]
    if not values.size:
        return 0.1
    lo, hi = np.percentile(values, [1, 99])
    return float(max(abs(lo), abs(hi), 0.05))


def draw(state, table, log, out_dir):
    """Writes the PNG files; returns the names of the figures written."""
    fixed = state["fixed"]
    frame = figures.DisplayFrame(fixed)
    region_c = frame.array(state["region"])
    centre = _region_centre(region_c)
    fixed_c = frame.array(fixed.data)
    has_mask = not state["region"].all()
    fixed_limits = figures.window(fixed.data, state["region"] if has_mask else None)
    resampled_limits = figures.window(state["resampled"].data, state["region"] if has_mask else None)
    path = lambda key: os.path.join(out_dir, FIGURES[key])  # noqa: E731
    figures.alignment_row(path("before"), frame, centre, fixed_c, frame.array(state["before"]),
                          fixed_limits, "Before: fixed image, edges of the moving image")
    after_rgb = figures.alignment_row(path("after"), frame, centre, fixed_c, frame.array(state["resampled"].data),
                                      fixed_limits, "After: fixed image, edges of the resampled image")
    figures.checkerboard(path("checkerboard"), frame, centre, fixed_c, frame.array(state["resampled"].data),
                         fixed_limits, resampled_limits)
    figures.jacobian(path("jacobian"), frame, centre, fixed_c, frame.array(state["logjac"]),
                     frame.array(state["folds"]), fixed_limits,
                     _log_jacobian_limit(state["logjac"], state["region"]), state["numbers"]["folded_voxels"])
    figures.deformed_grid(path("grid"), frame, centre, fixed_c, frame.array(state["field"].data), fixed_limits)
    figures.thumbnail(path("thumbnail"), after_rgb)
    written = ["before", "after", "checkerboard", "jacobian", "grid", "thumbnail"]
    if table is not None and table.rows:
        metric = log.value("Similarity metric") if log is not None else None
        figures.convergence(path("convergence"), table, metric)
        written.append("convergence")
    return written


def _data_uri(path):
    with open(path, "rb") as stream:
        return "data:image/png;base64," + base64.b64encode(stream.read()).decode("ascii")


def make_report(inputs, out_dir, lcc_sigma=3.0):
    """Writes the report of one run into out_dir; returns the summary (also in summary.json)."""
    start = time.monotonic()
    table = measures.read_progress_table(inputs.table) if inputs.table else None
    log = measures.read_run_log(inputs.log) if inputs.log else None
    state = compute(inputs, lcc_sigma)
    numbers = state["numbers"]
    if table is not None:
        numbers["iterations"] = len(table.rows)
        numbers["levels"] = len(table.levels)
        numbers["final_metric"] = table.rows[-1][1] if table.rows else float("nan")
    os.makedirs(out_dir, exist_ok=True)
    written = draw(state, table, log, out_dir)
    images = {key: _data_uri(os.path.join(out_dir, FIGURES[key])) for key in written}
    summary = {
        "name": inputs.name,
        "inputs": {key: os.path.abspath(value) if value else "" for key, value in vars(inputs).items()
                   if key != "name"},
        "numbers": {key: (None if isinstance(value, float) and not np.isfinite(value) else value)
                    for key, value in numbers.items()},
        "figures": {key: FIGURES[key] for key in written},
        "log_completed": log.completed if log is not None else None,
        "seconds": round(time.monotonic() - start, 3),
    }
    html = pages.run_page(summary, images, log, table)
    with open(os.path.join(out_dir, REPORT_NAME), "w", encoding="utf-8") as stream:
        stream.write(html)
    with open(os.path.join(out_dir, SUMMARY_NAME), "w", encoding="utf-8") as stream:
        json.dump(summary, stream, indent=1)
    return summary
