"""The HTML pages: self-contained (figures as data URIs, inline style and script), so that
they open from disk in any browser without a network."""

import html
import math
import os

STYLE = """
body{font-family:sans-serif;margin:0 auto;max-width:1250px;padding:0 16px 40px;color:#222;background:#fafafa}
h1{font-size:1.5em;margin:18px 0 4px}h2{font-size:1.2em;margin:28px 0 8px;border-bottom:1px solid #ccc}
img{max-width:100%;display:block}figure{margin:6px 0}figcaption{font-size:.85em;color:#555}
table{border-collapse:collapse;font-size:.9em;margin:6px 0}td,th{border:1px solid #ccc;padding:3px 8px;text-align:left}
th{background:#eee}td.n{text-align:right;font-variant-numeric:tabular-nums}
.flag{padding:8px 12px;margin:8px 0;border-radius:4px}.bad{background:#fde2e1;border:1px solid #e06c66}
.good{background:#e3f4e1;border:1px solid #7bbf72}.note{background:#fff6d8;border:1px solid #e0c25c}
.pair{display:flex;gap:8px}.pair>figure{flex:1;min-width:0}
.pair.stacked{display:grid}.pair.stacked>figure{grid-area:1/1}.pair.stacked>figure.hidden{visibility:hidden}
button{margin:0 6px 6px 0;padding:4px 10px}
th.sortable{cursor:pointer;user-select:none}th.sortable:after{content:" \\2195";color:#999}
th[aria-sort=ascending]:after{content:" \\2191";color:#222}th[aria-sort=descending]:after{content:" \\2193";color:#222}
tr.folded td{background:#fde2e1}
"""

FLICKER_SCRIPT = """
(function(){
  var pair=document.getElementById('alignment');
  var before=document.getElementById('fig-before'), after=document.getElementById('fig-after');
  var timer=null;
  function show(which){before.classList.toggle('hidden',which!=='before');after.classList.toggle('hidden',which!=='after');}
  function stop(){if(timer){clearInterval(timer);timer=null;}}
  document.getElementById('show-side').onclick=function(){stop();pair.classList.remove('stacked');show('');
    before.classList.remove('hidden');after.classList.remove('hidden');};
  document.getElementById('show-before').onclick=function(){stop();pair.classList.add('stacked');show('before');};
  document.getElementById('show-after').onclick=function(){stop();pair.classList.add('stacked');show('after');};
  document.getElementById('flicker').onclick=function(){stop();pair.classList.add('stacked');
    var now='before';show(now);timer=setInterval(function(){now=now==='before'?'after':'before';show(now);},700);};
})();
"""

SORT_SCRIPT = """
(function(){
  var table=document.getElementById('runs');
  var heads=table.tHead.rows[0].cells;
  function key(row,n,numeric){
    var v=row.cells[n].getAttribute('data-value');
    if(!numeric)return v;
    var x=parseFloat(v);return isNaN(x)?null:x;
  }
  function sortBy(n,direction){
    var numeric=heads[n].getAttribute('data-type')==='number';
    var body=table.tBodies[0];
    var rows=Array.prototype.slice.call(body.rows);
    rows.sort(function(a,b){
      var x=key(a,n,numeric),y=key(b,n,numeric);
      if(x===null||y===null){return (x===null)-(y===null);}
      var c=numeric?x-y:x.localeCompare(y);
      return direction==='ascending'?c:-c;
    });
    rows.forEach(function(r){body.appendChild(r);});
    for(var k=0;k<heads.length;k++)heads[k].removeAttribute('aria-sort');
    heads[n].setAttribute('aria-sort',direction);
  }
  Array.prototype.forEach.call(heads,function(th,n){
    if(!th.classList.contains('sortable'))return;
    th.onclick=function(){sortBy(n,th.getAttribute('aria-sort')==='ascending'?'descending':'ascending');};
  });
  window.sortRuns=sortBy;
})();
"""


def number(value):
    """Six significant digits, like ostrand's own tables; n/a for what could not be computed."""
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return "n/a"
    if isinstance(value, bool) or isinstance(value, int):
        return str(value)
    return "%.6g" % value


def _cell(key, value, unit=""):
    raw = "" if value is None else repr(value)
    text = number(value)
    return '<td class="n" data-key="%s" data-value="%s">%s%s</td>' % (
        key, html.escape(raw), text, html.escape(unit) if text != "n/a" else "")


