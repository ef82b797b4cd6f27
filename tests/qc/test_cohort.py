"""The cohort page: one row per run with its picture, numbers and link; reports that exist
are reused unless asked otherwise; a broken run gets its row. (Its sorting is checked in
test_browser.py.)"""

import json
import os

from conftest import RUNS, load_summary, make_run, parse_page, run_qc, smooth_warp

def test_every_run_is_listed_with_its_numbers_and_link(cohort):
    root, result = cohort
    index = root / "index" / "index.html"
    assert result.stdout.strip() == str(index)
    page = index.read_text()
    cells = parse_page(str(index))
    assert len(cells.values["lcc_after"]) == len(RUNS)
    for name in RUNS:
        summary = load_summary(str(root / name / "qc"))
        assert 'href="../%s/qc/report.html"' % name in page
        assert (root / name / "qc" / "report.html").is_file()
        assert repr(summary["numbers"]["folded_voxels"]) in cells.values["folded_voxels"]
        assert repr(summary["numbers"]["lcc_after"]) in cells.values["lcc_after"]
    assert page.count('<img src="data:image/png;base64,') == len(RUNS)
    assert page.count('<tr class="folded">') == 1
    # a run that made the alignment worse says so on its own report
    flagged = [name for name in RUNS if "lcc-flag" in parse_page(str(root / name / "qc" / "report.html")).ids]
    worse = [name for name in RUNS if load_summary(str(root / name / "qc"))["numbers"]["lcc_after"]
             < load_summary(str(root / name / "qc"))["numbers"]["lcc_before"]]
    assert flagged == worse and worse


def test_existing_reports_are_reused_unless_refreshed(tmp_path):
    make_run(str(tmp_path / "run"), smooth_warp())
    run_qc(tmp_path / "run")
    summary_path = tmp_path / "run" / "qc" / "summary.json"
    summary = json.loads(summary_path.read_text())
    summary["numbers"]["msd_after"] = 12345.5
    summary_path.write_text(json.dumps(summary))
    run_qc("--cohort", tmp_path / "run", "-o", tmp_path / "index")
    assert "12345.5" in parse_page(str(tmp_path / "index" / "index.html")).values["msd_after"]
    run_qc("--cohort", "--refresh", tmp_path / "run", "-o", tmp_path / "index")
    assert "12345.5" not in parse_page(str(tmp_path / "index" / "index.html")).values["msd_after"]


def test_a_broken_run_keeps_its_row_and_fails_the_command(tmp_path):
    make_run(str(tmp_path / "good"), smooth_warp())
    make_run(str(tmp_path / "broken"), smooth_warp())
    os.remove(str(tmp_path / "broken" / "output_image.nii.gz"))
    result = run_qc("--cohort", tmp_path / "good", tmp_path / "broken", "-o", tmp_path / "index", check=False)
    assert result.returncode == 1
    assert "Error: " in result.stderr and "output_image.nii.gz" in result.stderr
    page = (tmp_path / "index" / "index.html").read_text()
    assert 'href="../good/qc/report.html"' in page and 'href="../broken/' not in page
    assert "broken" in page and "does not exist" in page
    assert parse_page(str(tmp_path / "index" / "index.html")).values["lcc_after"].count("") == 1
