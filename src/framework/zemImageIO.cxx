#include "framework/zemImageIO.h"

#include "framework/zemImageDataCheck.h"

#include "transform/itkStationaryVelocityFieldTransform.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageIOFactory.h"
#include "itkMultiThreaderBase.h"
#include "itkTransformFileReader.h"
#include "itkTransformIOFactory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace zem
{
namespace
{
// "Message." becomes "Message: reason.".
std::string
withReason(const std::string & message, const std::string & reason)
{
  return message.substr(0, message.size() - (!message.empty() && message.back() == '.' ? 1 : 0)) + ": " + reason +
         ".";
}
} // namespace

itk::ImageIOBase::Pointer
readImageInformation(std::string path)
{
  // Probing a folder makes the HDF5 library print its errors; no format reads one.
  std::error_code error;
  if (std::filesystem::is_directory(path, error))
  {
    throw std::runtime_error("Could not read image " + path + ".");
  }
  const std::string headerFault = imageHeaderFault(path);
  if (!headerFault.empty())
  {
    throw std::runtime_error(withReason("Could not read image " + path + ".", headerFault));
  }
  itk::ImageIOBase::Pointer io;
  try
  {
    io = itk::ImageIOFactory::CreateImageIO(path.c_str(), itk::IOFileModeEnum::ReadMode);
  }
  catch (const std::exception &)
  {
    // A format that chokes while probing the file cannot read it either.
    io = nullptr;
  }
  if (io.IsNull())
  {
    throw std::runtime_error("Could not read image " + path + ".");
  }
  try
  {
    io->SetFileName(path);
    io->ReadImageInformation();
  }
  catch (const std::exception &)
  {
    throw std::runtime_error("Could not read image information of " + path + ".");
  }
  const std::string informationFault = imageInformationFault(io);
  if (!informationFault.empty())
  {
    throw std::runtime_error(withReason("Could not read image " + path + ".", informationFault));
  }
  return io;
}

namespace
{
// Reads a whole image; every failure, a truncated file included, becomes message. With
// vectorComponents set, the file must hold a 3-D image of that many components: the
// reader would otherwise copy a scalar into every component.
template<typename TImage>
typename TImage::Pointer
readWholeImage(const std::string & path, const char * message, unsigned int vectorComponents = 0)
{
  // As in readImageInformation.
  std::error_code error;
  if (std::filesystem::is_directory(path, error))
  {
    throw std::runtime_error(message);
  }
  const std::string headerFault = imageHeaderFault(path);
  if (!headerFault.empty())
  {
    throw std::runtime_error(withReason(message, headerFault));
  }
  using ReaderType = itk::ImageFileReader<TImage>;
  auto reader      = ReaderType::New();
  reader->SetFileName(path);
  try
  {
    // The header first: a header alone may announce gigabytes of voxels.
    reader->UpdateOutputInformation();
    const itk::ImageIOBase * header = reader->GetImageIO();
    if (imageInformationFault(header).empty() && !imageDataIsComplete(header, path))
    {
      throw std::runtime_error(message);
    }
    reader->Update();
  }
  catch (const std::exception &)
  {
    throw std::runtime_error(message);
  }
  const itk::ImageIOBase * io               = reader->GetImageIO();
  const std::string        informationFault = imageInformationFault(io);
  if (!informationFault.empty())
  {
    throw std::runtime_error(withReason(message, informationFault));
  }
  if (!imageDataIsComplete(io, path))
  {
    throw std::runtime_error(message);
  }
  if (vectorComponents != 0 && (io->GetNumberOfComponents() != vectorComponents || io->GetNumberOfDimensions() != 3))
  {
    throw std::runtime_error(message);
  }
  typename TImage::Pointer image = reader->GetOutput();
  image->DisconnectPipeline();
  return image;
}
} // namespace

template<typename TImage>
typename TImage::Pointer
readImage(const std::string & path)
{
  return readWholeImage<TImage>(path, "Could not read the input image.");
}

template<typename TScalar>
typename DisplacementFieldTransform<TScalar, 3>::Pointer
readDisplacementField(const std::string & path)
{
  using TransformType = DisplacementFieldTransform<TScalar, 3>;
  const auto field =
    readWholeImage<typename TransformType::VectorFieldType>(path, "Could not read the input transformation.", 3);
  auto transform = TransformType::New();
  transform->SetParametersAsVectorField(field);
  return transform;
}

namespace
{
// The first line of a library error, without its "ITK ERROR: Class(0x...): " prefix.
std::string
libraryReason(const itk::ExceptionObject & error)
{
  std::string                  text      = error.GetDescription();
  const std::string::size_type prefixEnd = text.find("): ");
  if (text.compare(0, 11, "ITK ERROR: ") == 0 && prefixEnd != std::string::npos)
  {
    text.erase(0, prefixEnd + 3);
  }
  text.erase(0, std::min(text.find_first_not_of(" \t\n"), text.size()));
  text.erase(std::min(text.find('\n'), text.size()));
  while (!text.empty() && (text.back() == ' ' || text.back() == '.'))
  {
    text.pop_back();
  }
  return text;
}

} // namespace

std::string
writtenImageFault(const itk::ImageBase<3> * image, const std::string & path)
{
  try
  {
    const auto io = itk::ImageIOFactory::CreateImageIO(path.c_str(), itk::IOFileModeEnum::ReadMode);
    if (io.IsNull())
    {
      return "the file written cannot be read back";
    }
    io->SetFileName(path);
    io->ReadImageInformation();
    const auto size = image->GetLargestPossibleRegion().GetSize();
    for (unsigned int d = 0; d < 3; ++d)
    {
      if (io->GetDimensions(d) != size[d])
      {
        return "the file written does not hold the image";
      }
    }
    if (!imageDataIsComplete(io, path))
    {
      return "the file written is incomplete";
    }
  }
  catch (const std::exception &)
  {
    return "the file written cannot be read back";
  }
  return "";
}

namespace
{
// Empty when written; else why not (missing folder, no write permission, unknown
// extension, a pixel type the format cannot hold, full disk).
template<typename TImage>
std::string
writeWithLibrary(const TImage * image, const std::string & path)
{
  using WriterType = itk::ImageFileWriter<TImage>;
  auto writer      = WriterType::New();
  writer->SetFileName(path);
  writer->SetInput(image);
  try
  {
    writer->Update();
  }
  catch (const itk::ExceptionObject & error)
  {
    const std::string reason = libraryReason(error);
    return reason.empty() ? "the image library gave no reason" : reason;
  }
  catch (const std::exception & error)
  {
    return error.what();
  }
  return "";
}

bool
endsWith(const std::string & text, const std::string & end)
{
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A whole file mapped for reading, unmapped on destruction.
class MappedFile
{
public:
  explicit MappedFile(const std::string & path)
  {
    const int file = open(path.c_str(), O_RDONLY);
    if (file < 0)
    {
      return;
    }
    struct stat status;
    if (fstat(file, &status) == 0 && status.st_size > 0)
    {
      void * bytes = mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, file, 0);
      if (bytes != MAP_FAILED)
      {
        m_Bytes = static_cast<const unsigned char *>(bytes);
        m_Size  = static_cast<std::size_t>(status.st_size);
      }
    }
    close(file);
  }
  ~MappedFile()
  {
    if (m_Bytes != nullptr)
    {
      munmap(const_cast<unsigned char *>(m_Bytes), m_Size);
    }
  }
  MappedFile(const MappedFile &) = delete;
  MappedFile &
  operator=(const MappedFile &) = delete;

  const unsigned char *
  Bytes() const
  {
    return m_Bytes;
  }
  std::size_t
  Size() const
  {
    return m_Size;
  }

private:
  const unsigned char * m_Bytes{ nullptr };
  std::size_t           m_Size{ 0 };
};

// One gzip member holding bytes, deflated at level 1 with run-length matching only.
bool
deflateMember(const unsigned char * bytes, std::size_t count, std::vector<unsigned char> & member)
{
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, MAX_WBITS + 16, 8, Z_RLE) != Z_OK)
  {
    return false;
  }
  member.resize(deflateBound(&stream, static_cast<uLong>(count)));
  stream.next_in   = const_cast<unsigned char *>(bytes);
  stream.avail_in  = static_cast<uInt>(count);
  stream.next_out  = member.data();
  stream.avail_out = static_cast<uInt>(member.size());
  const bool ended = deflate(&stream, Z_FINISH) == Z_STREAM_END;
  member.resize(stream.total_out);
  return deflateEnd(&stream) == Z_OK && ended;
}

