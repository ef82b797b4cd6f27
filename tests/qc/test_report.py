"""The report of one run: files written, numbers against values worked out here, folds,
the progress table, the parameter summary, the inputs' grids and the errors."""

import math
import os
import shutil
import subprocess

import matplotlib.image
import nibabel
import numpy as np
import pytest

from conftest import (ORIGIN, SHAPE, SPACING, folding_warp, load_summary, make_run, parse_page, pattern,
                      run_qc, smooth_warp, world_points, write_metaimage, write_nifti)

FIGURES = ["alignment_before.png", "alignment_after.png", "checkerboard.png", "jacobian.png",
           "deformed_grid.png", "convergence.png", "thumbnail.png"]
FOLD_COLOUR = np.array([0.2, 1.0, 0.2])


# --- Values worked out without the program -------------------------------------------------

def determinant(field, spacing):
    """det(I + grad u): central differences, the border voxel repeated, np.linalg.det."""
    padded = np.pad(field, [(1, 1), (1, 1), (1, 1), (0, 0)], mode="edge")
    matrix = np.empty(field.shape[:3] + (3, 3))
    for axis in range(3):
        ahead = [slice(1, -1)] * 3
        behind = [slice(1, -1)] * 3
        ahead[axis] = slice(2, None)
        behind[axis] = slice(0, -2)
        matrix[..., axis, :] = (padded[tuple(ahead)] - padded[tuple(behind)]) / (2 * spacing[axis])
    return np.linalg.det(matrix + np.eye(3))


def local_correlation(fixed, moving, region, sigma_mm, spacing):
    """Mean local correlation: one explicit 3-D Gaussian window, summed offset by offset."""
    sigma = sigma_mm / np.asarray(spacing)
    radius = [int(math.ceil(3 * s)) for s in sigma]
    images = []
    for a in (fixed, moving):
        mean, std = a[region].mean(), a[region].std()
        images.append((a - mean) / std)
    f, m = images
    sources = [f, m, f * f, m * m, f * m, np.ones_like(f)]
    padded = [np.pad(s, [(r, r) for r in radius]) for s in sources]
    sums = [np.zeros(f.shape) for _ in sources]
    nx, ny, nz = f.shape
    for dx in range(-radius[0], radius[0] + 1):
        for dy in range(-radius[1], radius[1] + 1):
            for dz in range(-radius[2], radius[2] + 1):
                w = math.exp(-0.5 * ((dx / sigma[0]) ** 2 + (dy / sigma[1]) ** 2 + (dz / sigma[2]) ** 2))
                window = (slice(radius[0] + dx, radius[0] + dx + nx), slice(radius[1] + dy, radius[1] + dy + ny),
                          slice(radius[2] + dz, radius[2] + dz + nz))
                for total, p in zip(sums, padded):
                    total += w * p[window]
    mf, mm, mff, mmm, mfm = [s / sums[5] for s in sums[:5]]
    var_f, var_m, cov = mff - mf * mf, mmm - mm * mm, mfm - mf * mm
    valid = region & (var_f > 1e-6) & (var_m > 1e-6)
    return float(np.mean(cov[valid] / np.sqrt(var_f[valid] * var_m[valid])))


def expected_numbers(run, sigma=3.0):
    fixed, region, field = run["fixed"], run["region"], run["field"]
    det = determinant(field, SPACING)
    lengths = np.linalg.norm(field, axis=-1)[region]
    return {
        "lcc_before": local_correlation(fixed, run["moving"], region, sigma, SPACING),
        "lcc_after": local_correlation(fixed, run["resampled"], region, sigma, SPACING),
        "msd_before": float(np.mean((fixed - run["moving"])[region] ** 2)),
        "msd_after": float(np.mean((fixed - run["resampled"])[region] ** 2)),
        "displacement_mean": float(lengths.mean()),
        "displacement_p95": float(np.percentile(lengths, 95)),
        "displacement_max": float(lengths.max()),
        "jacobian_min": float(det.min()),
        "jacobian_max": float(det.max()),
        "folded_voxels": int(np.sum(det <= 0)),
        "folded_fraction": float(np.sum(det <= 0)) / det.size,
        "velocity_max": float(np.linalg.norm(0.5 * field, axis=-1).max()),
        "mask_voxels": int(region.sum()),
    }


