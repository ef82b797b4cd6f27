"""The report in a real browser: it loads from disk cleanly, shows something, and its
before/after controls work."""

import os

import pytest

from conftest import assert_clean_load, assert_not_blank, folding_warp, make_run, run_qc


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