// Deflates a file into a gzip file of consecutive members, one per piece of a fixed
// size, deflated in parallel: a gzip file is a series of members, and readers join what
// they hold. The pieces do not depend on the number of threads, so neither do the bytes.
bool
deflateFile(const std::string & source, const std::string & destination)
{
  constexpr std::size_t pieceSize = std::size_t{ 1 } << 22;
  const MappedFile      bytes(source);
  if (bytes.Bytes() == nullptr)
  {
    // The library writes at least the header.
    return false;
  }
  const std::size_t                       pieces = (bytes.Size() + pieceSize - 1) / pieceSize;
  std::vector<std::vector<unsigned char>> members(pieces);
  std::vector<char>                       deflated(pieces, 0);
  itk::MultiThreaderBase::New()->ParallelizeArray(
    0,
    pieces,
    [&](itk::SizeValueType piece)
    {
      const std::size_t first = piece * pieceSize;
      const std::size_t count = std::min(pieceSize, bytes.Size() - first);
      deflated[piece]         = deflateMember(bytes.Bytes() + first, count, members[piece]);
    },
    nullptr);
  std::FILE * out = std::fopen(destination.c_str(), "wb");
  if (out == nullptr)
  {
    return false;
  }
  bool good = true;
  for (std::size_t piece = 0; piece < pieces; ++piece)
  {
    good = good && deflated[piece] &&
           std::fwrite(members[piece].data(), 1, members[piece].size(), out) == members[piece].size();
  }
  return std::fclose(out) == 0 && good;
}

