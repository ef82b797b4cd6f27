"""The numbers of a report: Jacobian determinant, similarities, displacement statistics, and
the tables ostrand leaves behind (its progress table and its parameter summary)."""

import math
import os
import re
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from scipy import ndimage

# numpy releases the interpreter lock in its array loops, so slabs and smoothings run in
# parallel threads.
_WORKERS = max(1, min(4, len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else 2))


def jacobian_determinant(field, spacing, slab=16):
    """det(I + du/dx) at every voxel of a displacement field (world units).

    As in the image library's Jacobian determinant filter: central differences along the image
    axes divided by the spacing, the border voxel repeated beyond the edge, the direction
    cosines not applied. Row i of the matrix holds the derivatives along axis i.
    """
    nx, ny, nz = field.shape[:3]
    result = np.empty((nx, ny, nz), dtype=np.float64)
    weights = 0.5 / np.asarray(spacing, dtype=np.float64)
    steps = [(np.minimum(np.arange(n) + 1, n - 1), np.maximum(np.arange(n) - 1, 0)) for n in (nx, ny, nz)]

    def one_slab(k0):
        k1 = min(k0 + slab, nz)
        block = np.asarray(field[:, :, k0:k1, :], dtype=np.float64)
        up, down = steps[2]
        rows = [
            (block[steps[0][0]] - block[steps[0][1]]) * weights[0],
            (block[:, steps[1][0]] - block[:, steps[1][1]]) * weights[1],
            (np.asarray(field[:, :, up[k0:k1], :], dtype=np.float64)
             - np.asarray(field[:, :, down[k0:k1], :], dtype=np.float64)) * weights[2],
        ]
        a, b, c = rows[0][..., 0] + 1.0, rows[0][..., 1], rows[0][..., 2]
        d, e, f = rows[1][..., 0], rows[1][..., 1] + 1.0, rows[1][..., 2]
        g, h, i = rows[2][..., 0], rows[2][..., 1], rows[2][..., 2] + 1.0
        result[:, :, k0:k1] = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)

    with ThreadPoolExecutor(_WORKERS) as pool:
        list(pool.map(one_slab, range(0, nz, slab)))
    return result


def gaussian_weights(sigma_voxels):
    """A sampled Gaussian, cut at three standard deviations (radius at least 1)."""
    radius = max(1, int(math.ceil(3.0 * sigma_voxels)))
    x = np.arange(-radius, radius + 1, dtype=np.float64)
    w = np.exp(-0.5 * (x / sigma_voxels) ** 2)
    return w / w.sum()


def window_mean(data, sigma_voxels):
    """Gaussian-weighted mean around every voxel, over the voxels inside the image only."""
    out = data
    norm = np.ones((1, 1, 1))
    for axis, sigma in enumerate(sigma_voxels):
        w = gaussian_weights(sigma)
        out = ndimage.correlate1d(out, w.astype(data.dtype), axis=axis, mode="constant", cval=0.0)
        inside = ndimage.correlate1d(np.ones(data.shape[axis]), w, mode="constant", cval=0.0)
        shape = [1, 1, 1]
        shape[axis] = -1
        norm = norm * inside.reshape(shape)
    return out / norm.astype(data.dtype)


def _standardised(image, region):
    values = image[region].astype(np.float64)
    std = values.std() if values.size else 0.0
    if std == 0:
        return None
    return ((image - values.mean()) / std).astype(np.float32)