def fold_coloured_pixels(path):
    picture = matplotlib.image.imread(path)[..., :3]
    return int(np.sum(np.all(np.abs(picture - FOLD_COLOUR) < 0.02, axis=-1)))


# --- Tests ------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def smooth_run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("smooth")
    run = make_run(str(folder), smooth_warp())
    result = run_qc(folder)
    return folder, run, result


def test_report_and_figures_are_written(smooth_run):
    folder, _, result = smooth_run
    report = folder / "qc" / "report.html"
    assert result.stdout.strip() == str(report)
    for name in FIGURES:
        picture = matplotlib.image.imread(str(folder / "qc" / name))
        # the thumbnail keeps the voxels of the small test image; the figures are larger
        assert min(picture.shape[:2]) >= (min(SHAPE[:2]) if name == "thumbnail.png" else 100), name
        assert np.ptp(picture[..., :3]) > 0.2, name + " is blank"
    page = report.read_text()
    # self-contained: every picture is embedded, nothing is fetched
    assert page.count('src="data:image/png;base64,') == 6
    assert "http://" not in page and "https://" not in page


def test_numbers_equal_values_worked_out_independently(smooth_run):
    folder, run, _ = smooth_run
    expected = expected_numbers(run)
    numbers = load_summary(str(folder / "qc"))["numbers"]
    cells = parse_page(str(folder / "qc" / "report.html"))
    for key, value in expected.items():
        assert numbers[key] == pytest.approx(value, rel=2e-5, abs=1e-9), key
        if key in cells.values:
            assert float(cells.values[key][0]) == numbers[key], key
            shown = cells.texts[key][0].replace(" mm", "")
            assert float(shown) == pytest.approx(value, rel=1e-5, abs=1e-9), key
    # the registration brought the images together, and the page says so with its numbers
    assert numbers["lcc_after"] > numbers["lcc_before"]
    assert numbers["msd_after"] < numbers["msd_before"]
    assert cells.ids["fold-flag"]["class"] == "flag good"
    assert "lcc-flag" not in cells.ids


def test_parameter_summary_and_progress_table_are_shown(smooth_run):
    folder, _, _ = smooth_run
    cells = parse_page(str(folder / "qc" / "report.html"))
    parameters = cells.ids["parameters"]["_text"]
    for text in ("Similarity metric:", "LCC", "[ 5, 3 ]", "Trade-off parameter", "0.15", "Regularizer: Gaussian"):
        assert text in parameters
    summary = load_summary(str(folder / "qc"))
    assert summary["numbers"]["iterations"] == 8
    assert summary["numbers"]["levels"] == 2
    assert summary["numbers"]["final_metric"] == pytest.approx(0.3 + 0.02 + 0.1)
    assert "no-table" not in cells.ids
    # the paths of the log are relative to the run folder
    assert summary["inputs"]["mask"] == str(folder / "mask.nii.gz")


def test_a_fold_is_flagged_counted_and_painted(tmp_path, smooth_run):
    run = make_run(str(tmp_path), folding_warp(), mask=False)
    run_qc(tmp_path, "-o", tmp_path / "report")
    expected = expected_numbers(run)
    assert expected["folded_voxels"] > 0
    numbers = load_summary(str(tmp_path / "report"))["numbers"]
    assert numbers["folded_voxels"] == expected["folded_voxels"]
    assert numbers["folded_fraction"] == pytest.approx(expected["folded_fraction"])
    assert numbers["jacobian_min"] == pytest.approx(expected["jacobian_min"], rel=1e-9)
    cells = parse_page(str(tmp_path / "report" / "report.html"))
    flag = cells.ids["fold-flag"]
    assert flag["class"] == "flag bad"
    assert "%d voxels" % expected["folded_voxels"] in flag["_text"]
    # the legend shows the colour too: the folded voxels add to it
    legend_only = fold_coloured_pixels(str(smooth_run[0] / "qc" / "jacobian.png"))
    assert fold_coloured_pixels(str(tmp_path / "report" / "jacobian.png")) > legend_only + 100


