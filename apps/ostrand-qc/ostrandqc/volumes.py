"""Reading the images and fields of a registration run.

A volume keeps the geometry the way the image library does (LPS world coordinates): point =
origin + direction @ (spacing * index). NIfTI files come through nibabel, whose affines are
RAS, so the first two world axes change sign. MetaImage files (the default format of the
fields ostrand writes) are read here, since nibabel has no reader for them. Vector fields keep
the components as the image library wrote them, in LPS world units, in both formats.
"""

import os
import zlib

import numpy as np

_RAS_TO_LPS = np.diag([-1.0, -1.0, 1.0])

_META_TYPES = {
    "MET_CHAR": "i1", "MET_UCHAR": "u1", "MET_SHORT": "i2", "MET_USHORT": "u2",
    "MET_INT": "i4", "MET_UINT": "u4", "MET_LONG": "i4", "MET_ULONG": "u4",
    "MET_LONG_LONG": "i8", "MET_ULONG_LONG": "u8", "MET_FLOAT": "f4", "MET_DOUBLE": "f8",
}


class Volume:
    """A 3-D image (shape nx, ny, nz) or field (nx, ny, nz, 3) with its grid."""

    def __init__(self, data, spacing, origin, direction, path=""):
        self.data = data
        self.spacing = np.asarray(spacing, dtype=float)
        self.origin = np.asarray(origin, dtype=float)
        self.direction = np.asarray(direction, dtype=float)
        self.path = path

    @property
    def shape(self):
        return tuple(self.data.shape[:3])

    def index_to_world(self):
        """The 3x3 matrix and offset taking a voxel index to its LPS point."""
        return self.direction * self.spacing[np.newaxis, :], self.origin

    def same_grid(self, other, tolerance=1e-4):
        return (self.shape == other.shape
                and np.allclose(self.spacing, other.spacing, atol=tolerance)
                and np.allclose(self.origin, other.origin, atol=tolerance * 10)
                and np.allclose(self.direction, other.direction, atol=tolerance))


class VolumeError(Exception):
    pass


def read_volume(path, dtype=np.float32):
    """Reads a scalar image or a 3-vector field; scalars are converted to dtype."""
    if not os.path.isfile(path):
        raise VolumeError("Cannot read " + path + ": no such file.")
    lower = path.lower()
    try:
        if lower.endswith(".mha") or lower.endswith(".mhd"):
            volume = _read_metaimage(path)
        else:
            volume = _read_nibabel(path)
    except VolumeError:
        raise
    except Exception as error:  # nibabel and zlib raise many kinds
        raise VolumeError("Cannot read " + path + ": " + str(error)) from error
    data = volume.data
    if data.ndim == 3:
        volume.data = np.asarray(data, dtype=dtype)
    elif not (data.ndim == 4 and data.shape[3] == 3):
        raise VolumeError(path + " is neither a 3-D image nor a field of 3-vectors.")
    return volume


def _read_nibabel(path):
    import nibabel

    image = nibabel.load(path)
    affine = image.affine
    matrix = _RAS_TO_LPS @ affine[:3, :3]
    spacing = np.linalg.norm(matrix, axis=0)
    direction = matrix / spacing[np.newaxis, :]
    origin = _RAS_TO_LPS @ affine[:3, 3]
    data = np.asanyarray(image.dataobj)
    if data.ndim == 5 and data.shape[3] == 1:
        # The image library writes a vector field as x, y, z, t = 1, components.
        data = data[:, :, :, 0, :]
    while data.ndim > 3 and data.shape[-1] == 1:
        data = data[..., 0]
    return Volume(data, spacing, origin, direction, path)


