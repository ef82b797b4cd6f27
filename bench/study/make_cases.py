#!/usr/bin/python3
"""Cases of the LCC accuracy study (see bench/README.md, "Study: accuracy of the LCC rule").

  make_cases.py OUT [--case seed:max_mm ...] [--offset VALUE] [--template T] [--pair-dir DIR]

Writes one folder per case under OUT, each with fixed.mha, moving.mha, fixed_labels.mha,
moving_labels.mha and mask.mha, and for the synthetic cases true_displacement_field.mha
(the u with moving(x + u(x)) = fixed(x), mm) and true_velocity_field.mha.

Synthetic cases ("svf-s<seed>-<max>mm"): the 1 mm Colin27 brain (ch2bet of Debian's
mricron-data) as the fixed image; the moving image is the fixed one carried by exp(v),
v a smooth random stationary velocity field, times a smooth bias of +-20 %, with 2 %
noise (of the brain's 99th intensity percentile) on both images inside the brain.
Labels: three tissue classes by k-means on the fixed intensities; the moving labels
are the fixed ones carried by the same warp. The real case ("real-2mm") is the bundled
2 mm inter-subject pair, labelled by k-means on each image on its own. With --offset, the
first synthetic case also comes as "<name>-plus<VALUE>": both images plus the constant
VALUE everywhere (a test of the criterion's invariance to intensity offsets).
"""
import argparse
import os
import sys

import nibabel
import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fields  # noqa: E402

TEMPLATE = "/usr/share/mricron/templates/ch2bet.nii.gz"
VELOCITY_SIGMA_MM = 12.0  # smoothness of the random velocity
BIAS_SIGMA_MM = 40.0
BIAS_AMPLITUDE = 0.20
NOISE_FRACTION = 0.02


def kmeans_labels(image, mask, classes=3, rounds=50):
    """1-D k-means of the intensities inside mask: labels 1..classes by increasing mean."""
    values = image[mask].astype(np.float64)
    centres = np.percentile(values, np.linspace(15, 85, classes))
    for _ in range(rounds):
        nearest = np.abs(values[:, None] - centres[None, :]).argmin(axis=1)
        updated = np.array([values[nearest == k].mean() for k in range(classes)])
        if np.allclose(updated, centres):
            break
        centres = updated
    labels = np.zeros(image.shape, np.uint8)
    labels[mask] = np.argsort(np.argsort(centres))[nearest] + 1
    return labels


def smooth_random(shape, sigma_voxels, rng):
    return ndimage.gaussian_filter(rng.standard_normal(shape).astype(np.float32), sigma_voxels)


def write_case(folder, geometry, **images):
    os.makedirs(folder, exist_ok=True)
    for name, (array, dtype) in images.items():
        fields.write_mha(os.path.join(folder, name + ".mha"), geometry.like(array), dtype)


