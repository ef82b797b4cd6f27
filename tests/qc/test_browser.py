"""The pages in a real browser: they load from disk cleanly and show something; the
report's before/after controls work; the cohort page sorts."""

import pytest

from conftest import RUNS, assert_clean_load, assert_not_blank, folding_warp, load_summary, make_run, run_qc


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    folder = tmp_path_factory.mktemp("browser")
    make_run(str(folder), folding_warp())
    run_qc(folder)
    return str(folder / "qc" / "report.html")


def test_report_loads_from_disk_without_errors_or_requests(browser, report):
    assert_clean_load(browser, report)
    assert browser.evaluate("document.querySelectorAll('img').length") == 6
    # every picture decoded (a broken data URI has no natural size)
    assert browser.evaluate("Array.prototype.every.call(document.images, function(i){return i.naturalWidth>0;})")
    assert "folds" in browser.evaluate("document.getElementById('fold-flag').textContent")
    assert_not_blank(browser.screenshot(), 1000)


def test_before_after_and_flicker_controls(browser, report):
    browser.open(report)
    state = ("[document.getElementById('alignment').classList.contains('stacked'),"
             " document.getElementById('fig-before').classList.contains('hidden'),"
             " document.getElementById('fig-after').classList.contains('hidden')]")
    assert browser.evaluate(state) == [False, False, False]  # side by side
    browser.evaluate("document.getElementById('show-after').click()")
    assert browser.evaluate(state) == [True, True, False]
    browser.evaluate("document.getElementById('show-before').click()")
    assert browser.evaluate(state) == [True, False, True]
    seen = browser.evaluate("""new Promise(function(done){
        document.getElementById('flicker').click();
        var samples=[], n=0;
        var t=setInterval(function(){
          samples.push(document.getElementById('fig-before').classList.contains('hidden'));
          if(++n===8){clearInterval(t);done(samples);}
        }, 350);
      })""")
    assert True in seen and False in seen
    browser.evaluate("document.getElementById('show-side').click()")
    assert browser.evaluate(state) == [False, False, False]
    assert browser.problems() == []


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