// The NIfTI library deflates a .nii.gz in one thread at zlib's default level, whose long
// match search takes most of the writing time. Run-length matching at level 1 packs image
// voxels about as small (runs of equal bytes are what repeats in them) in a third of the
// time, and the pieces share the threads. The library writes the plain single file, the
// very bytes it would have deflated, next to the destination; that file is then deflated
// into place and removed.
template<typename TImage>
std::string
writeDeflatedNifti(const TImage * image, const std::string & path)
{
  std::string plain = path + "-XXXXXX.nii";
  const int   file  = mkstemps(&plain[0], 4);
  if (file < 0)
  {
    return std::strerror(errno);
  }
  close(file);
  std::string reason = writeWithLibrary(image, plain);
  if (reason.empty() && !deflateFile(plain, path))
  {
    reason = "the compressed file could not be written";
  }
  std::remove(plain.c_str());
  return reason;
}
} // namespace

template<typename TImage>
void
writeImage(const TImage * image, const std::string & path)
{
  // The compressed NIfTI file is written here, every write checked.
  const bool  deflated = endsWith(path, ".nii.gz");
  std::string reason   = deflated ? writeDeflatedNifti(image, path) : writeWithLibrary(image, path);
  if (reason.empty() && !deflated)
  {
    reason = writtenImageFault(image, path);
  }
  if (!reason.empty())
  {
    throw std::runtime_error("Could not write the file " + path + ": " + reason + ".");
  }
}

void
writeStationaryVelocityFieldTransformation(const itk::Transform<double, 3, 3> * transform, const std::string & path)
{
  const auto * velocity = dynamic_cast<const itk::StationaryVelocityFieldTransform<double, 3> *>(transform);
  if (velocity == nullptr || velocity->GetParametersAsVectorField() == nullptr)
  {
    throw std::runtime_error("There is no stationary velocity field to write.");
  }
  writeImage<VectorField>(velocity->GetParametersAsVectorField(), path);
}

