"""MetaImage input and output and the field operations the study shares.

Images are numpy arrays indexed [x, y, z] (the file's fastest axis first), with the
geometry of the file: spacing and origin in mm, identity direction only. Vector fields
carry their components in the last axis, in mm along x, y and z.
"""
import zlib

import numpy as np
from scipy import ndimage

_TYPES = {
    "MET_UCHAR": np.uint8, "MET_CHAR": np.int8, "MET_USHORT": np.uint16, "MET_SHORT": np.int16,
    "MET_UINT": np.uint32, "MET_INT": np.int32, "MET_FLOAT": np.float32, "MET_DOUBLE": np.float64,
}


class Image:
    def __init__(self, array, spacing=(1.0, 1.0, 1.0), origin=(0.0, 0.0, 0.0)):
        self.array = array
        self.spacing = np.asarray(spacing, dtype=float)
        self.origin = np.asarray(origin, dtype=float)

    def like(self, array):
        return Image(array, self.spacing, self.origin)


def read_mha(path):
    with open(path, "rb") as f:
        data = f.read()
    header = {}
    pos = 0
    while True:
        end = data.index(b"\n", pos)
        key, _, value = data[pos:end].decode("latin-1").partition("=")
        key, value = key.strip(), value.strip()
        header[key] = value
        pos = end + 1
        if key == "ElementDataFile":
            break
    if header["ElementDataFile"] != "LOCAL":
        raise ValueError(f"{path}: only LOCAL element data is read")
    direction = np.array(header.get("TransformMatrix", "1 0 0 0 1 0 0 0 1").split(), float)
    if not np.allclose(direction, np.eye(3).ravel()):
        raise ValueError(f"{path}: only the identity direction is read")
    size = [int(v) for v in header["DimSize"].split()]
    channels = int(header.get("ElementNumberOfChannels", "1"))
    dtype = np.dtype(_TYPES[header["ElementType"]])
    if header.get("BinaryDataByteOrderMSB", "False").lower() == "true":
        dtype = dtype.newbyteorder(">")
    raw = data[pos:]
    if header.get("CompressedData", "False").lower() == "true":
        raw = zlib.decompress(raw)
    shape = size[::-1] + ([channels] if channels > 1 else [])
    array = np.frombuffer(raw, dtype=dtype, count=int(np.prod(shape))).reshape(shape)
    # File order is z, y, x (x fastest): put x first, channels last.
    array = np.moveaxis(array, [0, 1, 2], [2, 1, 0]) if channels > 1 else array.transpose(2, 1, 0)
    spacing = [float(v) for v in header.get("ElementSpacing", "1 1 1").split()]
    origin = [float(v) for v in header.get("Offset", header.get("Origin", "0 0 0")).split()]
    return Image(np.ascontiguousarray(array), spacing, origin)


def write_mha(path, image, dtype=np.float32):
    array = np.asarray(image.array)
    vector = array.ndim == 4
    met = {np.dtype(v): k for k, v in _TYPES.items()}[np.dtype(dtype)]
    out = np.moveaxis(array, [0, 1, 2], [2, 1, 0]) if vector else array.transpose(2, 1, 0)
    lines = [
        "ObjectType = Image", "NDims = 3", "BinaryData = True", "BinaryDataByteOrderMSB = False",
        "CompressedData = False", "TransformMatrix = 1 0 0 0 1 0 0 0 1",
        "Offset = " + " ".join(repr(float(v)) for v in image.origin),
        "CenterOfRotation = 0 0 0", "AnatomicalOrientation = RAI",
        "ElementSpacing = " + " ".join(repr(float(v)) for v in image.spacing),
        "DimSize = " + " ".join(str(n) for n in array.shape[:3]),
    ]
    if vector:
        lines.append(f"ElementNumberOfChannels = {array.shape[3]}")
    lines += [f"ElementType = {met}", "ElementDataFile = LOCAL"]
    with open(path, "wb") as f:
        f.write(("\n".join(lines) + "\n").encode())
        f.write(np.ascontiguousarray(out, dtype=np.dtype(dtype).newbyteorder("<")).tobytes())


def sample(array, coordinates, order=1):
    """array at voxel coordinates (3, ...) with the edge value outside."""
    return ndimage.map_coordinates(array, coordinates, order=order, mode="nearest")


def identity(shape):
    return np.stack(np.meshgrid(*[np.arange(n, dtype=np.float32) for n in shape], indexing="ij"))


def warp(array, field, spacing, order=1, grid=None):
    """array(x + u(x)) for a field u in mm on the same grid as array."""
    grid = identity(array.shape) if grid is None else grid
    coordinates = grid + np.moveaxis(field, 3, 0) / np.asarray(spacing, np.float32).reshape(3, 1, 1, 1)
    return sample(array, coordinates, order=order)


def compose(a, b, spacing, grid=None):
    """Displacement of (x + a(x)) followed by b: a(x) + b(x + a(x))."""
    grid = identity(a.shape[:3]) if grid is None else grid
    return a + np.stack([warp(b[..., d], a, spacing, grid=grid) for d in range(3)], axis=3)


def exponential(velocity, spacing):
    """Displacement of exp(v) by scaling and squaring, to 1/8 voxel before the squarings."""
    grid = identity(velocity.shape[:3])
    largest = np.sqrt((velocity ** 2).sum(axis=3)).max() / min(spacing)
    n = max(0, int(np.ceil(np.log2(max(largest, 1e-12) * 8.0))))
    field = (velocity / 2.0 ** n).astype(np.float32)
    for _ in range(n):
        field = compose(field, field, spacing, grid)
    return field


def jacobian_determinant(field, spacing):
    """det of the Jacobian of x + u(x), central differences inside, one-sided at the edge."""
    j = np.empty(field.shape[:3] + (3, 3), np.float64)
    for c in range(3):
        for d, g in enumerate(np.gradient(field[..., c].astype(np.float64), *spacing)):
            j[..., c, d] = g + (1.0 if c == d else 0.0)
    return np.linalg.det(j)