def synthetic_case(out, template, seed, max_mm):
    name = f"svf-s{seed}-{max_mm:g}mm"
    folder = os.path.join(out, name)
    if os.path.exists(os.path.join(folder, "true_displacement_field.mha")):
        print(f"{name}: already there", file=sys.stderr)
        return name
    source = nibabel.load(template)
    spacing = np.array(source.header.get_zooms()[:3], float)
    brain = np.asarray(source.get_fdata(), np.float32)
    geometry = fields.Image(None, spacing, (0.0, 0.0, 0.0))
    mask = brain > 0
    rng = np.random.default_rng(seed)

    velocity = np.stack([smooth_random(brain.shape, VELOCITY_SIGMA_MM / spacing, rng) for _ in range(3)], axis=3)
    velocity *= max_mm / np.sqrt((velocity[mask] ** 2).sum(axis=1)).max()
    truth = fields.exponential(velocity, spacing)
    inverse = fields.exponential(-velocity, spacing)

    bias = smooth_random(brain.shape, BIAS_SIGMA_MM / spacing, rng)
    bias = 1.0 + BIAS_AMPLITUDE * bias / np.abs(bias).max()
    level = NOISE_FRACTION * np.percentile(brain[mask], 99)

    # moving(y) = bias(y) fixed(y + w(y)), w = exp(-v): then moving(x + u(x)) = bias fixed(x).
    moving = np.clip(fields.warp(brain, inverse, spacing, order=3), 0, None) * bias
    moving_mask = fields.warp(mask.astype(np.float32), inverse, spacing, order=0) > 0.5
    moving[~moving_mask] = 0
    moving[moving_mask] += level * rng.standard_normal(moving_mask.sum()).astype(np.float32)
    fixed = brain.copy()
    fixed[mask] += level * rng.standard_normal(mask.sum()).astype(np.float32)

    labels = kmeans_labels(brain, mask)
    moving_labels = fields.warp(labels.astype(np.float32), inverse, spacing, order=0).astype(np.uint8)
    largest = np.sqrt((truth[mask] ** 2).sum(axis=1)).max()
    print(f"{name}: largest true displacement in the brain {largest:.2f} mm", file=sys.stderr)
    write_case(folder, geometry,
               fixed=(fixed, np.float32), moving=(moving, np.float32), mask=(mask, np.uint8),
               fixed_labels=(labels, np.uint8), moving_labels=(moving_labels, np.uint8),
               true_displacement_field=(truth, np.float32), true_velocity_field=(velocity, np.float32))
    return name


def real_case(out, pair_dir):
    """The bundled pair on ITK's grid: the files' axes are L, P, S already (negative x and y in
    the NIfTI affine), so the arrays keep their order with spacing and origin negated in x, y."""
    name = "real-2mm"
    folder = os.path.join(out, name)
    images = {}
    for role in ("fixed", "moving"):
        source = nibabel.load(os.path.join(pair_dir, role + ".nii.gz"))
        affine = source.affine
        if not np.allclose(affine[:3, :3], np.diag([-1, -1, 1]) * np.abs(np.diag(affine[:3, :3]))):
            raise ValueError(f"{role}.nii.gz: unexpected orientation")
        images[role] = np.asarray(source.get_fdata(), np.float32)
        spacing = np.abs(np.diag(affine[:3, :3]))
        origin = affine[:3, 3] * np.array([-1, -1, 1])
    geometry = fields.Image(None, spacing, origin)
    masks = {role: images[role] > 0 for role in images}
    write_case(folder, geometry,
               fixed=(images["fixed"], np.float32), moving=(images["moving"], np.float32),
               mask=(masks["fixed"], np.uint8),
               fixed_labels=(kmeans_labels(images["fixed"], masks["fixed"]), np.uint8),
               moving_labels=(kmeans_labels(images["moving"], masks["moving"]), np.uint8))
    return name


def offset_case(out, name, offset):
    variant = f"{name}-plus{offset:g}"
    folder = os.path.join(out, variant)
    os.makedirs(folder, exist_ok=True)
    for entry in sorted(os.listdir(os.path.join(out, name))):
        source = os.path.join(out, name, entry)
        target = os.path.join(folder, entry)
        if entry in ("fixed.mha", "moving.mha"):
            image = fields.read_mha(source)
            fields.write_mha(target, image.like(image.array + np.float32(offset)))
        elif not os.path.exists(target):
            os.symlink(os.path.abspath(source), target)
    return variant


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("out")
    parser.add_argument("--case", action="append", help="seed:max_mm (default 1:7, 2:7, 3:4)")
    parser.add_argument("--offset", type=float)
    parser.add_argument("--template", default=TEMPLATE)
    parser.add_argument("--pair-dir", default=os.path.join(here, "..", "..", "data"))
    args = parser.parse_args()
    if not os.path.exists(args.template):
        sys.exit(f"{args.template} is missing: install the Debian package mricron-data")
    names = [real_case(args.out, args.pair_dir)]
    for spec in args.case or ["1:7", "2:7", "3:4"]:
        seed, max_mm = spec.split(":")
        names.append(synthetic_case(args.out, args.template, int(seed), float(max_mm)))
    if args.offset:
        names.append(offset_case(args.out, names[1], args.offset))
    print("\n".join(names))


if __name__ == "__main__":
    main()