void
writeDisplacementFieldTransformation(const itk::Transform<double, 3, 3> * transform, const std::string & path)
{
  const auto * displacement = dynamic_cast<const DisplacementFieldTransform<double, 3> *>(transform);
  if (displacement == nullptr || displacement->GetParametersAsVectorField() == nullptr)
  {
    throw std::runtime_error("There is no displacement field to write.");
  }
  writeImage<VectorField>(displacement->GetParametersAsVectorField(), path);
}

namespace
{
// The transform reader refuses a file without transforms as it refuses a damaged one;
// the format's own reader tells the two apart.
bool
holdsNoTransform(const std::string & path)
{
  try
  {
    const auto io =
      itk::TransformIOFactoryTemplate<double>::CreateTransformIO(path.c_str(), itk::IOFileModeEnum::ReadMode);
    if (io.IsNull())
    {
      return false;
    }
    io->SetFileName(path);
    io->Read();
    return io->GetTransformList().empty();
  }
  catch (const std::exception &)
  {
    return false;
  }
}
} // namespace

itk::TransformBaseTemplate<double>::Pointer
readTransformBase(const std::string & path)
{
  // Probing a missing file or a folder makes the HDF5 library print its errors.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error))
  {
    throw std::runtime_error("Could not read the input transformation.");
  }
  using ReaderType = itk::TransformFileReaderTemplate<double>;
  auto reader      = ReaderType::New();
  reader->SetFileName(path);
  try
  {
    reader->Update();
  }
  catch (const std::exception &)
  {
    // The image library's exceptions, and the standard ones some transform formats let
    // escape on malformed text.
    if (holdsNoTransform(path))
    {
      throw std::runtime_error("The input file does not contain any transformation.");
    }
    throw std::runtime_error("Could not read the input transformation.");
  }
  const ReaderType::TransformListType * list = reader->GetTransformList();
  if (list->empty())
  {
    throw std::runtime_error("The input file does not contain any transformation.");
  }
  if (list->size() > 1)
  {
    throw std::runtime_error("The input file contains more than one transformation.");
  }
  return list->front();
}

namespace
{
// The casts end alike: the parameters, then the centre, which recomputes the offset
// from matrix, centre and translation.
template<typename TOutput, typename TInput>
typename TOutput::Pointer
finishCast(TOutput * output, const typename TOutput::ParametersType & parameters, const TInput * input)
{
  output->SetParameters(parameters);
  typename TOutput::InputPointType centre;
  for (unsigned int d = 0; d < 3; ++d)
  {
    centre[d] = input->GetCenter()[d];
  }
  output->SetCenter(centre);
  output->Modified();
  return output;
}

// Nine matrix entries row by row, then the translation. They are taken from the matrix
// and the translation rather than from the parameter vector, whose layout differs in
// derived kinds (centred, versor, similarity transforms).
template<typename TOutput, typename TInput>
typename TOutput::Pointer
castThroughMatrix(const TInput * input)
{
  typename TOutput::ParametersType parameters(12);
  for (unsigned int r = 0; r < 3; ++r)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      parameters[3 * r + c] = input->GetMatrix()[r][c];
    }
    parameters[9 + r] = input->GetTranslation()[r];
  }
  return finishCast(TOutput::New().GetPointer(), parameters, input);
}
} // namespace

template<typename TInputScalar, typename TOutputScalar>
typename itk::Euler3DTransform<TOutputScalar>::Pointer
castEuler3DTransform(const itk::Euler3DTransform<TInputScalar> * transform)
{
  using OutputType = itk::Euler3DTransform<TOutputScalar>;
  // The three angles, then the translation (a centred Euler transform has its centre
  // in between, hence the accessors).
  typename OutputType::ParametersType parameters(6);
  parameters[0] = transform->GetAngleX();
  parameters[1] = transform->GetAngleY();
  parameters[2] = transform->GetAngleZ();
  for (unsigned int d = 0; d < 3; ++d)
  {
    parameters[3 + d] = transform->GetTranslation()[d];
  }
  auto output = OutputType::New();
  // The same angles mean another rotation in the other order.
  output->SetComputeZYX(transform->GetComputeZYX());
  return finishCast(output.GetPointer(), parameters, transform);
}