def _read_metaimage(path):
    with open(path, "rb") as stream:
        raw = stream.read()
    header = {}
    position = 0
    while True:
        end = raw.find(b"\n", position)
        if end < 0:
            raise VolumeError(path + ": MetaImage header without ElementDataFile.")
        line = raw[position:end].decode("latin-1").strip()
        position = end + 1
        if "=" in line:
            key, value = line.split("=", 1)
            header[key.strip()] = value.strip()
            if key.strip() == "ElementDataFile":
                break
    dims = int(header.get("NDims", "0"))
    if dims != 3:
        raise VolumeError(path + ": only 3-D MetaImage files are read.")
    size = [int(v) for v in header["DimSize"].split()]
    channels = int(header.get("ElementNumberOfChannels", "1"))
    element = header.get("ElementType", "")
    if element not in _META_TYPES:
        raise VolumeError(path + ": unsupported element type " + element + ".")
    msb = header.get("BinaryDataByteOrderMSB", header.get("ElementByteOrderMSB", "False"))
    dtype = np.dtype(_META_TYPES[element]).newbyteorder(">" if msb.lower() == "true" else "<")
    spacing = [float(v) for v in header.get("ElementSpacing", header.get("ElementSize", "1 1 1")).split()]
    origin = [float(v) for v in header.get("Offset", header.get("Origin", "0 0 0")).split()]
    matrix = [float(v) for v in header.get("TransformMatrix", "1 0 0 0 1 0 0 0 1").split()]
    # The matrix lists the direction vectors (the columns of the direction matrix) in turn.
    direction = np.array(matrix).reshape(3, 3).T
    data_file = header["ElementDataFile"]
    if data_file == "LOCAL":
        payload = raw[position:]
    else:
        with open(os.path.join(os.path.dirname(path), data_file), "rb") as stream:
            payload = stream.read()
    if header.get("CompressedData", "False").lower() == "true":
        payload = zlib.decompress(payload, zlib.MAX_WBITS | 32)
    count = channels * size[0] * size[1] * size[2]
    if len(payload) < count * dtype.itemsize:
        raise VolumeError(path + ": the file holds fewer voxels than its header says.")
    flat = np.frombuffer(payload, dtype=dtype, count=count)
    if channels == 1:
        data = flat.reshape(size, order="F")
    else:
        data = np.moveaxis(flat.reshape([channels] + size, order="F"), 0, -1)
    return Volume(data, spacing, origin, direction, path)


def resample_linear(moving, grid, outside=0.0, dtype=np.float32):
    """The moving image on the voxels of grid, matched by world position (no transform).

    Linear interpolation; points beyond half a voxel outside the moving image get outside,
    like the library's resampler does.
    """
    matrix_f, origin_f = grid.index_to_world()
    matrix_m, origin_m = moving.index_to_world()
    to_moving = np.linalg.solve(matrix_m, matrix_f)
    offset = np.linalg.solve(matrix_m, origin_f - origin_m)
    nx, ny, nz = grid.shape
    result = np.empty(grid.shape, dtype=dtype)
    source = np.asarray(moving.data, dtype=dtype)
    size = np.array(moving.shape)
    ii, jj = np.meshgrid(np.arange(nx, dtype=np.float64), np.arange(ny, dtype=np.float64), indexing="ij")
    for k in range(nz):
        points = [to_moving[a, 0] * ii + to_moving[a, 1] * jj + (to_moving[a, 2] * k + offset[a])
                  for a in range(3)]
        result[:, :, k] = _interpolate(source, size, points, outside)
    return result


def _interpolate(source, size, points, outside):
    inside = np.ones(points[0].shape, dtype=bool)
    base = []
    frac = []
    for a in range(3):
        p = points[a]
        inside &= (p >= -0.5) & (p <= size[a] - 0.5)
        f = np.floor(p)
        frac.append((p - f).astype(source.dtype))
        base.append(f.astype(np.int64))
    value = np.zeros(points[0].shape, dtype=source.dtype)
    for corner in range(8):
        weight = np.ones(points[0].shape, dtype=source.dtype)
        index = []
        for a in range(3):
            upper = (corner >> a) & 1
            weight *= frac[a] if upper else (1 - frac[a])
            index.append(np.clip(base[a] + upper, 0, size[a] - 1))
        value += weight * source[index[0], index[1], index[2]]
    value[~inside] = outside
    return value


def nearest_on_grid(image, grid):
    """A label image (a mask) on the voxels of grid, by nearest world position."""
    if image.same_grid(grid):
        return np.asarray(image.data)
    matrix_f, origin_f = grid.index_to_world()
    matrix_m, origin_m = image.index_to_world()
    to_image = np.linalg.solve(matrix_m, matrix_f)
    offset = np.linalg.solve(matrix_m, origin_f - origin_m)
    index = np.indices(grid.shape, dtype=np.float64).reshape(3, -1)
    points = np.rint(to_image @ index + offset[:, np.newaxis]).astype(np.int64)
    size = np.array(image.shape)[:, np.newaxis]
    inside = np.all((points >= 0) & (points < size), axis=0)
    values = np.zeros(points.shape[1], dtype=np.float32)
    p = points[:, inside]
    values[inside] = np.asarray(image.data)[p[0], p[1], p[2]]
    return values.reshape(grid.shape)
