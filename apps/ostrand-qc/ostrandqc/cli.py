"""Command line of ostrand-qc."""

import argparse
import base64
import json
import os
import sys

from . import pages, report
from .measures import read_run_log
from .volumes import VolumeError

LOG_NAME = "ostrand.log"
TABLE_NAME = "metricvalues.csv"
DEFAULTS = {
    "resampled": "output_image.nii.gz",
    "velocity": "output_stationary_velocity_field.mha",
    "displacement": "output_displacement_field.mha",
}
# Labels of the parameter summary that name the files of the run.
LOG_LABELS = {
    "fixed": "Fixed image path",
    "moving": "Moving image path",
    "resampled": "Output image path",
    "mask": "Mask image path",
    "velocity": "Output transformation path",
    "displacement": "Output displacement field path",
}

DESCRIPTION = """\
Writes a report of an ostrand registration that can be looked at: one self-contained HTML file
(report.html, figures embedded) and the same figures as PNG files, plus summary.json.

The run folder is where ostrand ran (it holds metricvalues.csv) and, ideally, its standard
output saved as ostrand.log: the paths of the images are then read from its parameter summary,
relative ones from the run folder. Options override what the log says; without a log, the
outputs are looked for under ostrand's default names in the run folder.

With --cohort, each RUN_DIR gets its report (unless it has one already, see --refresh) and one
index page lists them all, sortable by any column."""


class UsageError(Exception):
    pass



def _version():
    """The project's version, written beside the module when it is installed."""
    try:
        from ._version import VERSION
        return VERSION
    except ImportError:
        return "(source tree)"


def parse(argv):
    parser = argparse.ArgumentParser(prog="ostrand-qc", description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version="%(prog)s  version: " + _version())
    parser.add_argument("runs", nargs="*", metavar="RUN_DIR", help="run folder (default: the current folder)")
    parser.add_argument("-f", "--fixed-image", help="fixed image")
    parser.add_argument("-m", "--moving-image", help="moving image")
    parser.add_argument("-i", "--output-image", help="resampled image written by ostrand")
    parser.add_argument("-t", "--output-transform", help="stationary velocity field written by ostrand")
    parser.add_argument("--output-displacement-field", help="displacement field written by ostrand")
    parser.add_argument("-M", "--mask-image", help="mask: the numbers are taken where it is above 0")
    parser.add_argument("--metric-values", help="progress table (default RUN_DIR/metricvalues.csv when present)")
    parser.add_argument("--log", help="ostrand's standard output (default RUN_DIR/ostrand.log when present)")
    parser.add_argument("-o", "--output-dir",
                        help="folder of the report (default RUN_DIR/qc; with --cohort: qc-cohort)")
    parser.add_argument("--lcc-sigma", type=float, default=3.0,
                        help="standard deviation of the window of the local correlation, in mm (default 3)")
    parser.add_argument("--cohort", action="store_true", help="index page of several runs")
    parser.add_argument("--refresh", action="store_true", help="with --cohort: remake reports that exist")
    args = parser.parse_args(argv)
    if not args.cohort and len(args.runs) > 1:
        parser.error("several run folders need --cohort")
    if args.cohort and not args.runs:
        parser.error("--cohort needs run folders")
    if not args.lcc_sigma > 0:
        parser.error("--lcc-sigma must be greater than 0")
    return args


def _existing(path, what):
    if not os.path.isfile(path):
        raise UsageError("The %s %s does not exist." % (what, path))
    return path


