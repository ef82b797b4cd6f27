"""The figures of a report, drawn with matplotlib into PNG files."""

import numpy as np

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the back end is chosen first)
from matplotlib import cm, colors  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402

EDGE_COLOUR = (1.0, 0.25, 0.1)
FOLD_COLOUR = (0.2, 1.0, 0.2)
GRID_COLOUR = "#ffd500"
VIEW_NAMES = ("axial", "coronal", "sagittal")


class DisplayFrame:
    """Puts arrays on the fixed grid into RAS display order (x to the right, y to the front,
    z up), the axes chosen from the grid's direction cosines, so that slices show up the same
    way whatever the storage order of the file."""

    def __init__(self, grid):
        import nibabel.orientations as orientations

        matrix, origin = grid.index_to_world()
        affine = np.eye(4)
        affine[:3, :3] = np.diag([-1.0, -1.0, 1.0]) @ matrix
        ornt = orientations.io_orientation(affine)
        self.axes = [int(np.nonzero(ornt[:, 0] == w)[0][0]) for w in range(3)]
        self.flips = [bool(ornt[self.axes[w], 1] < 0) for w in range(3)]
        self.spacing = grid.spacing[self.axes]
        self.index_to_world = matrix

    def array(self, data):
        out = np.transpose(data, self.axes + list(range(3, data.ndim)))
        for w in range(3):
            if self.flips[w]:
                out = np.flip(out, axis=w)
        return out

    def vectors_in_voxels(self, vectors):
        """World (LPS) vectors of a display-ordered array as steps along the display axes."""
        steps = vectors @ np.linalg.inv(self.index_to_world).T
        steps = steps[..., self.axes]
        signs = np.where(self.flips, -1.0, 1.0)
        return steps * signs

    def slices(self, data, centre):
        """The axial, coronal and sagittal slices through centre, rows running upwards."""
        i, j, k = centre
        return [np.swapaxes(data[:, :, k], 0, 1), np.swapaxes(data[:, j, :], 0, 1),
                np.swapaxes(data[i, :, :], 0, 1)]

    def aspects(self):
        sx, sy, sz = self.spacing
        return [sy / sx, sz / sx, sz / sy]


def window(data, region=None):
    """Robust display range of an image: 0.5 % and 99.5 % of the (sub-sampled) foreground."""
    sample = data[::2, ::2, ::2] if region is None else data[region]
    sample = sample[np.isfinite(sample)]
    if region is None:
        foreground = sample[sample > sample.min()] if sample.size else sample
        sample = foreground if foreground.size else sample
    if not sample.size:
        return 0.0, 1.0
    lo, hi = np.percentile(sample, [0.5, 99.5])
    return float(lo), float(hi if hi > lo else lo + 1.0)


def grey(slice_, limits):
    lo, hi = limits
    v = np.clip((slice_ - lo) / (hi - lo), 0.0, 1.0)
    return np.repeat(v[..., np.newaxis], 3, axis=-1)


def edges(slice_):
    """The strongest tenth of the intensity gradient of a slice, as a boolean map."""
    gy, gx = np.gradient(slice_.astype(np.float32))
    magnitude = np.hypot(gx, gy)
    positive = magnitude[magnitude > 0]
    if not positive.size:
        return np.zeros(slice_.shape, dtype=bool)
    return magnitude >= np.percentile(positive, 90)


def paint(rgb, where, colour, alpha=1.0):
    out = rgb.copy()
    out[where] = (1 - alpha) * out[where] + alpha * np.asarray(colour)
    return out


def _panel_row(aspects, shapes, height=3.0, colourbar=False):
    """A figure with one row of panels of one height, each as wide as its slice needs."""
    title = 0.3
    gap = 0.05
    widths = [height * s[1] / (s[0] * a) for s, a in zip(shapes, aspects)]
    bar = 0.9 if colourbar else 0.0
    total = sum(widths) + gap * (len(widths) + 1) + bar
    figure = plt.figure(figsize=(total, height + title), dpi=100, facecolor="black")
    axes = []
    left = gap
    for w in widths:
        ax = figure.add_axes([left / total, 0.0, w / total, height / (height + title)])
        ax.set_axis_off()
        axes.append(ax)
        left += w + gap
    return figure, axes


