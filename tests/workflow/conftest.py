"""Shared set-up of the workflow tests: the synthetic study, configurations, snakemake runs."""

import os
import re
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cohort_data  # noqa: E402

REPOSITORY = cohort_data.REPOSITORY
SNAKEFILE = os.path.join(REPOSITORY, "workflow", "Snakefile")
SNAKEMAKE = "/usr/bin/snakemake"
sys.path.insert(0, os.path.join(REPOSITORY, "workflow", "scripts"))

# Few iterations: the tests are about the workflow, not about the registration.
ITERATIONS = "-a 5x3"


def program(variable, name):
    path = os.environ.get(variable) or os.path.join(REPOSITORY, "build", "apps", name, name)
    if not os.access(path, os.X_OK):
        pytest.fail(f"{name} not built ({path}); set {variable}")
    return path


@pytest.fixture(scope="session", autouse=True)
def snakemake_installed():
    if not os.access(SNAKEMAKE, os.X_OK):
        pytest.fail(f"{SNAKEMAKE} is missing (Debian's snakemake; ./build.sh test installs it)")


@pytest.fixture(scope="session")
def study(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("study"))
    images = cohort_data.make_study(root)
    return {"root": root, "images": images, "ostrand": program("OSTRAND", "ostrand"),
            "ferrow": program("FERROW", "ferrow")}


def write_config(folder, study, output="out", apply="none", qc="none", extra=""):
    """A study configuration in folder; returns its path."""
    os.makedirs(folder, exist_ok=True)
    root = study["root"]
    text = f"""template: {root}/template.nii.gz
template_labels: {root}/labels.nii.gz
template_mask: {root}/mask.nii.gz
subjects:
  bids: {root}/bids
output: {output}
programs:
  ostrand: {study["ostrand"]}
  ferrow: {study["ferrow"]}
  ostrand_apply: {apply}
  ostrand_qc: {qc}
registration:
  options: "{ITERATIONS}"
cohort:
  group_size: 3
{extra}"""
    path = os.path.join(folder, "study.yaml")
    with open(path, "w") as stream:
        stream.write(text)
    return path


def snakemake(folder, config, *arguments, profile="local", check=True, environment=None):
    """Runs the workflow in folder; returns the completed process (output in .stdout)."""
    command = [SNAKEMAKE, "-s", SNAKEFILE, "--profile", os.path.join(REPOSITORY, "workflow", "profiles", profile),
               "--configfile", config] + list(arguments)
    if profile == "local":
        command += ["--cores", "4"]
    result = subprocess.run(command, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=environment)
    if check and result.returncode != 0:
        pytest.fail(f"snakemake failed ({result.returncode}):\n{result.stdout[-6000:]}")
    return result


def jobs_run(output):
    """The (rule, subject or None) pairs of the jobs a snakemake run started."""
    jobs = []
    for block in re.split(r"\n(?=(?:local)?rule \w+:)", output):
        match = re.match(r"(?:local)?rule (\w+):", block)
        if match and match.group(1) != "all":
            subject = re.search(r"wildcards: subject=(\S+)", block)
            jobs.append((match.group(1), subject.group(1) if subject else None))
    return jobs


def modification_times(folder):
    times = {}
    for base, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            times[os.path.relpath(path, folder)] = os.stat(path).st_mtime_ns
    return times


def copy_tree(source, target):
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(source, target, symlinks=True)
