/*
 * Compares what an image file announces with what it holds. Header checks answer with a text that
 * is empty when they find nothing, reading either the raw NIfTI-1 bytes or an image IO object that
 * has already read its header. Completeness checks work out the bytes needed and measure the
 * stored or inflated data against them, and imageDataIsComplete picks the NIfTI or MetaImage way
 * from the class of the IO object. No state is kept between calls: functions that take a path open
 * the file themselves.
 */
#include "framework/zemImageDataCheck.h"

#include "itkMetaImageIO.h"
#include "itkNiftiImageIO.h"
#include "nifti1_io.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace zem
{
namespace
{
using ByteCount = std::uintmax_t;

// The error_code overload reports failure without throwing. On failure size holds the largest
// ByteCount, not 0, so callers must test the result before using it.
bool
fileSize(const std::string & path, ByteCount & size)
{
  std::error_code error;
  size = std::filesystem::file_size(path, error);
  return !error;
}

// Decompressed length of a gzip file; false when the stream ends early or is damaged.
bool
gzipLength(const std::string & path, ByteCount & length)
{
  const gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr)
  {
    return false;
  }
  // Only the length is wanted, so each read overwrites the last and memory stays at 1 MiB whatever
  // the file inflates to.
  std::vector<char> buffer(1 << 20);
  length   = 0;
  int read = 0;
  while ((read = gzread(file, buffer.data(), static_cast<unsigned int>(buffer.size()))) > 0)
  {
    length += static_cast<ByteCount>(read);
  }
  // The status has to be fetched before gzclose, which frees the state that holds it.
  int status = Z_OK;
  gzerror(file, &status);
  gzclose(file);
  // A stream cut short reads up to the cut and then reports Z_BUF_ERROR.
  return read == 0 && status == Z_OK;
}

// Byte order of a header read as stored.
template<typename T>
T
swapped(T value)
{
  // Going through a byte array lets one template serve integers and floats without aliasing
  // trouble. The 16-bit value 0x0100 (256) comes out as 0x0001.
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  std::reverse(bytes, bytes + sizeof(T));
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

bool
allFinite(const float * values, unsigned int count)
{
  return std::all_of(values, values + count, [](float v) { return std::isfinite(v); });
}

// The NIfTI library takes sizes of 0 or less as 1, aborts on a non-finite orientation and
// wraps an offset beyond the int range: such headers are refused before it sees them.
std::string
niftiHeaderFault(const std::string & path)
{
  // gzopen also reads files that are not compressed, passing their bytes through, so .nii and
  // .nii.gz take the same path. A file that cannot be opened or is too short gives no fault here.
  const gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr)
  {
    return "";
  }
  nifti_1_header header;
  const int      read = gzread(file, &header, sizeof(header));
  gzclose(file);
  if (read != static_cast<int>(sizeof(header)))
  {
    return "";
  }
  // The first field must be 348, the header length, and so reveals the byte order: 348 is
  // 0x0000015C, which reads as 0x5C010000 on a machine of the other order.
  const bool swap = header.sizeof_hdr != 348;
  if (swap && swapped(header.sizeof_hdr) != 348)
  {
    return ""; // not a NIfTI-1 header
  }
  // Four bytes are compared so that the terminating zero counts too. "n+1" has header and data in
  // one file, "ni1" keeps the data in another.
  const bool singleFile = std::memcmp(header.magic, "n+1", 4) == 0;
  if (!singleFile && std::memcmp(header.magic, "ni1", 4) != 0)
  {
    return "";
  }
  // Only the fields tested below are swapped, in this local copy; a new test on another field
  // needs its swap added here.
  if (swap)
  {
    for (short & d : header.dim)
    {
      d = swapped(d);
    }
    for (float & p : header.pixdim)
    {
      p = swapped(p);
    }
    header.vox_offset = swapped(header.vox_offset);
    header.qform_code = swapped(header.qform_code);
    header.sform_code = swapped(header.sform_code);
    for (float * v : { &header.quatern_b,
                       &header.quatern_c,
                       &header.quatern_d,
                       &header.qoffset_x,
                       &header.qoffset_y,
                       &header.qoffset_z })
    {
      *v = swapped(*v);
    }
    for (float * row : { header.srow_x, header.srow_y, header.srow_z })
    {
      std::transform(row, row + 4, row, [](float v) { return swapped(v); });
    }
  }
  // This test comes first because dim[0] bounds the loop below, and dim has eight entries, the
  // last with index 7.
  if (header.dim[0] < 1 || header.dim[0] > 7)
  {
    return "its header gives " + std::to_string(header.dim[0]) + " dimensions";
  }
  for (int d = 1; d <= header.dim[0]; ++d)
  {
    if (header.dim[d] < 1)
    {
      return "its header gives axis " + std::to_string(d - 1) + " a size of " + std::to_string(header.dim[d]);
    }
  }
  // One value more than the spatial axes is tested, since pixdim[0] precedes the spacings: a 4-D
  // image gives min(3, 4) = 3, hence pixdim[0] to pixdim[3]. The spacing of later axes, such as
  // time, is not looked at.
  const unsigned int spatial = std::min<unsigned int>(3, static_cast<unsigned int>(header.dim[0]));
  if (!allFinite(header.pixdim, spatial + 1))
  {
    return "its header gives a voxel spacing that is not finite";
  }
  const float quaternion[] = { header.quatern_b, header.quatern_c, header.quatern_d,
                               header.qoffset_x, header.qoffset_y, header.qoffset_z };
  // A code of 0 or less marks the orientation as unused, so whatever its fields hold is let
  // through; the same goes for the sform.
  if (header.qform_code > 0 && !allFinite(quaternion, 6))
  {
    return "its header gives an orientation (qform) that is not finite";
  }
  if (header.sform_code > 0 &&
      !(allFinite(header.srow_x, 4) && allFinite(header.srow_y, 4) && allFinite(header.srow_z, 4)))
  {
    return "its header gives an orientation (sform) that is not finite";
  }
  // Written as a negated range so that a NaN offset is refused too: both comparisons are false for
  // it. The offset matters only where the data shares the file with the header.
  if (singleFile && !(header.vox_offset >= 348.0f && header.vox_offset <= static_cast<float>(INT_MAX / 2)))
  {
    return "its header gives a data offset of " + std::to_string(header.vox_offset) + " bytes";
  }
  return "";
}

bool
niftiDataIsComplete(const std::string & path)
{
  // The 0 asks for the header without the voxels. The deleter frees the structure on every return.
  const std::unique_ptr<nifti_image, void (*)(nifti_image *)> header(nifti_image_read(path.c_str(), 0),
                                                                     nifti_image_free);
  if (!header || header->iname == nullptr || header->iname_offset < 0)
  {
    return true;
  }
  // The sum is made in ByteCount so that large images do not overflow a narrower type. For 256 x
  // 256 x 100 voxels of 2 bytes at offset 352 it is 352 + 13107200 = 13107552.
  const ByteCount needed = static_cast<ByteCount>(header->iname_offset) +
                           static_cast<ByteCount>(header->nvox) * static_cast<ByteCount>(header->nbyper);
  ByteCount available = 0;
  // The data file may differ from path when header and data are separate. For a compressed one the
  // offset counts inflated bytes, so the whole inflated length is compared, and the stream must
  // also end intact.
  if (nifti_is_gzfile(header->iname))
  {
    return gzipLength(header->iname, available) && available >= needed;
  }
  return fileSize(header->iname, available) && available >= needed;
}

// Bytes of a file after offset; 0 when it cannot be read.
ByteCount
dataBytes(const std::string & path, ByteCount offset)
{
  ByteCount size = 0;
  // Comparing before subtracting keeps the unsigned difference from wrapping: 100 bytes with an
  // offset of 348 give 0.
  return fileSize(path, size) && size > offset ? size - offset : 0;
}

// Length of the zlib or gzip stream at offset of a file once inflated, counted up to
// wanted; what inflates before damage or the end of the file counts.
ByteCount
inflatedLength(const std::string & path, ByteCount offset, ByteCount wanted)
{
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  z_stream stream{};
  // Adding 32 to the window bits makes zlib detect a zlib or gzip header by itself.
  if (!in || inflateInit2(&stream, MAX_WBITS + 32) != Z_OK)
  {
    return 0;
  }
  std::vector<char>          input(1 << 16);
  std::vector<unsigned char> output(1 << 20);
  ByteCount                  length = 0;
  int                        status = Z_OK;
  while (status == Z_OK && length < wanted && in)
  {
    in.read(input.data(), static_cast<std::streamsize>(input.size()));
    stream.next_in  = reinterpret_cast<unsigned char *>(input.data());
    stream.avail_in = static_cast<uInt>(in.gcount());
    if (stream.avail_in == 0)
    {
      break;
    }
    // Input left over after a full output buffer goes round again. The output is overwritten each
    // time, as only its length is needed, so the result may pass wanted by up to one buffer.
    while (stream.avail_in > 0 && status == Z_OK && length < wanted)
    {
      stream.next_out  = output.data();
      stream.avail_out = static_cast<uInt>(output.size());
      status           = inflate(&stream, Z_NO_FLUSH);
      length += output.size() - stream.avail_out;
    }
  }
  inflateEnd(&stream);
  return length;
}

// The header is "Key = Value" lines, ElementDataFile last; the data of a LOCAL file
// follows that line.
bool
metaImageDataIsComplete(const std::string & path, ByteCount rawBytes)
{
  std::ifstream in(path, std::ios::binary);
  std::string   line;
  std::string   dataFile;
  bool          compressed = false;
  long long     headerSize = 0;
  // Stops right after the ElementDataFile line, leaving the stream at the first byte behind it,
  // which the LOCAL and LIST cases rely on.
  while (dataFile.empty() && std::getline(in, line) && line.size() < 65536)
  {
    const auto equal = line.find('=');
    if (equal == std::string::npos)
    {
      continue;
    }
    std::istringstream key(line.substr(0, equal));
    std::istringstream value(line.substr(equal + 1));
    std::string        name;
    key >> name;
    if (name == "CompressedData")
    {
      std::string flag;
      value >> flag;
      compressed = flag == "True" || flag == "true";
    }
    else if (name == "HeaderSize")
    {
      value >> headerSize;
    }
    else if (name == "ElementDataFile")
    {
      value >> std::ws;
      // The rest of the line is taken, not one word, because a file name may contain spaces and a
      // pattern is followed by its numbers.
      std::getline(value, dataFile);
      while (!dataFile.empty() && (dataFile.back() == '\r' || dataFile.back() == ' '))
      {
        dataFile.pop_back();
      }
    }
  }
  if (dataFile.empty())
  {
    return true;
  }
  const ByteCount offset = headerSize > 0 ? static_cast<ByteCount>(headerSize) : 0;
  if (dataFile == "LOCAL")
  {
    const std::streamoff local = in.tellg();
    if (local < 0)
    {
      return false;
    }
    return compressed ? inflatedLength(path, static_cast<ByteCount>(local), rawBytes) >= rawBytes
                      : dataBytes(path, static_cast<ByteCount>(local)) >= rawBytes;
  }
  // Data spread over several files: every one of them must be there, and hold its share.
  std::vector<std::string> files;
  // Only the first word decides between list, pattern and plain name; a plain name uses the full
  // dataFile text.
  std::istringstream       words(dataFile);
  std::string              first;
  words >> first;
  if (first == "LIST")
  {
    while (std::getline(in, line))
    {
      std::istringstream name(line);
      std::string        file;
      if (name >> file)
      {
        files.push_back(file);
      }
    }
  }
  else if (first.find('%') != std::string::npos)
  {
    long minimum = 0;
    long maximum = 0;
    long step    = 1;
    // First and last number are required, while the step stays 1 when absent. With 1 5 2 the loop
    // below visits 1, 3 and 5.
    if (!(words >> minimum >> maximum) || (words >> step && step <= 0) || maximum < minimum ||
        maximum - minimum > 100000)
    {
      return false;
    }
    for (long n = minimum; n <= maximum; n += step)
    {
      char name[4096];
      if (std::snprintf(name, sizeof(name), first.c_str(), n) >= static_cast<int>(sizeof(name)))
      {
        return false;
      }
      files.push_back(name);
    }
  }
  else
  {
    files.push_back(dataFile);
  }
  if (files.empty())
  {
    return false;
  }
  ByteCount available = 0;
  for (const std::string & file : files)
  {
    std::filesystem::path data(file);
    // Relative names are resolved against the folder of the header, not the working directory.
    if (data.is_relative())
    {
      data = std::filesystem::path(path).parent_path() / data;
    }
    ByteCount size = 0;
    if (!fileSize(data.string(), size))
    {
      return false;
    }
    // HeaderSize is skipped only when there is a single data file; with several, each counts from
    // its first byte. The lengths are summed and compared with the whole image.
    available += compressed ? inflatedLength(data.string(), files.size() == 1 ? offset : 0, rawBytes)
                            : dataBytes(data.string(), files.size() == 1 ? offset : 0);
  }
  return available >= rawBytes;
}
} // namespace

