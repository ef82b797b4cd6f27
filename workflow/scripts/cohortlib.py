"""Image reading and the per-voxel figures shared by the workflow's scripts.

Images are NIfTI files read with nibabel. Arrays keep the file's voxel order (i, j, k);
vector fields (ITK writes them as 5-D NIfTI, x y z 1 3) become arrays of shape (i, j, k, 3)
whose components are the physical components ostrand wrote.
"""

import csv
import os
import tempfile

import nibabel
import numpy as np


def load(path):
    """(data as float64, voxel-to-world affine, voxel spacing) of a NIfTI image."""
    image = nibabel.load(path)
    data = np.asarray(image.dataobj, dtype=np.float64)
    if data.ndim == 5 and data.shape[3] == 1:
        data = data[:, :, :, 0, :]
    if data.ndim not in (3, 4):
        raise ValueError(f"{path}: expected a 3-D image or a 3-D field of vectors, got shape {data.shape}")
    return data, image.affine, np.asarray(image.header.get_zooms()[:3], dtype=np.float64)


def voxel_count(path):
    """Number of voxels of a 3-D image, read from the header only."""
    header = nibabel.load(path).header
    return int(np.prod(header.get_data_shape()[:3]))


def interpolate(data, points):
    """Trilinear samples of `data` at points given in its voxel coordinates (three arrays of
    one shape); points outside the image get 0."""
    shape = points[0].shape
    base = [np.floor(p).astype(np.int64) for p in points]
    frac = [p - b for p, b in zip(points, base)]
    result = np.zeros(shape, dtype=np.float64)
    for corner in range(8):
        offset = [(corner >> axis) & 1 for axis in range(3)]
        index = [b + o for b, o in zip(base, offset)]
        weight = np.ones(shape, dtype=np.float64)
        inside = np.ones(shape, dtype=bool)
        for axis in range(3):
            weight *= frac[axis] if offset[axis] else 1.0 - frac[axis]
            inside &= (index[axis] >= 0) & (index[axis] < data.shape[axis])
        clipped = [np.clip(ix, 0, n - 1) for ix, n in zip(index, data.shape)]
        result += np.where(inside, weight * data[clipped[0], clipped[1], clipped[2]], 0.0)
    return result


def sample_on_grid(data, affine, shape, grid_affine):
    """Trilinear samples of `data` (grid `affine`) at the world points of a grid of `shape`
    and `grid_affine`, without any transformation; points outside the image get 0."""
    to_source = np.linalg.inv(affine) @ grid_affine
    i, j, k = np.meshgrid(*(np.arange(n, dtype=np.float64) for n in shape), indexing="ij")
    return interpolate(data, [to_source[r, 0] * i + to_source[r, 1] * j + to_source[r, 2] * k + to_source[r, 3]
                              for r in range(3)])


def similarity(a, b, mask):
    """Normalised cross-correlation and mean squared difference of two images over `mask`."""
    x, y = a[mask], b[mask]
    x = x - x.mean()
    y = y - y.mean()
    norm = np.sqrt(np.dot(x, x) * np.dot(y, y))
    ncc = float(np.dot(x, y) / norm) if norm > 0 else float("nan")
    return ncc, float(np.mean((a[mask] - b[mask]) ** 2))


def jacobian_determinant(field, spacing):
    """det(I + grad u) of a displacement field, with derivatives along the image axes in
    world units (central differences inside, one-sided at the border), as ostrand's monitor."""
    gradient = [np.gradient(field[..., c], *spacing) for c in range(3)]
    m = [[gradient[r][c] + (1.0 if r == c else 0.0) for c in range(3)] for r in range(3)]
    return (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1])
            - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
            + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]))


def read_rows(path, delimiter=","):
    with open(path, newline="") as stream:
        return list(csv.DictReader(stream, delimiter=delimiter, skipinitialspace=True))


def replace_file(path, write):
    """Write a file through `write(temporary_path)` and move it into place in one step, so
    that a killed job never leaves a partial file under the final name."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    # The temporary name keeps the extension, which chooses the file format.
    suffix = ".nii.gz" if path.endswith(".nii.gz") else os.path.splitext(path)[1]
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=".partial-", suffix=suffix)
    os.close(handle)
    try:
        write(temporary)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise
