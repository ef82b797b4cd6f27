#include "zemImageIO.h"

#include "zemImageDataCheck.h"

#include "itkStationaryVelocityFieldTransform.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageIOFactory.h"
#include "itkTransformFileReader.h"
#include "itkTransformIOFactory.h"

#include <filesystem>
#include <stdexcept>

namespace zem
{
itk::ImageIOBase::Pointer
readImageInformation(std::string path)
{
  // Probing a folder makes the HDF5 library print its errors; no format reads one.
  std::error_code error;
  if (std::filesystem::is_directory(path, error))
  {
    throw std::runtime_error("Could not read image " + path + ".");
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
    throw std::runtime_error("Could not read image information.");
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
  using ReaderType = itk::ImageFileReader<TImage>;
  auto reader      = ReaderType::New();
  reader->SetFileName(path);
  try
  {
    reader->Update();
  }
  catch (const std::exception &)
  {
    throw std::runtime_error(message);
  }
  const itk::ImageIOBase * io = reader->GetImageIO();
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

template<typename TImage>
void
writeImage(const TImage * image, const std::string & path)
{
  using WriterType = itk::ImageFileWriter<TImage>;
  auto writer      = WriterType::New();
  writer->SetFileName(path);
  writer->SetInput(image);
  try
  {
    writer->Update();
  }
  catch (const std::exception &)
  {
    // Missing folder, no write permission, unknown extension, full disk.
    throw std::runtime_error("Could not write the file " + path + ".");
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
