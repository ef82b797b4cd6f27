"""The workflow's scripts on small images with known answers."""

import os
import subprocess

import nibabel
import numpy as np
import pytest

import cohortlib
from conftest import REPOSITORY

SCRIPTS = os.path.join(REPOSITORY, "workflow", "scripts")


def grid(shape, spacing, origin):
    affine = np.diag(list(spacing) + [1.0])
    affine[:3, 3] = origin
    return affine


def world(shape, affine):
    index = np.stack(np.meshgrid(*(np.arange(n, dtype=float) for n in shape), indexing="ij"), axis=-1)
    return index @ affine[:3, :3].T + affine[:3, 3]


@pytest.mark.parametrize("target_spacing, target_origin", [
    ((2.0, 2.0, 2.0), (0.0, 0.0, 0.0)),   # the same grid
    ((1.0, 1.5, 2.5), (3.2, 1.1, 4.0)),   # finer, coarser, shifted
])
def test_sampling_on_another_grid_is_exact_for_a_linear_image(target_spacing, target_origin):
    source = grid((10, 12, 9), (2.0, 2.0, 2.0), (0.0, 0.0, 0.0))
    def linear(points):
        return 3.0 + points[..., 0] - 2.0 * points[..., 1] + 0.5 * points[..., 2]
    data = linear(world((10, 12, 9), source))
    target = grid((8, 8, 6), target_spacing, target_origin)
    sampled = cohortlib.sample_on_grid(data, source, (8, 8, 6), target)
    points = world((8, 8, 6), target)
    inside = np.all((points >= 0) & (points <= np.array([18.0, 22.0, 16.0])), axis=-1)
    np.testing.assert_allclose(sampled[inside], linear(points)[inside], atol=1e-9)
    assert np.all(sampled[~np.all((points > -2) & (points < np.array([20.0, 24.0, 18.0])), axis=-1)] == 0)


def test_jacobian_of_a_linear_displacement():
    matrix = np.array([[0.1, 0.02, 0.0], [-0.03, -0.2, 0.05], [0.0, 0.04, 0.3]])
    spacing = (1.5, 2.0, 1.0)
    points = world((7, 6, 8), grid((7, 6, 8), spacing, (0, 0, 0)))
    field = points @ matrix.T
    determinant = cohortlib.jacobian_determinant(field, spacing)
    np.testing.assert_allclose(determinant, np.linalg.det(np.eye(3) + matrix), rtol=1e-12)
    folded = cohortlib.jacobian_determinant(-2.0 * points, spacing)  # x -> -x: folded everywhere
    assert np.all(folded < 0)


def save(data, path):
    nibabel.save(nibabel.Nifti1Image(data.astype(np.float32), np.diag([2.0, 2.0, 2.0, 1.0])), str(path))


def summary(*arguments):
    return subprocess.run(["/usr/bin/python3", os.path.join(SCRIPTS, "cohort_summary.py")] + [str(a) for a in arguments],
                          capture_output=True, text=True)


def statistics(tmp_path, groups):
    """Mean and sd maps from groups of maps, summed group by group and then combined."""
    partials = []
    for number, group in enumerate(groups):
        partials.append(tmp_path / f"group{number}.npz")
        assert summary("partial", "--output", partials[-1], *group).returncode == 0
    return summary("combine", "--like", groups[0][0], "--mean", tmp_path / "mean.nii.gz",
                   "--sd", tmp_path / "sd.nii.gz", *partials)


@pytest.mark.parametrize("sizes", [[5], [2, 3], [1, 1, 3], [3, 1, 1]])
def test_mean_and_sd_of_maps_in_groups(tmp_path, sizes):
    rng = np.random.default_rng(3)
    stack = (rng.normal(size=(5, 4, 3, 6)) + 10).astype(np.float32)
    maps = []
    for number, data in enumerate(stack):
        maps.append(tmp_path / f"map{number}.nii.gz")
        save(data, maps[-1])
    bounds = np.cumsum([0] + sizes)
    result = statistics(tmp_path, [maps[a:b] for a, b in zip(bounds[:-1], bounds[1:])])
    assert result.returncode == 0, result.stderr
    np.testing.assert_allclose(nibabel.load(tmp_path / "mean.nii.gz").get_fdata(), stack.mean(axis=0), atol=1e-5)
    np.testing.assert_allclose(nibabel.load(tmp_path / "sd.nii.gz").get_fdata(), stack.std(axis=0, ddof=1),
                               atol=1e-5)


def test_one_map_has_no_spread(tmp_path):
    save(np.full((4, 3, 6), 0.5), tmp_path / "a.nii.gz")
    assert statistics(tmp_path, [[tmp_path / "a.nii.gz"]]).returncode == 0
    assert np.all(nibabel.load(tmp_path / "mean.nii.gz").get_fdata() == 0.5)
    assert np.all(nibabel.load(tmp_path / "sd.nii.gz").get_fdata() == 0)


def test_maps_on_different_grids_are_refused(tmp_path):
    save(np.zeros((4, 3, 6)), tmp_path / "a.nii.gz")
    save(np.zeros((4, 3, 5)), tmp_path / "b.nii.gz")
    result = summary("partial", "--output", tmp_path / "p.npz", tmp_path / "a.nii.gz", tmp_path / "b.nii.gz")
    assert result.returncode != 0 and "not on the grid of" in result.stderr
    assert not (tmp_path / "p.npz").exists()


def test_usage_passes_the_status_on_and_writes_nothing_on_failure(tmp_path):
    usage = [os.path.join(SCRIPTS, "usage.py"), str(tmp_path / "usage.tsv"), "--"]
    assert subprocess.run(["/usr/bin/python3"] + usage + ["sh", "-c", "exit 3"]).returncode == 3
    assert not (tmp_path / "usage.tsv").exists()
    # A child that holds 200 MB: the peak counts it.
    hold = "import time; b = bytearray(200 * 2**20); b[::4096] = b'x' * len(b[::4096]); time.sleep(0.2)"
    assert subprocess.run(["/usr/bin/python3"] + usage + ["/usr/bin/python3", "-c", hold]).returncode == 0
    header, values = (tmp_path / "usage.tsv").read_text().splitlines()
    row = dict(zip(header.split("\t"), map(float, values.split("\t"))))
    assert 200 < row["peak_rss_mb"] < 400 and row["s"] >= 0.2
