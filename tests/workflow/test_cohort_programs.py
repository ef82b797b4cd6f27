"""The cohort workflow with the real ostrand-apply and ostrand-qc, where this tree has them."""

import os

import nibabel
import numpy as np
import pytest

from conftest import snakemake, write_config

SUBJECTS = ["sub-01", "sub-02", "sub-03", "sub-04"]


def optional_program(variable, name):
    path = os.environ.get(variable, "")
    if not (path and os.access(path, os.X_OK)):
        pytest.skip(f"{name} is not in this tree ({variable} not set by CMake): its rules are tested with a "
                    f"stand-in only")
    return path


def test_labels_and_reports_with_the_real_programs(study, tmp_path):
    apply = optional_program("OSTRAND_APPLY", "ostrand-apply")
    qc = optional_program("OSTRAND_QC", "ostrand-qc")
    config = write_config(str(tmp_path), study, apply=apply, qc=qc)
    snakemake(str(tmp_path), config)
    out = tmp_path / "out"
    template_labels = nibabel.load(os.path.join(study["root"], "labels.nii.gz"))
    expected = np.asarray(template_labels.dataobj)
    for subject in SUBJECTS:
        image = nibabel.load(out / "subjects" / subject / "labels.nii.gz")
        subject_image = nibabel.load(study["images"][subject])
        assert image.shape == subject_image.shape and np.allclose(image.affine, subject_image.affine)
        labels = np.asarray(image.dataobj)
        assert labels.dtype == np.uint8
        assert set(np.unique(labels)) == set(np.unique(expected))
        for label in np.unique(expected)[1:]:
            # A smooth warp of a few mm moves the labels, it does not make or lose much of one.
            assert abs(np.sum(labels == label) / np.sum(expected == label) - 1) < 0.2, (subject, label)
        assert (out / "subjects" / subject / "qc" / "report.html").stat().st_size > 0
    index = (out / "cohort" / "qc" / "index.html").read_text()
    for subject in SUBJECTS:
        assert f"subjects/{subject}/qc/report.html" in index
