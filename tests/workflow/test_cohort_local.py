"""The cohort workflow run on this machine, end to end, on four synthetic subjects."""

import base64
import math
import os
import signal
import subprocess
import time

import nibabel
import numpy as np
import pytest
import yaml

from conftest import (ITERATIONS, REPOSITORY, SNAKEFILE, SNAKEMAKE, copy_tree, jobs_run, modification_times,
                      snakemake, write_config)

SUBJECTS = ["sub-01", "sub-02", "sub-03", "sub-04"]
PER_SUBJECT = ["warped.nii.gz", "velocity.nii.gz", "displacement.nii.gz", "metricvalues.csv",
               "register_usage.tsv", "log_jacobian.nii.gz", "log_jacobian_usage.tsv", "row.csv"]


def array(path):
    data = np.asarray(nibabel.load(path).dataobj, dtype=np.float64)
    return data[:, :, :, 0, :] if data.ndim == 5 else data


def table(path):
    import csv
    with open(path, newline="") as stream:
        return list(csv.DictReader(stream))


def tab_row(path):
    with open(path) as stream:
        header, values = stream.read().splitlines()[:2]
    return dict(zip(header.split("\t"), values.split("\t")))


@pytest.fixture(scope="module")
def local_run(study, tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("local"))
    config = write_config(folder, study)
    result = snakemake(folder, config)
    return {"folder": folder, "config": config, "out": os.path.join(folder, "out"), "output": result.stdout}


def test_every_output_is_written(local_run, study):
    out = local_run["out"]
    for subject in SUBJECTS:
        for name in PER_SUBJECT:
            path = os.path.join(out, "subjects", subject, name)
            assert os.path.getsize(path) > 0, path
        for rule in ("register", "log_jacobian"):
            assert os.path.isfile(os.path.join(out, "benchmarks", rule, f"{subject}.tsv"))
        with open(os.path.join(out, "logs", "register", f"{subject}.log")) as log:
            assert "Writing image" in log.read()
    assert [row["subject"] for row in table(os.path.join(out, "cohort", "subjects.csv"))] == SUBJECTS
    for name in ("log_jacobian_mean.nii.gz", "log_jacobian_sd.nii.gz"):
        image = nibabel.load(os.path.join(out, "cohort", name))
        assert image.shape == nibabel.load(os.path.join(study["root"], "template.nii.gz")).shape
    # Nothing half-written or misplaced: ostrand's table went into the subject's folder.
    leftovers = [name for name in modification_times(local_run["folder"])
                 if ".partial-" in name or name == "metricvalues.csv"]
    assert leftovers == []
    # The programs that are not there are reported, and their outputs are not asked for.
    assert "Skipped, no ostrand-apply" in local_run["output"]
    assert "Skipped, no ostrand-qc" in local_run["output"]
    assert not any(os.path.exists(os.path.join(out, "subjects", s, "labels.nii.gz")) for s in SUBJECTS)


def determinant(field, spacing):
    """det(I + grad u), derivatives along the axes in mm (an independent computation)."""
    gradient = np.stack([np.stack(np.gradient(field[..., c], *spacing), axis=-1) for c in range(3)], axis=-2)
    return np.linalg.det(gradient + np.eye(3))