namespace
{
template<typename T>
std::uintmax_t
countNonFiniteValues(gzFile file, std::uintmax_t count, bool swap)
{
  std::vector<T> buffer(1 << 16);
  std::uintmax_t found = 0;
  while (count > 0)
  {
    // Works in pieces of at most 65536 values: 100000 values take reads of 65536 and 34464. Data
    // that ends early ends the count, with what was found so far.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uintmax_t>(count, buffer.size()));
    const int         read  = gzread(file, buffer.data(), static_cast<unsigned int>(chunk * sizeof(T)));
    if (read <= 0)
    {
      break;
    }
    const std::size_t values = static_cast<std::size_t>(read) / sizeof(T);
    for (std::size_t i = 0; i < values; ++i)
    {
      found += std::isfinite(swap ? swapped(buffer[i]) : buffer[i]) ? 0 : 1;
    }
    count -= values;
  }
  return found;
}
} // namespace

std::uintmax_t
storedNonFiniteCount(const std::string & path)
{
  const gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr)
  {
    return 0;
  }
  nifti_1_header header;
  std::uintmax_t found = 0;
  // niftiHeaderFault opens the file on its own handle, so the position of this one is kept. Its
  // empty answer means that dim[0] and the sizes can be used below.
  if (gzread(file, &header, sizeof(header)) == static_cast<int>(sizeof(header)) &&
      std::memcmp(header.magic, "n+1", 4) == 0 && niftiHeaderFault(path).empty())
  {
    const bool swap = header.sizeof_hdr != 348;
    if (swap)
    {
      header.datatype   = swapped(header.datatype);
      header.vox_offset = swapped(header.vox_offset);
      for (short & d : header.dim)
      {
        d = swapped(d);
      }
    }
    // All axes are multiplied, not just the spatial ones, so time points and vector components are
    // scanned as well.
    std::uintmax_t count = 1;
    for (int d = 1; d <= header.dim[0]; ++d)
    {
      count *= static_cast<std::uintmax_t>(header.dim[d]);
    }
    // gzseek counts in uncompressed bytes, so the header's offset applies to .nii.gz unchanged.
    if (gzseek(file, static_cast<z_off_t>(header.vox_offset), SEEK_SET) >= 0)
    {
      if (header.datatype == DT_FLOAT32)
      {
        found = countNonFiniteValues<float>(file, count, swap);
      }
      else if (header.datatype == DT_FLOAT64)
      {
        found = countNonFiniteValues<double>(file, count, swap);
      }
    }
  }
  gzclose(file);
  return found;
}