def local_correlations(fixed, movings, region, sigma_voxels):
    """Mean over the region (a boolean mask, or a slice) of the local correlation coefficient
    of the fixed image with each of the moving images (all on one grid).

    The images are first brought to zero mean and unit variance over the region (which leaves
    the coefficient unchanged and keeps the single-precision sums well conditioned). Voxels
    where either local variance is below 1e-6 are left out: a flat patch has no correlation.
    NaN when no voxel is left or an image is constant over the region.
    """
    f = _standardised(fixed, region)
    ms = [_standardised(m, region) for m in movings]
    products = [] if f is None else [f, f * f]
    for m in ms:
        if f is not None and m is not None:
            products += [m, m * m, f * m]
    with ThreadPoolExecutor(_WORKERS) as pool:
        means = list(pool.map(lambda a: window_mean(a, sigma_voxels), products))
    if f is None:
        return [float("nan")] * len(movings)
    # Sums in double precision, slab by slab, so that no double copy of a volume is made.
    totals = [[0.0, 0] for _ in ms]
    for k0 in range(0, fixed.shape[2], 16):
        part = (slice(None), slice(None), slice(k0, k0 + 16))
        inside = region[part] if isinstance(region, np.ndarray) else slice(None)
        mf, mff = (np.asarray(a[part][inside], dtype=np.float64) for a in means[:2])
        var_f = mff - mf * mf
        n = 2
        for m, total in zip(ms, totals):
            if m is None:
                continue
            mm, mmm, mfm = (np.asarray(a[part][inside], dtype=np.float64) for a in means[n:n + 3])
            n += 3
            var_m = mmm - mm * mm
            valid = (var_f > 1e-6) & (var_m > 1e-6)
            cov = mfm[valid] - mf[valid] * mm[valid]
            total[0] += float(np.sum(cov / np.sqrt(var_f[valid] * var_m[valid])))
            total[1] += int(np.count_nonzero(valid))
    return [total[0] / total[1] if m is not None and total[1] else float("nan") for m, total in zip(ms, totals)]


def mean_squared_difference(fixed, moving, region):
    d = fixed[region].astype(np.float64) - moving[region].astype(np.float64)
    return float(np.mean(d * d)) if d.size else float("nan")


def displacement_norms(field, region, slab=16):
    """Lengths (world units) of the displacement vectors inside the region."""
    lengths = np.empty(field.shape[:3], dtype=np.float64)
    for k0 in range(0, field.shape[2], slab):
        u = np.asarray(field[:, :, k0:k0 + slab], dtype=np.float64)
        lengths[:, :, k0:k0 + slab] = np.sqrt(np.einsum("...i,...i->...", u, u))
    return lengths[region]


def finite_or_none(value):
    return value if value is not None and math.isfinite(value) else None


# --- Tables written by ostrand -------------------------------------------------------------

class ProgressTable:
    """metricvalues.csv: one row per filter iteration, numbering restarting at each level."""

    def __init__(self, header, rows):
        self.header = header
        self.rows = rows
        self.levels = []
        previous = None
        for n, row in enumerate(rows):
            if previous is None or row[0] <= previous:
                self.levels.append(n)
            previous = row[0]

    def column(self, name):
        k = self.header.index(name)
        return np.array([row[k] for row in self.rows], dtype=float)


def read_progress_table(path):
    with open(path, encoding="utf-8", errors="replace") as stream:
        lines = [line.strip() for line in stream if line.strip()]
    if not lines:
        raise ValueError(path + " is empty.")
    header = [cell.strip() for cell in lines[0].split(",")]
    rows = []
    for line in lines[1:]:
        cells = [cell.strip() for cell in line.split(",")]
        if len(cells) != len(header):
            continue  # a row cut short by an interrupted run
        try:
            rows.append([float(cell) for cell in cells])
        except ValueError:
            continue
    return ProgressTable(header, rows)


_SUMMARY_LINE = re.compile(r"^(\s*\S.*?)\s+: ?(.*)$")


class RunLog:
    """The parameter summary and the closing lines of ostrand's standard output."""

    def __init__(self, entries, completed):
        self.entries = entries  # (label, value) pairs; value None for a heading or a note
        self.completed = completed

    def value(self, label):
        for key, value in self.entries:
            if value is not None and key.rstrip(":").strip() == label:
                return value
        return None


def read_run_log(path):
    with open(path, encoding="utf-8", errors="replace") as stream:
        text = stream.read()
    start = text.find("I/O PARAMETERS")
    if start < 0:
        raise ValueError(path + " holds no parameter summary of ostrand.")
    end = text.find("STARTING MAIN PROGRAM", start)
    body = text[start:end if end >= 0 else len(text)]
    entries = []
    for line in body.splitlines():
        if not line.strip():
            continue
        match = _SUMMARY_LINE.match(line)
        if match:
            entries.append((match.group(1).strip(), match.group(2).strip()))
        else:
            entries.append((line.strip(), None))
    completed = re.search(r"Writing image\s*: OK", text) is not None
    return RunLog(entries, completed)
