"""Synthetic registration runs for the tests of ostrand-qc.

A run folder is laid out the way ostrand leaves it: the resampled image, the two fields in
MetaImage files, metricvalues.csv and the program's standard output saved as ostrand.log.
The images are analytic functions of the world position, so every expected number is worked
out here without the program's code.
"""

import io
import json
import os
import subprocess
from html.parser import HTMLParser

import matplotlib.image
import nibabel
import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.environ.get("OSTRAND_QC") or os.path.join(HERE, os.pardir, os.pardir, "apps", "ostrand-qc", "ostrand-qc")

SHAPE = (20, 18, 14)
SPACING = np.array([1.5, 1.0, 2.0])
ORIGIN = np.array([-14.0, 9.0, -12.0])  # LPS, as the image library has it

TABLE_HEADER = ("Iteration, MSE before, Harmonic energy, min|Jac|, 0.2% |Jac|, 01% |Jac|, 99% |Jac|, "
                "99.8% |Jac|, max|Jac|, ratio(|Jac|<=0)")


def world_points(shape=SHAPE, spacing=SPACING, origin=ORIGIN):
    index = np.indices(shape, dtype=np.float64)
    return [origin[a] + spacing[a] * index[a] for a in range(3)]


def pattern(x, y, z):
    """A smooth image with structure along every axis."""
    return (100.0 + 60.0 * np.sin(x / 3.1) * np.cos(y / 2.3) + 40.0 * np.sin(z / 4.7 + 0.3)
            + 25.0 * np.cos((x + y) / 1.9))


def write_nifti(path, data, spacing=SPACING, origin=ORIGIN):
    affine = np.diag([-spacing[0], -spacing[1], spacing[2], 1.0])
    affine[:3, 3] = [-origin[0], -origin[1], origin[2]]  # nibabel's affines are RAS
    nibabel.save(nibabel.Nifti1Image(np.asarray(data, dtype=np.float32), affine), path)


def write_metaimage(path, field, spacing=SPACING, origin=ORIGIN):
    """A field of 3-vectors of doubles, the way the image library writes one."""
    header = ("ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
              "CompressedData = False\nTransformMatrix = 1 0 0 0 1 0 0 0 1\n"
              "Offset = %g %g %g\nCenterOfRotation = 0 0 0\nAnatomicalOrientation = RAI\n"
              "ElementSpacing = %g %g %g\nDimSize = %d %d %d\nElementNumberOfChannels = 3\n"
              "ElementType = MET_DOUBLE\nElementDataFile = LOCAL\n") % (
        tuple(origin) + tuple(spacing) + tuple(field.shape[:3]))
    with open(path, "wb") as stream:
        stream.write(header.encode("ascii"))
        # x fastest, the three components of a voxel together
        stream.write(np.ascontiguousarray(np.transpose(field, (2, 1, 0, 3)), dtype="<f8").tobytes())


def smooth_warp(amplitude=0.3):
    """The shift of the moving image (see make_run), found up to a smooth error."""
    x, y, z = world_points()
    return SHIFT + np.stack([amplitude * np.sin(y / 4.0), amplitude * np.cos(x / 5.0) * 0.8,
                             amplitude * np.sin((x + z) / 6.0) * 0.5], axis=-1)


def folding_warp():
    """Along x, u = a sin(2 pi i / 10) with a slope of -2 at its steepest: folds where the
    cosine is below -1/2 (det J = 1 + du/dx there)."""
    i = np.indices(SHAPE)[0].astype(np.float64)
    amplitude = 2.0 * SPACING[0] * 10 / (2 * np.pi)
    field = np.zeros(SHAPE + (3,))
    field[..., 0] = amplitude * np.sin(2 * np.pi * i / 10.0)
    return field


SHIFT = np.array([1.2, -0.8, 0.5])


def make_run(folder, field, mask=True, table=True, log=True, levels=(5, 3)):
    """Writes a run whose moving image is the pattern shifted by SHIFT and whose resampled
    image is that moving image at x + u(x)."""
    os.makedirs(folder, exist_ok=True)
    x, y, z = world_points()
    fixed = pattern(x, y, z)
    moving = pattern(x - SHIFT[0], y - SHIFT[1], z - SHIFT[2])
    resampled = pattern(x + field[..., 0] - SHIFT[0], y + field[..., 1] - SHIFT[1], z + field[..., 2] - SHIFT[2])
    write_nifti(os.path.join(folder, "fixed.nii.gz"), fixed)
    write_nifti(os.path.join(folder, "moving.nii.gz"), moving)
    write_nifti(os.path.join(folder, "output_image.nii.gz"), resampled)
    write_metaimage(os.path.join(folder, "output_displacement_field.mha"), field)
    write_metaimage(os.path.join(folder, "output_stationary_velocity_field.mha"), 0.5 * field)
    region = np.ones(SHAPE, dtype=bool)
    if mask:
        i, j, k = np.indices(SHAPE)
        region = ((i - 9.5) / 7.0) ** 2 + ((j - 8.0) / 6.0) ** 2 + ((k - 7.0) / 5.0) ** 2 <= 1.0
        write_nifti(os.path.join(folder, "mask.nii.gz"), region.astype(np.float32))
    if table:
        rows = []
        for level, count in enumerate(levels):
            for k in range(count):
                rows.append([k, 0.3 + 0.01 * k + 0.1 * level, 1e-4 * (k + 1), 0.9, 0.92, 0.95, 1.05, 1.08, 1.1, 0])
        with open(os.path.join(folder, "metricvalues.csv"), "w") as stream:
            stream.write(TABLE_HEADER + "\n")
            for row in rows:
                stream.write(", ".join("%g" % v for v in row) + "\n")
    if log:
        with open(os.path.join(folder, "ostrand.log"), "w") as stream:
            stream.write(summary_text("mask.nii.gz" if mask else "", levels))
    return {"fixed": fixed, "moving": moving, "resampled": resampled, "field": field, "region": region}