def test_table_matches_each_subjects_outputs(local_run, study):
    out = local_run["out"]
    root = study["root"]
    template = array(os.path.join(root, "template.nii.gz"))
    mask = array(os.path.join(root, "mask.nii.gz")) > 0
    rows = {row["subject"]: row for row in table(os.path.join(out, "cohort", "subjects.csv"))}
    for subject in SUBJECTS:
        row = {key: float(value) for key, value in rows[subject].items() if key != "subject"}
        folder = os.path.join(out, "subjects", subject)
        warped = array(os.path.join(folder, "warped.nii.gz"))
        before = array(study["images"][subject])  # on the template grid already
        assert row["ncc_before"] == pytest.approx(np.corrcoef(template[mask], before[mask])[0, 1], rel=1e-9)
        assert row["ncc_after"] == pytest.approx(np.corrcoef(template[mask], warped[mask])[0, 1], rel=1e-9)
        assert row["msd_after"] == pytest.approx(np.mean((template[mask] - warped[mask]) ** 2), rel=1e-9)
        assert row["ncc_after"] > row["ncc_before"]
        field = array(os.path.join(folder, "displacement.nii.gz"))
        spacing = nibabel.load(os.path.join(folder, "displacement.nii.gz")).header.get_zooms()[:3]
        jacobian = determinant(field, spacing)
        assert row["folded_fraction"] == pytest.approx(np.mean(jacobian <= 0), abs=1e-12)
        assert row["jacobian_min"] == pytest.approx(jacobian.min(), rel=1e-9)
        assert row["jacobian_max"] == pytest.approx(jacobian.max(), rel=1e-9)
        assert row["displacement_max_mm"] == pytest.approx(np.linalg.norm(field, axis=-1).max(), rel=1e-9)
        assert row["displacement_max_mm"] > 0
        log_jacobian = array(os.path.join(folder, "log_jacobian.nii.gz"))
        assert row["log_jacobian_mean"] == pytest.approx(log_jacobian[mask].mean(), rel=1e-6)
        metrics = table(os.path.join(folder, "metricvalues.csv"))
        assert row["metric_first"] == float(metrics[0][" MSE before"])
        assert row["metric_last"] == float(metrics[-1][" MSE before"])
        usage = tab_row(os.path.join(folder, "register_usage.tsv"))
        assert row["register_s"] == float(usage["s"]) and row["register_peak_rss_mb"] == float(usage["peak_rss_mb"])
        assert row["register_peak_rss_mb"] > 10
        benchmark = tab_row(os.path.join(out, "benchmarks", "register", f"{subject}.tsv"))
        assert row["register_benchmark_s"] == float(benchmark["s"])


def test_registration_equals_a_run_of_its_own(local_run, study, tmp_path):
    """The workflow's outputs for one subject are those of ostrand and ferrow run by hand."""
    root = study["root"]
    environment = dict(os.environ, ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS="4")
    subprocess.run([study["ostrand"], "-f", f"{root}/template.nii.gz", "-m", study["images"]["sub-02"], "-r", "2",
                    *ITERATIONS.split(), "-V", "-M", f"{root}/mask.nii.gz", "-i", "warped.nii.gz",
                    "-t", "velocity.nii.gz", "--output-displacement-field", "displacement.nii.gz"],
                   cwd=tmp_path, check=True, stdout=subprocess.DEVNULL, env=environment)
    subprocess.run([study["ferrow"], "-i", "velocity.nii.gz", "-o", "log_jacobian.nii.gz"], cwd=tmp_path, check=True)
    folder = os.path.join(local_run["out"], "subjects", "sub-02")
    for name in ("warped.nii.gz", "velocity.nii.gz", "displacement.nii.gz", "log_jacobian.nii.gz"):
        np.testing.assert_allclose(array(os.path.join(folder, name)), array(os.path.join(tmp_path, name)),
                                   rtol=1e-9, atol=1e-9, err_msg=name)
    with open(os.path.join(folder, "metricvalues.csv")) as ours, open(tmp_path / "metricvalues.csv") as theirs:
        assert ours.read() == theirs.read()


def test_log_jacobian_mean_and_sd_over_the_cohort(local_run):
    out = local_run["out"]
    maps = np.stack([array(os.path.join(out, "subjects", s, "log_jacobian.nii.gz")) for s in SUBJECTS])
    mean = array(os.path.join(out, "cohort", "log_jacobian_mean.nii.gz"))
    sd = array(os.path.join(out, "cohort", "log_jacobian_sd.nii.gz"))
    np.testing.assert_allclose(mean, maps.mean(axis=0), atol=1e-6)
    np.testing.assert_allclose(sd, maps.std(axis=0, ddof=1), atol=1e-6)
    assert sd.max() > 0


def test_second_run_does_nothing(local_run):
    before = modification_times(local_run["out"])
    result = snakemake(local_run["folder"], local_run["config"])
    assert "Nothing to be done" in result.stdout
    assert jobs_run(result.stdout) == []
    assert modification_times(local_run["out"]) == before