def _page(title, body, script=""):
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<link rel=\"icon\" href=\"data:,\">"
            "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
            "<title>%s</title><style>%s</style></head><body>\n%s\n%s</body></html>\n") % (
        html.escape(title), STYLE, body, "<script>%s</script>\n" % script if script else "")


def _figure(images, key, caption, element_id=""):
    if key not in images:
        return ""
    ident = ' id="%s"' % element_id if element_id else ""
    return '<figure%s><img src="%s" alt="%s"><figcaption>%s</figcaption></figure>' % (
        ident, images[key], html.escape(caption), html.escape(caption))


def run_page(summary, images, log, table):
    n = summary["numbers"]
    name = summary["name"] or os.path.basename(os.path.dirname(summary["inputs"]["displacement"]))
    parts = ["<h1>Registration report: %s</h1>" % html.escape(name)]
    parts.append('<p>Fixed image <code>%s</code>, moving image <code>%s</code>%s.</p>' % (
        html.escape(summary["inputs"]["fixed"]), html.escape(summary["inputs"]["moving"]),
        (", mask <code>%s</code>" % html.escape(summary["inputs"]["mask"])) if summary["inputs"]["mask"] else ""))

    if n["folded_voxels"]:
        parts.append('<div class="flag bad" id="fold-flag">The transformation folds: %d voxels (%s of the grid) '
                     'have det J \u2264 0.</div>' % (n["folded_voxels"], _percent(n["folded_fraction"])))
    else:
        parts.append('<div class="flag good" id="fold-flag">No folding: det J &gt; 0 at every voxel.</div>')
    if n["lcc_before"] is not None and n["lcc_after"] is not None and n["lcc_after"] < n["lcc_before"]:
        parts.append('<div class="flag bad" id="lcc-flag">The local correlation is lower after the registration '
                     'than before.</div>')
    if summary["log_completed"] is False:
        parts.append('<div class="flag note">The log does not show the run writing its outputs to the end.</div>')

    parts.append("<h2>Alignment</h2>")
    parts.append('<div><button id="show-side">Side by side</button><button id="show-before">Before</button>'
                 '<button id="show-after">After</button><button id="flicker">Flicker</button></div>')
    parts.append('<div class="pair" id="alignment">%s%s</div>' % (
        _figure(images, "before", "Before registration: edges of the moving image on the fixed image", "fig-before"),
        _figure(images, "after", "After registration: edges of the resampled image on the fixed image", "fig-after")))
    parts.append(_figure(images, "checkerboard", "Checkerboard: fixed and resampled image in alternate squares"))

    parts.append("<h2>Deformation</h2>")
    parts.append(_figure(images, "jacobian", "log det J of the displacement field (blue: contraction, red: expansion; "
                                             "green: folded voxels, det J \u2264 0)"))
    parts.append('<div class="pair"><div style="max-width:460px">%s</div><div>%s</div></div>' % (
        _figure(images, "grid", "The fixed grid deformed by the displacement field (axial slice)"),
        _numbers_table([
            ("Folded voxels (det J \u2264 0, whole grid)", "folded_voxels", ""),
            ("Folded fraction", "folded_fraction", ""),
            ("Smallest det J", "jacobian_min", ""),
            ("Largest det J", "jacobian_max", ""),
            ("Mean displacement", "displacement_mean", " mm"),
            ("95 % of displacements below", "displacement_p95", " mm"),
            ("Largest displacement", "displacement_max", " mm"),
            ("Largest velocity", "velocity_max", " mm"),
        ], n)))

    parts.append("<h2>Convergence</h2>")
    if table is None:
        parts.append('<div class="flag note" id="no-table">No progress table (metricvalues.csv) was given or found: '
                     'ostrand writes it for update rules 0 and 1, and for rule 2 only with -V.</div>')
    elif not table.rows:
        parts.append('<div class="flag note" id="no-table">The progress table holds no rows.</div>')
    else:
        parts.append(_figure(images, "convergence", "Per iteration: the metric, the harmonic energy and the "
                                                    "quantiles of det J; dashed lines start the levels"))
        parts.append("<p>%d iterations over %d levels; last metric %s.</p>" % (
            len(table.rows), len(table.levels), number(table.rows[-1][1])))

    parts.append("<h2>Numbers</h2>")
    region = "mask" if summary["inputs"]["mask"] else "whole image"
    parts.append("<p>Similarity over the %s (%d voxels); local correlation with a Gaussian window of "
                 "\u03c3 = %s mm.</p>" % (region, n["mask_voxels"], number(n["lcc_sigma"])))
    parts.append('<table id="similarity"><tr><th></th><th>before</th><th>after</th></tr>'
                 '<tr><th>Local correlation coefficient (mean)</th>%s%s</tr>'
                 '<tr><th>Mean squared difference</th>%s%s</tr></table>' % (
                     _cell("lcc_before", n["lcc_before"]), _cell("lcc_after", n["lcc_after"]),
                     _cell("msd_before", n["msd_before"]), _cell("msd_after", n["msd_after"])))
    if log is not None:
        rows = []
        for label, value in log.entries:
            if value is None:
                rows.append('<tr><th colspan="2">%s</th></tr>' % html.escape(label))
            else:
                rows.append("<tr><td>%s</td><td>%s</td></tr>" % (html.escape(label), html.escape(value)))
        parts.append('<h3>Parameters of the run</h3><table id="parameters">%s</table>' % "".join(rows))
    else:
        parts.append("<p>No log of ostrand was given: its parameter summary is not shown.</p>")
    inputs = "".join("<tr><td>%s</td><td><code>%s</code></td></tr>" % (html.escape(k), html.escape(v or "none"))
                     for k, v in summary["inputs"].items())
    parts.append('<h3>Files</h3><table id="files">%s</table>' % inputs)
    parts.append("<p><small>Report written by ostrand-qc in %.1f s.</small></p>" % summary["seconds"])
    return _page("Registration report: " + name, "\n".join(parts), FLICKER_SCRIPT)