def resolve(run_dir, args=None):
    """The files of one run: options first, then the log's summary, then the default names."""
    given = {}
    if args is not None:
        given = {"fixed": args.fixed_image, "moving": args.moving_image, "resampled": args.output_image,
                 "velocity": args.output_transform, "displacement": args.output_displacement_field,
                 "mask": args.mask_image}
    log_path = args.log if args is not None and args.log else os.path.join(run_dir, LOG_NAME)
    if args is not None and args.log:
        _existing(log_path, "log")
    log = read_run_log(log_path) if os.path.isfile(log_path) else None
    paths = {}
    for key, label in LOG_LABELS.items():
        value = given.get(key)
        if not value and log is not None:
            value = log.value(label)
            if value:
                value = os.path.join(run_dir, value)
        paths[key] = value or ""
    for key in ("fixed", "moving"):
        if not paths[key]:
            raise UsageError("The %s image is not known: give -%s, or the log of the run (%s in the run "
                             "folder, or --log)." % (key, key[0], LOG_NAME))
        _existing(paths[key], key + " image")
    for key in ("resampled", "velocity", "displacement"):
        if not paths[key]:
            paths[key] = os.path.join(run_dir, DEFAULTS[key])
    _existing(paths["resampled"], "resampled image")
    _existing(paths["displacement"], "displacement field")
    # The velocity field only adds its largest norm: a missing one is an error only when the
    # command line named it.
    if given.get("velocity"):
        _existing(paths["velocity"], "velocity field")
    elif not os.path.isfile(paths["velocity"]):
        paths["velocity"] = ""
    if paths["mask"]:
        _existing(paths["mask"], "mask")
    table = args.metric_values if args is not None and args.metric_values else ""
    if table:
        _existing(table, "progress table")
    elif os.path.isfile(os.path.join(run_dir, TABLE_NAME)):
        table = os.path.join(run_dir, TABLE_NAME)
    name = os.path.basename(os.path.abspath(run_dir))
    return report.Inputs(paths["fixed"], paths["moving"], paths["resampled"], paths["displacement"],
                         paths["velocity"], paths["mask"], table, log_path if log is not None else "", name)


def _thumbnail(qc_dir, summary):
    name = summary.get("figures", {}).get("thumbnail")
    path = os.path.join(qc_dir, name) if name else ""
    if not path or not os.path.isfile(path):
        return ""
    with open(path, "rb") as stream:
        return "data:image/png;base64," + base64.b64encode(stream.read()).decode("ascii")


def _run_names(runs):
    names = [os.path.basename(os.path.abspath(r)) for r in runs]
    if len(set(names)) == len(names):
        return names
    common = os.path.commonpath([os.path.abspath(r) for r in runs])
    return [os.path.relpath(os.path.abspath(r), common) for r in runs]


def cohort(args):
    out_dir = args.output_dir or "qc-cohort"
    os.makedirs(out_dir, exist_ok=True)
    rows, thumbnails, failed = [], [], 0
    for run_dir, name in zip(args.runs, _run_names(args.runs)):
        qc_dir = os.path.join(run_dir, "qc")
        summary_path = os.path.join(qc_dir, report.SUMMARY_NAME)
        try:
            if args.refresh or not os.path.isfile(summary_path):
                report.make_report(resolve(run_dir), qc_dir, args.lcc_sigma)
            with open(summary_path, encoding="utf-8") as stream:
                summary = json.load(stream)
        except (UsageError, VolumeError, ValueError, OSError) as error:
            print("Error: %s: %s" % (run_dir, error), file=sys.stderr)
            failed += 1
            summary = {"numbers": {}, "error": str(error)}
        link = os.path.relpath(os.path.join(qc_dir, report.REPORT_NAME), out_dir)
        rows.append((name, link, summary))
        thumbnails.append(_thumbnail(qc_dir, summary))
    index = os.path.join(out_dir, "index.html")
    with open(index, "w", encoding="utf-8") as stream:
        stream.write(pages.cohort_page(rows, thumbnails))
    print(os.path.abspath(index))
    return 1 if failed else 0


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    try:
        if args.cohort:
            return cohort(args)
        run_dir = args.runs[0] if args.runs else "."
        inputs = resolve(run_dir, args)
        out_dir = args.output_dir or os.path.join(run_dir, "qc")
        report.make_report(inputs, out_dir, args.lcc_sigma)
        print(os.path.abspath(os.path.join(out_dir, report.REPORT_NAME)))
        return 0
    except (UsageError, VolumeError, ValueError, OSError) as error:
        print("Error: %s" % error, file=sys.stderr)
        return 1