@pytest.mark.parametrize("case", ["no table", "no log"])
def test_runs_without_table_or_log(tmp_path, case):
    run = make_run(str(tmp_path), smooth_warp(), mask=False, table=case != "no table", log=case != "no log")
    args = [tmp_path]
    if case == "no log":
        args += ["-f", tmp_path / "fixed.nii.gz", "-m", tmp_path / "moving.nii.gz"]
    run_qc(*args)
    cells = parse_page(str(tmp_path / "qc" / "report.html"))
    written = os.listdir(tmp_path / "qc")
    if case == "no table":
        assert "metricvalues.csv" in cells.ids["no-table"]["_text"]
        assert "convergence.png" not in written
    else:
        assert "parameters" not in cells.ids
        assert "convergence.png" in written
    assert load_summary(str(tmp_path / "qc"))["numbers"]["msd_after"] == pytest.approx(
        float(np.mean((run["fixed"] - run["resampled"]) ** 2)), rel=1e-5)


def _moving_on_other_grid(folder, case):
    """Writes the moving image with another grid; returns the moving image the program must
    see on the fixed grid."""
    x, y, z = world_points()
    moved = pattern(x - 1.2, y + 0.8, z - 0.5)
    if case == "two voxels along x":
        origin = ORIGIN + np.array([2 * SPACING[0], 0, 0])
        shape = (SHAPE[0] - 2,) + SHAPE[1:]
        xm, ym, zm = world_points(shape, SPACING, origin)
        write_nifti(os.path.join(folder, "moving.nii.gz"), pattern(xm - 1.2, ym + 0.8, zm - 0.5), SPACING, origin)
        moved[:2] = 0  # before the moving image starts
        return moved
    if case == "half a voxel along x":
        origin = ORIGIN + np.array([0.5 * SPACING[0], 0, 0])
        xm, ym, zm = world_points(SHAPE, SPACING, origin)
        values = pattern(xm - 1.2, ym + 0.8, zm - 0.5)
        write_nifti(os.path.join(folder, "moving.nii.gz"), values, SPACING, origin)
        expected = np.empty(SHAPE)
        expected[0] = values[0]  # half a voxel out: the border value
        expected[1:] = 0.5 * (values[:-1] + values[1:])
        return expected
    # the same world image stored with the x axis reversed and the y and z axes exchanged
    values = np.transpose(moved[::-1], (0, 2, 1))
    affine = np.zeros((4, 4))
    affine[3, 3] = 1
    affine[0, 0] = SPACING[0]  # RAS: x runs the other way
    affine[1, 2] = -SPACING[1]
    affine[2, 1] = SPACING[2]
    last_x = ORIGIN[0] + (SHAPE[0] - 1) * SPACING[0]
    affine[:3, 3] = [-last_x, -ORIGIN[1], ORIGIN[2]]
    nibabel.save(nibabel.Nifti1Image(values.astype(np.float32), affine), os.path.join(folder, "moving.nii.gz"))
    return moved


@pytest.mark.parametrize("case", ["two voxels along x", "half a voxel along x", "other storage order"])
def test_moving_image_on_another_grid_is_compared_by_world_position(tmp_path, case):
    run = make_run(str(tmp_path), smooth_warp(), mask=False)
    before = _moving_on_other_grid(str(tmp_path), case)
    run_qc(tmp_path)
    numbers = load_summary(str(tmp_path / "qc"))["numbers"]
    expected = float(np.mean((run["fixed"] - before) ** 2))
    assert numbers["msd_before"] == pytest.approx(expected, rel=1e-5, abs=1e-6)