@pytest.mark.parametrize("deleted, redone, may_follow", [
    # ferrow's map of one subject: that job, then only what reads it.
    ("subjects/sub-03/log_jacobian.nii.gz", {("log_jacobian", "sub-03")},
     {("subject_row", "sub-03"), ("log_jacobian_partial_sums", None), ("log_jacobian_statistics", None),
      ("cohort_table", None)}),
    # One registration: that subject's chain, and the cohort files.
    ("subjects/sub-02/warped.nii.gz", {("register", "sub-02")},
     {("log_jacobian", "sub-02"), ("subject_row", "sub-02"), ("log_jacobian_partial_sums", None),
      ("log_jacobian_statistics", None), ("cohort_table", None)}),
    ("cohort/subjects.csv", {("cohort_table", None)}, set()),
])
def test_deleted_output_is_redone_alone(local_run, deleted, redone, may_follow):
    out = local_run["out"]
    before = modification_times(out)
    os.remove(os.path.join(out, deleted))
    result = snakemake(local_run["folder"], local_run["config"])
    jobs = set(jobs_run(result.stdout))
    assert redone <= jobs <= redone | may_follow, result.stdout[-3000:]
    assert os.path.isfile(os.path.join(out, deleted))
    touched = {subject for _, subject in jobs} | {None}
    after = modification_times(out)
    for name, time in before.items():
        subject = name.split(os.sep)[1] if name.startswith("subjects" + os.sep) else None
        if subject not in touched:
            assert after[name] == time, f"{name} was rewritten"


FAILING_OSTRAND = """#!/bin/sh
# ostrand that dies halfway through for one subject, after writing part of an output.
case "$*" in
  *{subject}*) for a in "$@"; do [ "$prev" = "-t" ] && echo partial > "$a"; prev="$a"; done; exit 1 ;;
esac
exec {ostrand} "$@"
"""


def test_failed_job_leaves_nothing_and_is_redone_alone(study, tmp_path):
    failing = tmp_path / "ostrand"
    failing.write_text(FAILING_OSTRAND.format(subject="sub-03", ostrand=study["ostrand"]))
    failing.chmod(0o755)
    config = write_config(str(tmp_path), study, extra="")
    with open(config) as stream:
        text = stream.read().replace(f"ostrand: {study['ostrand']}", f"ostrand: {failing}")
    crash_config = tmp_path / "crash.yaml"
    crash_config.write_text(text)
    result = snakemake(str(tmp_path), str(crash_config), check=False)
    assert result.returncode != 0
    out = tmp_path / "out"
    for subject in ("sub-01", "sub-02", "sub-04"):
        assert (out / "subjects" / subject / "row.csv").is_file(), "the other subjects go on"
    # The failed registration left no output under its final name.
    assert not any((out / "subjects" / "sub-03").glob("*.nii.gz")) if (out / "subjects" / "sub-03").exists() else True
    assert not (out / "cohort" / "subjects.csv").exists()
    result = snakemake(str(tmp_path), config)
    jobs = set(jobs_run(result.stdout))
    assert ("register", "sub-03") in jobs
    assert {subject for _, subject in jobs} <= {"sub-03", None}
    assert len(table(out / "cohort" / "subjects.csv")) == 4


HANGING_OSTRAND = """#!/bin/sh
# ostrand that hangs for one subject, after writing part of an output, until it is killed.
case "$*" in
  *{subject}*) for a in "$@"; do [ "$prev" = "-t" ] && echo partial > "$a"; prev="$a"; done
               touch {marker}; exec sleep 600 ;;
esac
exec {ostrand} "$@"
"""


def unfinished_outputs(folder):
    """The outputs of the jobs Snakemake counts as running (its records of incomplete files:
    the path in URL-safe base64, long ones split over folders whose names start with @)."""
    root = os.path.join(folder, ".snakemake", "incomplete")
    paths = []
    for base, _, files in os.walk(root):
        for name in files:
            if name != "migration_underway":
                parts = os.path.relpath(os.path.join(base, name), root).split(os.sep)
                paths.append(base64.urlsafe_b64decode("".join(p.lstrip("@") for p in parts)).decode())
    return paths