std::string
imageHeaderFault(const std::string & path)
{
  return niftiHeaderFault(path);
}

// The texts are fragments without a final full stop because the readers in zemImageIO.cxx put them
// after a colon and close the sentence themselves. io must have read its header first.
std::string
imageInformationFault(const itk::ImageIOBase * io)
{
  if (io->GetNumberOfComponents() < 1)
  {
    return "its header gives " + std::to_string(io->GetNumberOfComponents()) + " components per voxel";
  }
  for (unsigned int d = 0; d < io->GetNumberOfDimensions(); ++d)
  {
    if (io->GetDimensions(d) < 1)
    {
      return "its header gives axis " + std::to_string(d) + " a size of 0";
    }
  }
  return "";
}

// The class of the reader decides, not the file extension. The NIfTI check reads the sizes from
// the file again, while the MetaImage check takes the expected byte count from io, which therefore
// must already hold the header's information.
bool
imageDataIsComplete(const itk::ImageIOBase * io, const std::string & path)
{
  if (dynamic_cast<const itk::NiftiImageIO *>(io) != nullptr)
  {
    return niftiDataIsComplete(path);
  }
  if (dynamic_cast<const itk::MetaImageIO *>(io) != nullptr)
  {
    return metaImageDataIsComplete(path, static_cast<ByteCount>(io->GetImageSizeInBytes()));
  }
  return true;
}
} // namespace zem