@pytest.mark.parametrize("case, message", [
    ("field on another grid", "not on the fixed image's grid"),
    ("no displacement field", "does not exist"),
    ("no fixed image known", "The fixed image is not known"),
    ("displacement field is a scalar image", "not a field of 3-vectors"),
    ("empty mask", "is not above 0 at any voxel"),
])
def test_errors_are_reported(tmp_path, case, message):
    run = make_run(str(tmp_path), smooth_warp(), mask=case == "empty mask", log=case != "no fixed image known")
    if case == "empty mask":
        write_nifti(str(tmp_path / "mask.nii.gz"), np.zeros(SHAPE))
    field = str(tmp_path / "output_displacement_field.mha")
    if case == "field on another grid":
        write_metaimage(field, run["field"][:-1])
    elif case == "no displacement field":
        os.remove(field)
    elif case == "displacement field is a scalar image":
        os.remove(field)
        shutil.copy(str(tmp_path / "fixed.nii.gz"), str(tmp_path / "field.nii.gz"))
    args = [tmp_path]
    if case == "displacement field is a scalar image":
        args += ["--output-displacement-field", tmp_path / "field.nii.gz"]
    result = run_qc(*args, check=False)
    assert result.returncode == 1
    assert result.stderr.startswith("Error: ") and message in result.stderr
    assert not (tmp_path / "qc" / "report.html").exists()


def _ostrand():
    path = os.environ.get("OSTRAND", "")
    return path if path and os.access(path, os.X_OK) else ""


def _read_field(path):
    """A MetaImage field of doubles as ostrand writes it (uncompressed, data after the header)."""
    with open(path, "rb") as stream:
        raw = stream.read()
    marker = b"ElementDataFile = LOCAL\n"
    header = raw[:raw.index(marker)].decode()
    size = [int(v) for v in header.split("DimSize = ")[1].split("\n")[0].split()]
    data = np.frombuffer(raw[raw.index(marker) + len(marker):], dtype="<f8")
    return np.transpose(data.reshape(size[2], size[1], size[0], 3), (2, 1, 0, 3))


@pytest.mark.skipif(not _ostrand(), reason="OSTRAND does not name the built ostrand program")
def test_report_of_a_real_ostrand_run(tmp_path):
    shape = (16, 16, 16)
    spacing = np.array([2.0, 2.0, 2.0])
    origin = np.array([-16.0, -16.0, -16.0])
    x, y, z = world_points(shape, spacing, origin)
    write_nifti(str(tmp_path / "fixed.nii.gz"), pattern(x, y, z), spacing, origin)
    write_nifti(str(tmp_path / "moving.nii.gz"), pattern(x - 1.0, y + 0.5, z), spacing, origin)
    with open(tmp_path / "ostrand.log", "w") as log:
        subprocess.run([_ostrand(), "-f", "fixed.nii.gz", "-m", "moving.nii.gz", "-r", "2", "-V", "-a", "3x2"],
                       cwd=str(tmp_path), stdout=log, stderr=subprocess.STDOUT, check=True, timeout=300)
    run_qc(tmp_path)
    summary = load_summary(str(tmp_path / "qc"))
    numbers = summary["numbers"]
    assert (numbers["iterations"], numbers["levels"]) == (5, 2)
    assert summary["log_completed"] is True
    det = determinant(_read_field(str(tmp_path / "output_displacement_field.mha")), spacing)
    assert numbers["jacobian_min"] == pytest.approx(det.min(), rel=1e-9)
    assert numbers["folded_voxels"] == int(np.sum(det <= 0))
    cells = parse_page(str(tmp_path / "qc" / "report.html"))
    assert "[ 3, 2 ]" in cells.ids["parameters"]["_text"]
    assert "Interpolator type" in cells.ids["parameters"]["_text"]


def test_flat_background_is_left_out_of_the_local_correlation(tmp_path):
    """Where an image is constant the local correlation is undefined: those voxels must not
    turn the mean into NaN, and the rest must still count."""
    run = make_run(str(tmp_path), smooth_warp(), mask=False)
    for key, name in (("fixed", "fixed.nii.gz"), ("moving", "moving.nii.gz"), ("resampled", "output_image.nii.gz")):
        run[key] = run[key].copy()
        run[key][:8] = 0.0  # a background slab, wider than the window
        write_nifti(str(tmp_path / name), run[key])
    run_qc(tmp_path)
    numbers = load_summary(str(tmp_path / "qc"))["numbers"]
    for key in ("lcc_before", "lcc_after"):
        expected = expected_numbers(run)[key]
        assert math.isfinite(numbers[key])
        assert numbers[key] == pytest.approx(expected, rel=2e-5), key