def _percent(fraction):
    return "%.3g %%" % (100.0 * fraction)


def _numbers_table(rows, numbers):
    lines = ["<tr><td>%s</td>%s</tr>" % (html.escape(label), _cell(key, numbers.get(key), unit))
             for label, key, unit in rows if key in numbers]
    return '<table id="deformation">%s</table>' % "".join(lines)


COHORT_COLUMNS = [
    ("LCC before", "lcc_before"), ("LCC after", "lcc_after"),
    ("MSD before", "msd_before"), ("MSD after", "msd_after"),
    ("mean |u| (mm)", "displacement_mean"), ("max |u| (mm)", "displacement_max"),
    ("min det J", "jacobian_min"), ("folded voxels", "folded_voxels"), ("folded fraction", "folded_fraction"),
]


def cohort_page(runs, thumbnails):
    """runs: (name, link to the report, summary) in the order given; worst alignment first."""
    head = ['<th class="sortable" data-type="text">run</th>', "<th>picture</th>"]
    head += ['<th class="sortable" data-type="number">%s</th>' % html.escape(label) for label, _ in COHORT_COLUMNS]
    body = []
    for (name, link, summary), thumb in zip(runs, thumbnails):
        n = summary["numbers"]
        if "error" in summary:
            cells = ['<td data-value="%s">%s<br><small>no report: %s</small></td>' % (
                html.escape(name), html.escape(name), html.escape(summary["error"]))]
        else:
            cells = ['<td data-value="%s"><a href="%s">%s</a></td>' % (html.escape(name), html.escape(link),
                                                                       html.escape(name))]
        cells.append('<td><a href="%s"><img src="%s" alt="%s" width="120"></a></td>' % (
            html.escape(link), thumb, html.escape(name)) if thumb else "<td></td>")
        cells += [_cell(key, n.get(key)) for _, key in COHORT_COLUMNS]
        folded = ' class="folded"' if n.get("folded_voxels") else ""
        body.append("<tr%s>%s</tr>" % (folded, "".join(cells)))
    content = ("<h1>Registration reports: %d runs</h1>"
               "<p>Click a column's title to sort by it (again to reverse). Runs whose transformation folds are "
               "shaded. LCC: mean local correlation coefficient, MSD: mean squared difference, both over the "
               "mask of the run (or the whole image); u: the displacement.</p>"
               '<table id="runs"><thead><tr>%s</tr></thead><tbody>%s</tbody></table>') % (
        len(runs), "".join(head), "\n".join(body))
    worst_first = 2 + [key for _, key in COHORT_COLUMNS].index("lcc_after")  # after the name and picture
    return _page("Registration reports", content, SORT_SCRIPT + "\nsortRuns(%d,'ascending');\n" % worst_first)