def _label(ax, text):
    ax.text(0.02, 0.98, text, transform=ax.transAxes, color="white", fontsize=10, va="top",
            ha="left", bbox=dict(facecolor="black", alpha=0.5, edgecolor="none", pad=2))


def _save(figure, path, title=None):
    if title:
        figure.text(0.5, 0.995, title, color="white", ha="center", va="top", fontsize=11)
    figure.savefig(path, facecolor=figure.get_facecolor())
    plt.close(figure)


def alignment_row(path, frame, centre, fixed_c, moving_c, fixed_limits, title):
    """Fixed image with the edges of a moving image, three views."""
    fixed_slices = frame.slices(fixed_c, centre)
    moving_slices = frame.slices(moving_c, centre)
    aspects = frame.aspects()
    figure, axes = _panel_row(aspects, [s.shape for s in fixed_slices])
    thumbnail = None
    for ax, f, m, name in zip(axes, fixed_slices, moving_slices, VIEW_NAMES):
        rgb = paint(grey(f, fixed_limits), edges(m), EDGE_COLOUR)
        if thumbnail is None:
            thumbnail = rgb
        ax.imshow(rgb, origin="lower", aspect="auto", interpolation="nearest")
        _label(ax, name)
    _save(figure, path, title)
    return thumbnail


