#!/usr/bin/python3
"""Scores a displacement field against a study case (see bench/README.md).

  score.py CASE_DIR FIELD.mha

FIELD is u on the fixed grid, in mm, with moving(x + u(x)) ~ fixed(x): the convention of
ostrand's output_displacement_field.mha and of greedy's warp (-o) written as .mha.
Prints one JSON object: rms_mm (RMS of |u - u_true| inside the brain mask; null without
a known field), rms_interior_mm and rms_edge_mm (the same more than EDGE_MM inside the
mask's edge, and within it), dice (mean over the tissue classes of the moving labels carried by u,
against the fixed labels), dice_by_class, folds (fraction of the grid with det J <= 0),
largest_mm (largest |u| inside the mask).
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fields  # noqa: E402
from scipy import ndimage  # noqa: E402

EDGE_MM = 8.0


def score(case_dir, field_path):
    field = fields.read_mha(field_path)
    fixed = fields.read_mha(os.path.join(case_dir, "fixed_labels.mha"))
    if field.array.shape[:3] != fixed.array.shape or not np.allclose(field.spacing, fixed.spacing) \
            or not np.allclose(field.origin, fixed.origin):
        raise ValueError(f"{field_path}: not on the fixed grid of {case_dir}")
    u = field.array.astype(np.float32)
    mask = fields.read_mha(os.path.join(case_dir, "mask.mha")).array > 0
    result = {"largest_mm": float(np.sqrt((u[mask] ** 2).sum(axis=1)).max())}

    truth_path = os.path.join(case_dir, "true_displacement_field.mha")
    if os.path.exists(truth_path):
        squared = ((u[mask] - fields.read_mha(truth_path).array[mask]) ** 2).sum(axis=1)
        interior = ndimage.distance_transform_edt(mask, sampling=field.spacing)[mask] > EDGE_MM
        result["rms_mm"] = float(np.sqrt(squared.mean()))
        result["rms_interior_mm"] = float(np.sqrt(squared[interior].mean()))
        result["rms_edge_mm"] = float(np.sqrt(squared[~interior].mean()))
    else:
        result["rms_mm"] = result["rms_interior_mm"] = result["rms_edge_mm"] = None

    moving = fields.read_mha(os.path.join(case_dir, "moving_labels.mha")).array
    carried = fields.warp(moving.astype(np.float32), u, field.spacing, order=0)
    target = fixed.array
    dice = {}
    for label in sorted(set(np.unique(target)) - {0}):
        a, b = target == label, carried == label
        dice[int(label)] = float(2.0 * (a & b).sum() / max(a.sum() + b.sum(), 1))
    result["dice_by_class"] = dice
    result["dice"] = float(np.mean(list(dice.values())))
    result["folds"] = float((fields.jacobian_determinant(u, field.spacing) <= 0).mean())
    return result


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().split("\n\n")[1])
    print(json.dumps(score(sys.argv[1], sys.argv[2])))


if __name__ == "__main__":
    main()