def summary_text(mask, levels):
    """The standard output of an ostrand run (rule 2) with relative paths."""
    iterations = "[ " + ", ".join(str(n) for n in levels) + " ]"
    return ("\nI/O PARAMETERS\n"
            "  Fixed image path                             : fixed.nii.gz\n"
            "  Moving image path                            : moving.nii.gz\n"
            "  Output image path                            : output_image.nii.gz\n"
            "  Mask image path                            : %s\n"
            "  Output transformation path                   : output_stationary_velocity_field.mha\n"
            "  Output displacement field path               : output_displacement_field.mha\n"
            "\nMETHOD PARAMETERS\n"
            "  Iterations                                   : %s\n"
            "  Similarity metric:                           : LCC\n"
            "  Similarity Criterion standard deviation      : 3 (world unit)\n"
            "  Trade-off parameter                          : 0.15\n"
            "  Boundary Checking                            : true\n"
            "Regularizer: Gaussian Convolution \n"
            "  Stationary velocity field standard deviation : 1.5 (world unit)\n"
            "  Update field standard deviation              : 0 (world unit)\n"
            "  Terms in BCH expansion                       : 2\n\n"
            "  Interpolator type                     : linear\n"
            "STARTING MAIN PROGRAM\n"
            "  Registering images                    : OK\n"
            "  Writing stationary velocity field     : OK\n"
            "  Writing displacement field            : OK\n"
            "  Writing image                        : OK\n\n") % (mask, iterations)


def run_qc(*args, check=True):
    result = subprocess.run(["/usr/bin/python3", PROGRAM] + [str(a) for a in args],
                            capture_output=True, text=True, timeout=300)
    if check and result.returncode != 0:
        raise AssertionError("ostrand-qc failed (%d):\n%s\n%s" % (result.returncode, result.stdout, result.stderr))
    return result


def load_summary(report_dir):
    with open(os.path.join(report_dir, "summary.json")) as stream:
        return json.load(stream)


class PageCells(HTMLParser):
    """Collects the numbers of a page (cells with data-key) and the elements with an id."""

    def __init__(self):
        super().__init__()
        self.values = {}
        self.texts = {}
        self.ids = {}
        self._open = None
        self._id_stack = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "data-key" in attrs:
            self._open = attrs["data-key"]
            self.values.setdefault(self._open, []).append(attrs.get("data-value", ""))
            self.texts.setdefault(self._open, []).append("")
        if "id" in attrs:
            self.ids[attrs["id"]] = attrs
            self._id_stack.append((tag, attrs["id"]))
            self.ids[attrs["id"]]["_text"] = ""

    def handle_endtag(self, tag):
        if self._open and tag == "td":
            self._open = None
        if self._id_stack and self._id_stack[-1][0] == tag:
            self._id_stack.pop()

    def handle_data(self, data):
        if self._open:
            self.texts[self._open][-1] += data
        for _, ident in self._id_stack:
            self.ids[ident]["_text"] += data


def parse_page(path):
    parser = PageCells()
    with open(path, encoding="utf-8") as stream:
        parser.feed(stream.read())
    return parser


RUNS = {
    "subject-a": lambda: smooth_warp(0.2),
    "subject-b": folding_warp,
    "subject-c": lambda: smooth_warp(0.9),
    "subject-d": lambda: smooth_warp(0.0) - 2 * SHIFT,  # gone the wrong way
}


def make_cohort(root):
    """Runs of differing quality under one folder, and the cohort page of them all."""
    for name, warp in RUNS.items():
        make_run(str(root / name), warp())
    result = run_qc("--cohort", *[root / name for name in RUNS], "-o", root / "index")
    return root, result


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    return make_cohort(tmp_path_factory.mktemp("cohort"))


@pytest.fixture(scope="module")
def browser():
    """A headless Chromium for the module's tests, or a skip that says why there is none."""
    from browser import Browser, BrowserUnavailable

    try:
        instance = Browser()
    except BrowserUnavailable as error:
        pytest.skip("Chromium cannot start here, the page is not checked in a browser: %s" % error)
    yield instance
    instance.close()


def assert_clean_load(browser, page):
    """The page loads from disk with no console error and fetches nothing from a network."""
    browser.open(page)
    assert browser.problems() == []
    remote = [url[:80] for url in browser.requests() if not url.startswith(("file:", "data:"))]
    assert remote == []
    assert browser.requests()[0] == "file://" + os.path.abspath(page)


def assert_not_blank(png_bytes, min_height):
    picture = matplotlib.image.imread(io.BytesIO(png_bytes), format="png")[..., :3]
    assert picture.shape[0] >= min_height
    colours = np.unique((picture[::4, ::4] * 255).astype(np.uint8).reshape(-1, 3), axis=0)
    assert len(colours) > 100, "the screenshot is (nearly) blank"
    assert picture.std() > 0.05
