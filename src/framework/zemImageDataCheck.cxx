#include "framework/zemImageDataCheck.h"

#include "itkMetaImageIO.h"
#include "itkNiftiImageIO.h"
#include "nifti1_io.h"

#include <zlib.h>

#include <cstdint>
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
  std::vector<char> buffer(1 << 20);
  length   = 0;
  int read = 0;
  while ((read = gzread(file, buffer.data(), static_cast<unsigned int>(buffer.size()))) > 0)
  {
    length += static_cast<ByteCount>(read);
  }
  int status = Z_OK;
  gzerror(file, &status);
  gzclose(file);
  // A stream cut short reads up to the cut and then reports Z_BUF_ERROR.
  return read == 0 && status == Z_OK;
}

bool
niftiDataIsComplete(const std::string & path)
{
  const std::unique_ptr<nifti_image, void (*)(nifti_image *)> header(nifti_image_read(path.c_str(), 0),
                                                                     nifti_image_free);
  if (!header || header->iname == nullptr || header->iname_offset < 0)
  {
    return true;
  }
  const ByteCount needed = static_cast<ByteCount>(header->iname_offset) +
                           static_cast<ByteCount>(header->nvox) * static_cast<ByteCount>(header->nbyper);
  ByteCount available = 0;
  if (nifti_is_gzfile(header->iname))
  {
    return gzipLength(header->iname, available) && available >= needed;
  }
  return fileSize(header->iname, available) && available >= needed;
}

// The header is "Key = Value" lines, ElementDataFile last; the data of a LOCAL file
// follows that line.
bool
metaImageDataIsComplete(const std::string & path, ByteCount rawBytes)
{
  std::ifstream in(path, std::ios::binary);
  std::string   line;
  std::string   dataFile;
  bool          compressed      = false;
  ByteCount     compressedBytes = 0;
  long long     headerSize      = 0;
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
    else if (name == "CompressedDataSize")
    {
      value >> compressedBytes;
    }
    else if (name == "HeaderSize")
    {
      value >> headerSize;
    }
    else if (name == "ElementDataFile")
    {
      value >> std::ws;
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
  const ByteCount stored = compressed ? compressedBytes : rawBytes;
  if (stored == 0)
  {
    // A compressed file that does not state its compressed size.
    return true;
  }
  ByteCount available = 0;
  if (dataFile == "LOCAL")
  {
    const std::streamoff offset = in.tellg();
    return offset >= 0 && fileSize(path, available) && available >= static_cast<ByteCount>(offset) + stored;
  }
  if (dataFile.find_first_of(" %") != std::string::npos || dataFile == "LIST")
  {
    // Data spread over several files.
    return true;
  }
  std::filesystem::path data(dataFile);
  if (data.is_relative())
  {
    data = std::filesystem::path(path).parent_path() / data;
  }
  if (!fileSize(data.string(), available))
  {
    return false;
  }
  // A header size of -1 puts the data at the end of the file.
  const ByteCount offset = headerSize > 0 ? static_cast<ByteCount>(headerSize) : 0;
  return available >= offset + stored;
}
} // namespace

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
