"""The cohort workflow through workflow/profiles/slurm on a real one-node SLURM cluster
(munged, slurmctld and slurmd started by slurm_cluster.sh on the loopback interface)."""

import csv
import math
import os
import re
import subprocess

import nibabel
import numpy as np
import pytest
import yaml

from conftest import HERE, REPOSITORY, SNAKEFILE, SNAKEMAKE, write_config

SUBJECTS = ["sub-01", "sub-02", "sub-03", "sub-04"]
CANNOT_START = 77


def test_cohort_on_a_slurm_cluster(study, tmp_path):
    folder = tmp_path / "run"
    config = write_config(str(folder), study)
    jobs = tmp_path / "jobs.txt"
    # The profile as it is; status checks once a second instead of every 30 s.
    run = (f"{SNAKEMAKE} -s {SNAKEFILE} --profile {REPOSITORY}/workflow/profiles/slurm --configfile {config} "
           f"--max-status-checks-per-second 1 --latency-wait 5; status=$?; "
           f"scontrol show job --oneliner > {jobs}; exit $status")
    environment = dict(os.environ, USER=os.environ.get("USER", "root"))
    result = subprocess.run([os.path.join(HERE, "slurm_cluster.sh"), str(tmp_path / "cluster"), "--",
                             "bash", "-c", run], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, env=environment, timeout=600)
    if result.returncode == CANNOT_START:
        reason = [line for line in result.stdout.splitlines() if "SLURM cluster cannot start" in line]
        pytest.skip(reason[-1] if reason else result.stdout[-500:])
    assert result.returncode == 0, result.stdout[-6000:]

    out = folder / "out"
    for subject in SUBJECTS:
        for name in ("warped.nii.gz", "velocity.nii.gz", "log_jacobian.nii.gz", "row.csv"):
            assert (out / "subjects" / subject / name).stat().st_size > 0
    with open(out / "cohort" / "subjects.csv", newline="") as stream:
        rows = list(csv.DictReader(stream))
    assert [row["subject"] for row in rows] == SUBJECTS
    assert all(float(row["ncc_after"]) > float(row["ncc_before"]) for row in rows)
    assert nibabel.load(out / "cohort" / "log_jacobian_sd.nii.gz").shape == \
        nibabel.load(os.path.join(study["root"], "template.nii.gz")).shape

    # Every job went through SLURM with its rule's threads and memory and a time limit.
    with open(jobs) as stream:
        records = [dict(re.findall(r"(\w+)=(\S+)", line)) for line in stream if "JobId=" in line]
    by_rule = {}
    for record in records:
        assert record["JobState"] == "COMPLETED", record
        by_rule.setdefault(re.sub(r"^snakejob_(\w+?)_\d+$", r"\1", record["JobName"]), []).append(record)
    assert len(by_rule["register"]) == 4 and len(by_rule["log_jacobian"]) == 4
    assert len(by_rule["subject_row"]) == 4 and len(by_rule["cohort_table"]) == 1
    with open(os.path.join(REPOSITORY, "workflow", "config.yaml")) as stream:
        figures = yaml.safe_load(stream)["resources"]["register"]
    megavoxels = float(np.prod(nibabel.load(os.path.join(study["root"], "template.nii.gz")).shape)) / 1e6
    for record in by_rule["register"]:
        assert record["NumCPUs"] == str(figures["threads"])
        assert record["MinMemoryNode"] == f"{math.ceil(figures['mb_base'] + figures['mb_per_megavoxel'] * megavoxels)}M"
        assert record["TimeLimit"] != "UNLIMITED"
    assert any(log.name.endswith(".log") for log in (folder / ".snakemake" / "slurm_logs" / "rule_register").iterdir())