def checkerboard(path, frame, centre, fixed_c, resampled_c, fixed_limits, resampled_limits):
    fixed_slices = frame.slices(fixed_c, centre)
    resampled_slices = frame.slices(resampled_c, centre)
    aspects = frame.aspects()
    figure, axes = _panel_row(aspects, [s.shape for s in fixed_slices])
    for ax, f, r, name in zip(axes, fixed_slices, resampled_slices, VIEW_NAMES):
        tile = max(4, min(f.shape) // 8)
        rows, cols = np.indices(f.shape)
        board = ((rows // tile + cols // tile) % 2).astype(bool)
        image = np.where(board[..., np.newaxis], grey(r, resampled_limits), grey(f, fixed_limits))
        ax.imshow(image, origin="lower", aspect="auto", interpolation="nearest")
        _label(ax, name)
    _save(figure, path, "Checkerboard of the fixed and the resampled image")


def jacobian(path, frame, centre, fixed_c, logjac_c, folds_c, fixed_limits, limit, fold_count):
    """log det J over the fixed image, folds in a colour of their own.

    When the map folds, a fourth panel shows the axial slice that holds the most folds."""
    views = list(frame.slices(fixed_c, centre))
    maps = list(frame.slices(logjac_c, centre))
    folds = list(frame.slices(folds_c, centre))
    aspects = list(frame.aspects())
    names = list(VIEW_NAMES)
    if fold_count:
        k = int(np.argmax(folds_c.sum(axis=(0, 1))))
        views.append(np.swapaxes(fixed_c[:, :, k], 0, 1))
        maps.append(np.swapaxes(logjac_c[:, :, k], 0, 1))
        folds.append(np.swapaxes(folds_c[:, :, k], 0, 1))
        aspects.append(aspects[0])
        names.append("axial %d, most folds" % k)
    figure, axes = _panel_row(aspects, [v.shape for v in views], colourbar=True)
    norm = colors.Normalize(vmin=-limit, vmax=limit)
    colour_map = matplotlib.colormaps["RdBu_r"]
    for ax, v, m, f, name in zip(axes, views, maps, folds, names):
        base = grey(v, fixed_limits)
        shown = np.isfinite(m)
        overlay = colour_map(norm(np.where(shown, m, 0.0)))[..., :3]
        rgb = np.where(shown[..., np.newaxis], 0.35 * base + 0.65 * overlay, base)
        rgb = paint(rgb, f, FOLD_COLOUR)
        ax.imshow(rgb, origin="lower", aspect="auto", interpolation="nearest")
        _label(ax, name)
    width = figure.get_figwidth()
    bar_axes = figure.add_axes([1 - 0.8 / width, 0.08, 0.15 / width, 0.8])
    bar = figure.colorbar(cm.ScalarMappable(norm=norm, cmap=colour_map), cax=bar_axes)
    bar.ax.tick_params(colors="white", labelsize=8)
    bar.set_label("log det J", color="white")
    figure.legend(handles=[Patch(color=FOLD_COLOUR, label="folded (det J \u2264 0): %d voxels" % fold_count)],
                  loc="lower left", fontsize=9, facecolor="black", labelcolor="white", framealpha=0.6)
    _save(figure, path, "Log-Jacobian of the displacement field")


def deformed_grid(path, frame, centre, fixed_c, field_c, fixed_limits):
    """The fixed grid's lines carried by the displacement, on the axial slice."""
    k = centre[2]
    background = np.swapaxes(fixed_c[:, :, k], 0, 1)
    steps = frame.vectors_in_voxels(np.asarray(field_c[:, :, k, :], dtype=np.float64))
    nx, ny = steps.shape[:2]
    figure, axes = _panel_row(frame.aspects()[:1], [background.shape], height=4.5)
    ax = axes[0]
    ax.imshow(grey(background, fixed_limits), origin="lower", aspect="auto", interpolation="nearest")
    spacing = max(2, max(nx, ny) // 24)
    x = np.arange(nx)
    y = np.arange(ny)
    for j in range(0, ny, spacing):
        ax.plot(x + steps[:, j, 0], j + steps[:, j, 1], color=GRID_COLOUR, linewidth=0.7)
    for i in range(0, nx, spacing):
        ax.plot(i + steps[i, :, 0], y + steps[i, :, 1], color=GRID_COLOUR, linewidth=0.7)
    ax.set_xlim(-0.5, nx - 0.5)
    ax.set_ylim(-0.5, ny - 0.5)
    _label(ax, "axial %d" % k)
    _save(figure, path, "Deformed grid")


def convergence(path, table, metric_name):
    x = np.arange(len(table.rows))
    header = table.header
    figure, axes = plt.subplots(1, 3, figsize=(12, 3.4), dpi=100)
    plots = [
        (axes[0], [header[1]], "metric (%s)" % metric_name if metric_name else "metric"),
        (axes[1], [header[2]], "harmonic energy"),
        (axes[2], header[3:9], "Jacobian determinant"),
    ]
    for ax, names, title in plots:
        bounds = list(table.levels) + [len(x)]
        for name in names:
            values = table.column(name)
            # One line per level: the numbers of a level do not continue those of the last.
            line = None
            for start, stop in zip(bounds[:-1], bounds[1:]):
                line = ax.plot(x[start:stop], values[start:stop], linewidth=1.2,
                               color=line[0].get_color() if line else None,
                               label=None if line else name)
        for n, start in enumerate(table.levels):
            if start:
                ax.axvline(start - 0.5, color="grey", linestyle="--", linewidth=0.8)
            ax.text(start, 1.0, " level %d" % (n + 1), transform=ax.get_xaxis_transform(),
                    fontsize=8, va="bottom", color="grey")
        ax.set_title(title, fontsize=10, pad=14)
        ax.set_xlabel("iteration (all levels)")
        ax.tick_params(labelsize=8)
    axes[2].legend(fontsize=7, loc="best")
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def thumbnail(path, rgb, width=160):
    step = max(1, int(np.ceil(rgb.shape[1] / width)))
    plt.imsave(path, np.ascontiguousarray(rgb[::-step, ::step]))
