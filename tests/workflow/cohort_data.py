"""A small synthetic study: the bundled fixed brain as the template (4 mm), its labels and
mask, and subjects made by warping the bundled moving brain with known smooth fields."""

import os

import sys

import nibabel
import numpy as np

REPOSITORY = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
sys.path.insert(0, os.path.join(REPOSITORY, "workflow", "scripts"))
import cohortlib  # noqa: E402


def halve(image):
    """Mean of every 2 x 2 x 2 block: a grid of twice the spacing over the same extent."""
    data = np.asarray(image.dataobj, dtype=np.float64)
    shape = [n // 2 for n in data.shape]
    data = data[: 2 * shape[0], : 2 * shape[1], : 2 * shape[2]]
    blocks = data.reshape(shape[0], 2, shape[1], 2, shape[2], 2).mean(axis=(1, 3, 5))
    affine = image.affine.copy()
    affine[:3, 3] = image.affine[:3, :3] @ [0.5, 0.5, 0.5] + image.affine[:3, 3]
    affine[:3, :3] *= 2
    return blocks, affine


def warp(data, spacing, amplitude, phase):
    """data(x + u(x)) for a smooth field u of the given amplitude (mm) and phase, by linear
    interpolation; points outside get 0."""
    grid = np.meshgrid(*(np.arange(n, dtype=np.float64) for n in data.shape), indexing="ij")
    extent = [n - 1.0 for n in data.shape]
    points = []
    for axis in range(3):
        other = grid[(axis + 1) % 3] / extent[(axis + 1) % 3]
        shift = amplitude * np.sin(np.pi * (other + phase)) * np.sin(np.pi * grid[axis] / extent[axis])
        points.append(grid[axis] + shift / spacing[axis])
    return cohortlib.interpolate(data, points)


def save(data, affine, path, dtype):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    image = nibabel.Nifti1Image(data.astype(dtype), affine)
    image.set_data_dtype(dtype)
    nibabel.save(image, path)


# (amplitude in mm, phase, intensity scale) of each subject.
SUBJECTS = {
    "sub-01": (3.0, 0.0, 1.0),
    "sub-02": (4.0, 0.3, 1.0),
    "sub-03": (2.0, 0.6, 0.8),
    "sub-04": (5.0, 0.1, 1.2),
}


def make_study(root):
    """Writes template.nii.gz, labels.nii.gz, mask.nii.gz and a BIDS folder bids/ under root;
    returns {subject: image path}."""
    template, affine = halve(nibabel.load(os.path.join(REPOSITORY, "data", "fixed.nii.gz")))
    moving, moving_affine = halve(nibabel.load(os.path.join(REPOSITORY, "data", "moving.nii.gz")))
    assert np.allclose(affine, moving_affine)
    save(template, affine, os.path.join(root, "template.nii.gz"), np.float32)
    labels = np.digitize(template, [20, 90, 150]).astype(np.uint8)
    save(labels, affine, os.path.join(root, "labels.nii.gz"), np.uint8)
    save((template > 20).astype(np.uint8), affine, os.path.join(root, "mask.nii.gz"), np.uint8)
    spacing = np.abs(np.diag(affine)[:3])
    images = {}
    for name, (amplitude, phase, scale) in SUBJECTS.items():
        path = os.path.join(root, "bids", name, "anat", f"{name}_T1w.nii.gz")
        save(scale * warp(moving, spacing, amplitude, phase), affine, path, np.float32)
        images[name] = path
    return images