template<typename TInputScalar, typename TOutputScalar>
typename itk::AffineTransform<TOutputScalar, 3>::Pointer
castAffineTransform(const itk::AffineTransform<TInputScalar, 3> * transform)
{
  return castThroughMatrix<itk::AffineTransform<TOutputScalar, 3>>(transform);
}

template<typename TInputScalar, typename TOutputScalar>
typename itk::MatrixOffsetTransformBase<TOutputScalar, 3, 3>::Pointer
castMatrixOffsetTransform(const itk::MatrixOffsetTransformBase<TInputScalar, 3, 3> * transform)
{
  return castThroughMatrix<itk::MatrixOffsetTransformBase<TOutputScalar, 3, 3>>(transform);
}

template<typename TScalar>
typename itk::Transform<TScalar, 3, 3>::Pointer
readLinearTransformation(const std::string & path)
{
  const itk::TransformBaseTemplate<double>::Pointer read = readTransformBase(path);
  const itk::TransformBaseTemplate<double> *        base = read.GetPointer();
  // Euler and affine transforms also derive from the matrix-offset base: they are tried
  // first so that they keep their kind.
  if (const auto * t = dynamic_cast<const itk::Euler3DTransform<float> *>(base))
  {
    return castEuler3DTransform<float, TScalar>(t).GetPointer();
  }
  if (const auto * t = dynamic_cast<const itk::Euler3DTransform<double> *>(base))
  {
    return castEuler3DTransform<double, TScalar>(t).GetPointer();
  }
  if (const auto * t = dynamic_cast<const itk::AffineTransform<float, 3> *>(base))
  {
    return castAffineTransform<float, TScalar>(t).GetPointer();
  }
  if (const auto * t = dynamic_cast<const itk::AffineTransform<double, 3> *>(base))
  {
    return castAffineTransform<double, TScalar>(t).GetPointer();
  }
  if (const auto * t = dynamic_cast<const itk::MatrixOffsetTransformBase<float, 3, 3> *>(base))
  {
    return castMatrixOffsetTransform<float, TScalar>(t).GetPointer();
  }
  if (const auto * t = dynamic_cast<const itk::MatrixOffsetTransformBase<double, 3, 3> *>(base))
  {
    return castMatrixOffsetTransform<double, TScalar>(t).GetPointer();
  }
  throw std::runtime_error("Transformation type not supported.");
}

template DisplacementFieldTransform<double, 3>::Pointer
readDisplacementField<double>(const std::string & path);
template ScalarImage::Pointer
readImage<ScalarImage>(const std::string & path);
template void
writeImage<ScalarImage>(const ScalarImage * image, const std::string & path);
template void
writeImage<VectorField>(const VectorField * image, const std::string & path);
template void
writeImage<FloatScalarImage>(const FloatScalarImage * image, const std::string & path);
template itk::Transform<double, 3, 3>::Pointer
readLinearTransformation<double>(const std::string & path);
template itk::Euler3DTransform<double>::Pointer
castEuler3DTransform<float, double>(const itk::Euler3DTransform<float> * transform);
template itk::Euler3DTransform<double>::Pointer
castEuler3DTransform<double, double>(const itk::Euler3DTransform<double> * transform);
template itk::AffineTransform<double, 3>::Pointer
castAffineTransform<float, double>(const itk::AffineTransform<float, 3> * transform);
template itk::AffineTransform<double, 3>::Pointer
castAffineTransform<double, double>(const itk::AffineTransform<double, 3> * transform);
template itk::MatrixOffsetTransformBase<double, 3, 3>::Pointer
castMatrixOffsetTransform<float, double>(const itk::MatrixOffsetTransformBase<float, 3, 3> * transform);
template itk::MatrixOffsetTransformBase<double, 3, 3>::Pointer
castMatrixOffsetTransform<double, double>(const itk::MatrixOffsetTransformBase<double, 3, 3> * transform);
} // namespace zem
