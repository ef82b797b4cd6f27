"""The cohort page: one row per run with its picture, numbers and link; sortable in the
browser; reports that exist are reused unless asked otherwise; a broken run gets its row."""

import json
import os

import pytest

from conftest import (SHIFT, assert_clean_load, assert_not_blank, folding_warp, load_summary, make_run,
                      parse_page, run_qc, smooth_warp)

RUNS = {
    "subject-a": lambda: smooth_warp(0.2),
    "subject-b": folding_warp,
    "subject-c": lambda: smooth_warp(0.9),
    "subject-d": lambda: smooth_warp(0.0) - SHIFT,  # no registration at all
}


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    root = tmp_path_factory.mktemp("cohort")
    for name, warp in RUNS.items():
        make_run(str(root / name), warp())
    result = run_qc("--cohort", *[root / name for name in RUNS], "-o", root / "index")
    return root, result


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


def _column(browser, n):
    return browser.evaluate(
        "Array.prototype.map.call(document.getElementById('runs').tBodies[0].rows,"
        " function(r){return r.cells[%d].getAttribute('data-value');})" % n)


def test_cohort_page_sorts_in_the_browser(browser, cohort):
    root, _ = cohort
    assert_clean_load(browser, str(root / "index" / "index.html"))
    headers = browser.evaluate("Array.prototype.map.call(document.querySelectorAll('#runs th'),"
                               " function(h){return h.textContent;})")
    lcc_after, folded = headers.index("LCC after"), headers.index("folded voxels")
    # worst alignment first when the page opens
    values = [float(v) for v in _column(browser, lcc_after)]
    assert values == sorted(values) and len(values) == len(RUNS)
    click = "document.querySelectorAll('#runs th')[%d].click()"
    browser.evaluate(click % folded)
    values = [float(v) for v in _column(browser, folded)]
    assert values == sorted(values)
    browser.evaluate(click % folded)
    values = [float(v) for v in _column(browser, folded)]
    assert values == sorted(values, reverse=True) and values[0] > 0
    browser.evaluate(click % 0)
    assert _column(browser, 0) == sorted(RUNS)
    browser.evaluate(click % 0)
    assert _column(browser, 0) == sorted(RUNS, reverse=True)
    # rows move whole: each name keeps its own numbers
    names, folds = _column(browser, 0), _column(browser, folded)
    for name, value in zip(names, folds):
        assert float(value) == load_summary(str(root / name / "qc"))["numbers"]["folded_voxels"]
    assert browser.problems() == []
    assert_not_blank(browser.screenshot(), 300)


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