def test_killed_run_is_redone_for_what_it_left_unfinished(study, tmp_path):
    """The whole run is killed (SIGKILL) while one registration is under way."""
    marker = tmp_path / "hanging"
    hanging = tmp_path / "ostrand"
    hanging.write_text(HANGING_OSTRAND.format(subject="sub-03", ostrand=study["ostrand"], marker=marker))
    hanging.chmod(0o755)
    config = write_config(str(tmp_path), study)
    with open(config) as stream:
        text = stream.read().replace(f"ostrand: {study['ostrand']}", f"ostrand: {hanging}")
    hang_config = tmp_path / "hang.yaml"
    hang_config.write_text(text)
    out = tmp_path / "out"
    command = [SNAKEMAKE, "-s", SNAKEFILE, "--profile", os.path.join(REPOSITORY, "workflow", "profiles", "local"),
               "--configfile", str(hang_config), "--cores", "4"]
    run = subprocess.Popen(command, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
    others = [out / "subjects" / s / "row.csv" for s in ("sub-01", "sub-02", "sub-04")]
    deadline = time.monotonic() + 120
    # Killed once the other subjects are done (Snakemake has recorded their jobs as finished).
    while not (marker.exists() and all(path.exists() for path in others)
               and all("sub-03" in path for path in unfinished_outputs(tmp_path))):
        assert run.poll() is None and time.monotonic() < deadline, "the run ended or took too long"
        time.sleep(0.2)
    os.killpg(run.pid, signal.SIGKILL)
    run.wait()
    assert not (out / "subjects" / "sub-03" / "velocity.nii.gz").exists()
    # A killed run leaves Snakemake's lock on the folder: the user lifts it once.
    assert "--unlock" in snakemake(str(tmp_path), config, check=False).stdout
    snakemake(str(tmp_path), config, "--unlock")
    result = snakemake(str(tmp_path), config)
    jobs = set(jobs_run(result.stdout))
    assert ("register", "sub-03") in jobs
    assert {subject for _, subject in jobs} <= {"sub-03", None}
    assert len(table(out / "cohort" / "subjects.csv")) == 4


STUB = """#!/usr/bin/python3
# Stand-in for {name}: records its arguments, writes the outputs it is asked for.
import os, shutil, sys
arguments = sys.argv[1:]
with open({record!r}, "a") as stream:
    stream.write(" ".join(arguments) + "\\n")
def value(option):
    return arguments[arguments.index(option) + 1]
if "--cohort" in arguments:
    open(os.path.join(value("-o"), "index.html"), "w").write("index")
elif "-r" in arguments:
    shutil.copy(value("-i"), value("-o"))
else:
    os.makedirs(value("-o"))
    open(os.path.join(value("-o"), "report.html"), "w").write("report")
"""


def test_optional_programs_run_when_present(local_run, study, tmp_path):
    """With ostrand-apply and ostrand-qc, their rules run on the existing registrations."""
    folder = str(tmp_path / "run")
    copy_tree(local_run["folder"], folder)
    stubs = {}
    for name in ("ostrand-apply", "ostrand-qc"):
        path = tmp_path / name
        path.write_text(STUB.format(name=name, record=str(tmp_path / f"{name}.txt")))
        path.chmod(0o755)
        stubs[name] = str(path)
    config = write_config(folder, study, apply=stubs["ostrand-apply"], qc=stubs["ostrand-qc"])
    result = snakemake(folder, config)
    jobs = sorted(jobs_run(result.stdout), key=str)
    expected = [("labels_to_subject", s) for s in SUBJECTS] + [("qc_report", s) for s in SUBJECTS]
    assert jobs == sorted(expected + [("qc_index", None)], key=str)
    out = os.path.join(folder, "out")
    root = study["root"]
    with open(tmp_path / "ostrand-apply.txt") as stream:
        calls = stream.read().splitlines()
    for subject in SUBJECTS:
        velocity = f"out/subjects/{subject}/velocity.nii.gz"
        assert f"-r {study['images'][subject]} -i {root}/labels.nii.gz -o out/subjects/{subject}/labels.nii.gz " \
               f"-t {velocity},inverse" in " ".join(calls)
        np.testing.assert_array_equal(array(os.path.join(out, "subjects", subject, "labels.nii.gz")),
                                      array(f"{root}/labels.nii.gz"))
        assert os.path.isfile(os.path.join(out, "subjects", subject, "qc", "report.html"))
    with open(tmp_path / "ostrand-qc.txt") as stream:
        calls = stream.read().splitlines()
    for subject in SUBJECTS:
        report = [call for call in calls if call.startswith(f"out/subjects/{subject} ")]
        assert len(report) == 1
        for argument in (f"-m {study['images'][subject]}", f"-t out/subjects/{subject}/velocity.nii.gz",
                         f"--log out/logs/register/{subject}.log", f"-M {root}/mask.nii.gz",
                         f"--metric-values out/subjects/{subject}/metricvalues.csv",
                         f"-o out/subjects/{subject}/qc"):
            assert argument in report[0]
    index_call = [call for call in calls if "--cohort" in call]
    assert len(index_call) == 1 and index_call[0].endswith("-o out/cohort/qc")
    assert all(f"out/subjects/{s} " in index_call[0] for s in SUBJECTS)
    assert os.path.isfile(os.path.join(out, "cohort", "qc", "index.html"))


def dry_run(folder, config, *arguments):
    return snakemake(folder, config, "-n", "-p", *arguments, check=False)


def test_subjects_from_a_pattern_with_exclusions_and_linear_transforms(study, tmp_path):
    root = study["root"]
    for subject in SUBJECTS:
        (tmp_path / f"{subject}.txt").write_text("not read by a dry run")
    extra = f"""subjects:
  bids: ""
  pattern: {root}/bids/{{subject}}/anat/{{subject}}_T1w.nii.gz
  exclude: [sub-02]
  initial_linear: {tmp_path}/{{subject}}.txt
"""
    config = write_config(str(tmp_path), study, extra=extra)
    result = dry_run(str(tmp_path), config)
    assert result.returncode == 0, result.stdout
    registered = sorted(s for rule, s in jobs_run(result.stdout) if rule == "register")
    assert registered == ["sub-01", "sub-03", "sub-04"]
    for subject in registered:
        assert f"--initial-linear-transform {tmp_path}/{subject}.txt" in result.stdout


@pytest.mark.parametrize("rule, verbose, table_written, flag", [
    (2, "true", True, " -V "),
    (2, "false", False, None),
    (0, "false", True, None),  # the SSD rules always write the table
])
def test_rule_and_verbosity_decide_the_metric_table(study, tmp_path, rule, verbose, table_written, flag):
    extra = f"registration:\n  rule: {rule}\n  verbose: {verbose}\n  options: \"{ITERATIONS}\"\n"
    config = write_config(str(tmp_path), study, extra=extra)
    result = dry_run(str(tmp_path), config)
    assert result.returncode == 0, result.stdout
    assert f"-r {rule} " in result.stdout
    assert ("out/subjects/sub-01/metricvalues.csv" in result.stdout) == table_written
    if flag:
        assert flag in result.stdout
    else:
        assert " -V " not in result.stdout


@pytest.mark.parametrize("extra, message", [
    ("subjects:\n  pattern: /x/{subject}.nii.gz\n", "set exactly one of subjects.pattern and subjects.bids"),
    ("subjects:\n  bids: \"\"\n  pattern: /x/y.nii.gz\n", "has no {subject} wildcard"),
    ("subjects:\n  bids: /nonexistent\n", "no subject image found in subjects.bids /nonexistent"),
    ("template: /nonexistent.nii.gz\n", "template: '/nonexistent.nii.gz' does not exist"),
    ("template_labels: /nonexistent.nii.gz\n", "template_labels: '/nonexistent.nii.gz' does not exist"),
    ("programs:\n  ostrand: /nonexistent\n", "programs.ostrand: '/nonexistent' is not an executable file"),
])
def test_configuration_errors_are_reported(study, tmp_path, extra, message):
    config = write_config(str(tmp_path), study)
    # A second file on top of the study's, as a user's --configfile would be.
    override = tmp_path / "override.yaml"
    override.write_text(extra)
    result = dry_run(str(tmp_path), config, "--configfile", config, str(override))
    assert result.returncode != 0
    assert message in result.stdout


def test_resources_follow_the_template_size(study, tmp_path):
    with open(os.path.join(REPOSITORY, "workflow", "config.yaml")) as stream:
        figures = yaml.safe_load(stream)["resources"]
    config = write_config(str(tmp_path), study)
    voxels = nibabel.load(os.path.join(study["root"], "template.nii.gz")).header.get_data_shape()
    megavoxels = float(np.prod(voxels)) / 1e6
    result = dry_run(str(tmp_path), config)
    blocks = result.stdout.split("\nrule ")
    register = next(block for block in blocks if block.startswith("register:"))
    expected = math.ceil(figures["register"]["mb_base"] + figures["register"]["mb_per_megavoxel"] * megavoxels)
    assert f"mem_mb={expected}," in register
    assert f"threads: {figures['register']['threads']}" in register
    sums = [block for block in blocks if block.startswith("log_jacobian_partial_sums:")]
    assert len(sums) == 2  # four subjects in groups of three
    expected = math.ceil(figures["log_jacobian_partial_sums"]["mb_base"]
                         + figures["log_jacobian_partial_sums"]["mb_per_megavoxel"] * megavoxels)
    assert all(f"mem_mb={expected}," in block for block in sums)
