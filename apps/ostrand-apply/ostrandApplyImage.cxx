/*
 * Resamples the input image through a transformation onto the reference grid and hands back a
 * Writer that stores the result in the input's own component type. resampleInputImage checks the
 * header and picks the 3-D or 4-D instance of resampleSeries, which reads everything as double,
 * pulls out one scalar volume per component and time point, samples it and puts it back into an
 * output series. One VolumeSampler serves all these volumes, so the mask of voxels inside the
 * input is computed at most once. Rounding, clamping and writing happen only when the Writer is
 * called with a path.
 */
#include "ostrandApplyImage.h"

#include "framework/zemImageIO.h"
#include "framework/zemResampling.h"

#include "itkDiscreteGaussianImageFilter.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkVectorImage.h"

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <type_traits>

namespace apply
{
namespace
{
template<unsigned int VDimension>
using Series = itk::VectorImage<double, VDimension>;

// More distinct values than this are an intensity image, not a label map.
constexpr std::size_t maximumNumberOfLabels = 1000;

// Marked noreturn so that callers may end a branch with it and need no return value after it.
[[noreturn]] void
fail(const Param & param, const std::string & what)
{
  throw std::runtime_error("Error: --input " + param.inputImagePath + ": " + what);
}

/** Samples the volumes of one input, all on the same grid, onto the reference grid. The
 * voxels whose point falls outside the input are found once. */
class VolumeSampler
{
public:
  // Keeps a reference and plain pointers without taking ownership: the parameters, the reference
  // image and the transformation must outlive the sampler.
  VolumeSampler(const Param & param, const ScalarImage * reference, const itk::Transform<double, 3, 3> * transform)
    : m_Param(param)
    , m_Reference(reference)
    , m_Transform(transform)
  {
  }

  ScalarImage::Pointer
  Sample(const ScalarImage * volume)
  {
    if (m_Param.interpolation == Interpolation::Label)
    {
      return SampleLabels(volume);
    }
    // The cast relies on the first four values of Interpolation being numbered like
    // zem::ImageInterpolatorType. Label has no counterpart there and has already left through the
    // branch above.
    ScalarImage::Pointer sampled = zem::resampleOntoImage<ScalarImage, ScalarImage, double>(
      m_Reference, volume, m_Transform, static_cast<zem::ImageInterpolatorType>(m_Param.interpolation));
    // With a fill value of 0 the resampler's own zeros are already right, and the extra pass for
    // the mask is saved.
    if (m_Param.fillValue != 0.0)
    {
      // The resampler gives 0 outside, which may also be a value inside.
      const std::vector<bool> & inside = Inside(volume);
      double *                  values = sampled->GetBufferPointer();
      for (std::size_t k = 0; k < inside.size(); ++k)
      {
        if (!inside[k])
        {
          values[k] = m_Param.fillValue;
        }
      }
    }
    return sampled;
  }

private:
  // The voxels of the reference grid whose point the resampler finds inside the input:
  // every interpolator takes the same buffer test, so one nearest-neighbour pass of an
  // image of ones finds them.
  const std::vector<bool> &
  Inside(const ScalarImage * volume)
  {
    // Empty means not computed yet. The mask depends only on the grids and the transformation, not
    // on voxel values, so the one found for the first volume holds for the later ones; a volume on
    // another grid would need another sampler.
    if (m_Inside.empty())
    {
      auto ones = ScalarImage::New();
      ones->CopyInformation(volume);
      ones->SetRegions(volume->GetLargestPossibleRegion());
      ones->Allocate();
      ones->FillBuffer(1.0);
      const ScalarImage::Pointer mask = zem::resampleOntoImage<ScalarImage, ScalarImage, double>(
        m_Reference, ones, m_Transform, zem::INTERPOLATOR_NEAREST_NEIGHBOR);
      const std::size_t count = mask->GetBufferedRegion().GetNumberOfPixels();
      m_Inside.resize(count);
      for (std::size_t k = 0; k < count; ++k)
      {
        // The samples are 1 inside and 0 outside, and the threshold lies halfway between.
        m_Inside[k] = mask->GetBufferPointer()[k] > 0.5;
      }
    }
    return m_Inside;
  }

  // Each label's indicator is smoothed a little and sampled linearly; the largest vote
  // wins, so every output value is a label of the input and thin parts do not alias.
  ScalarImage::Pointer
  SampleLabels(const ScalarImage * volume)
  {
    // Collects the distinct values of this volume in ascending order. Zero counts as a label like
    // any other, so the background competes for each voxel too.
    const std::size_t count  = volume->GetBufferedRegion().GetNumberOfPixels();
    const double *    values = volume->GetBufferPointer();
    std::set<double>  labels;
    for (std::size_t k = 0; k < count; ++k)
    {
      // NaN has no place in the ordering std::set depends on, so it must not be inserted. Voxels
      // holding NaN mark no label below and cast no vote.
      if (!std::isnan(values[k]))
      {
        labels.insert(values[k]);
        // Tested while collecting, so an intensity image is refused at its 1001st distinct value
        // and not after a full scan. The limit applies to each volume and component separately.
        if (labels.size() > maximumNumberOfLabels)
        {
          fail(m_Param,
               "more than " + std::to_string(maximumNumberOfLabels) +
                 " distinct values: label mode is for label maps (--interpolation label).");
        }
      }
    }
    const std::vector<bool> & inside = Inside(volume);

    auto best = ScalarImage::New();
    best->CopyInformation(m_Reference);
    best->SetRegions(m_Reference->GetLargestPossibleRegion().GetSize());
    best->Allocate();
    // The fill value stays wherever no label wins: at the voxels outside the input, and at inside
    // voxels where no label gets a vote above 0.
    best->FillBuffer(m_Param.fillValue);
    std::vector<double> bestVote(inside.size(), 0.0);

    // One indicator image is reused for all labels, and only the best vote so far is kept per
    // voxel, so memory does not grow with one image per label. The time does: every label costs a
    // smoothing and a resampling.
    auto indicator = ScalarImage::New();
    indicator->CopyInformation(volume);
    indicator->SetRegions(volume->GetLargestPossibleRegion());
    indicator->Allocate();
    for (const double label : labels)
    {
      double * marks = indicator->GetBufferPointer();
      for (std::size_t k = 0; k < count; ++k)
      {
        marks[k] = values[k] == label ? 1.0 : 0.0;
      }
      // Writing through the buffer pointer does not change the image's time stamp, by which ITK
      // filters detect new content.
      indicator->Modified();
      const ScalarImage::Pointer votes = zem::resampleOntoImage<ScalarImage, ScalarImage, double>(
        m_Reference, Smooth(indicator), m_Transform, zem::INTERPOLATOR_LINEAR);
      const double * vote   = votes->GetBufferPointer();
      double *       winner = best->GetBufferPointer();
      for (std::size_t k = 0; k < inside.size(); ++k)
      {
        // Strictly larger: of two equal votes the smaller label stays.
        if (inside[k] && vote[k] > bestVote[k])
        {
          bestVote[k] = vote[k];
          winner[k]   = label;
        }
      }
    }
    return best;
  }

  ScalarImage::ConstPointer
  Smooth(const ScalarImage * indicator) const
  {
    // Without smoothing the indicator itself is returned, not a copy. The result must be used
    // before the caller overwrites the indicator for the next label.
    if (!(m_Param.labelSigma > 0.0))
    {
      return indicator;
    }
    using SmootherType               = itk::DiscreteGaussianImageFilter<ScalarImage, ScalarImage>;
    auto                    smoother = SmootherType::New();
    SmootherType::ArrayType variance;
    for (unsigned int d = 0; d < 3; ++d)
    {
      // The filter is told below to use the image spacing, so its variance is in square
      // millimetres and a width in voxels must be scaled per axis. A width of 0.5 voxels at a
      // spacing of 2 mm gives 1 mm and a variance of 1; "0.4mm" gives 0.16 on every axis.
      const double sigma =
        m_Param.labelSigmaInMillimetres ? m_Param.labelSigma : m_Param.labelSigma * indicator->GetSpacing()[d];
      variance[d] = sigma * sigma;
    }
    smoother->SetInput(indicator);
    smoother->SetVariance(variance);
    smoother->SetUseImageSpacing(true);
    // The kernel grows until it misses no more than 1% of the Gaussian or reaches the maximum
    // width, so a very wide Gaussian is cut off at that width.
    smoother->SetMaximumError(0.01);
    smoother->SetMaximumKernelWidth(64);
    smoother->Update();
    ScalarImage::Pointer smoothed = smoother->GetOutput();
    // Detaches the result from the smoother, which is released when this method returns.
    smoothed->DisconnectPipeline();
    return smoothed.GetPointer();
  }

  const Param &                        m_Param;
  const ScalarImage *                  m_Reference;
  const itk::Transform<double, 3, 3> * m_Transform;
  // One flag per voxel of the reference grid, in buffer order; empty until Inside first runs.
  std::vector<bool>                    m_Inside;
};

/** Volume t, component c of the series, with the geometry of its first three axes. */
template<unsigned int VDimension>
ScalarImage::Pointer
extractVolume(const Series<VDimension> * series, itk::SizeValueType t, unsigned int c)
{
  // Only the first three axes are copied, and of the direction only the upper left 3 x 3 block;
  // for a 4-D series the time axis is dropped.
  auto                       volume = ScalarImage::New();
  ScalarImage::SizeType      size;
  ScalarImage::PointType     origin;
  ScalarImage::SpacingType   spacing;
  ScalarImage::DirectionType direction;
  for (unsigned int i = 0; i < 3; ++i)
  {
    size[i]    = series->GetLargestPossibleRegion().GetSize(i);
    origin[i]  = series->GetOrigin()[i];
    spacing[i] = series->GetSpacing()[i];
    for (unsigned int j = 0; j < 3; ++j)
    {
      direction(i, j) = series->GetDirection()(i, j);
    }
  }
  volume->SetRegions(size);
  volume->SetOrigin(origin);
  volume->SetSpacing(spacing);
  volume->SetDirection(direction);
  volume->Allocate();
  const std::size_t  voxels     = volume->GetBufferedRegion().GetNumberOfPixels();
  const unsigned int components = series->GetNumberOfComponentsPerPixel();
  // Components lie side by side in the buffer and volumes follow one another. With 100 voxels per
  // volume and 2 components, volume 1, component 1 starts at 1 * 100 * 2 + 1 = 201 and goes on at
  // 203, 205 and so on.
  const double *     source     = series->GetBufferPointer() + (t * voxels) * components + c;
  double *           target     = volume->GetBufferPointer();
  for (std::size_t k = 0; k < voxels; ++k)
  {
    target[k] = source[k * components];
  }
  return volume;
}

/** The output series: the reference grid on the first three axes, the input's fourth. */
template<unsigned int VDimension>
typename Series<VDimension>::Pointer
makeOutputSeries(const Series<VDimension> * input, const ScalarImage * reference)
{
  auto                                  output    = Series<VDimension>::New();
  // Size, origin, spacing and direction start as the input's, so whatever the loop below does not
  // overwrite, the fourth axis, stays as it was.
  typename Series<VDimension>::SizeType size      = input->GetLargestPossibleRegion().GetSize();
  auto                                  origin    = input->GetOrigin();
  auto                                  spacing   = input->GetSpacing();
  auto                                  direction = input->GetDirection();
  for (unsigned int i = 0; i < 3; ++i)
  {
    size[i]    = reference->GetLargestPossibleRegion().GetSize(i);
    origin[i]  = reference->GetOrigin()[i];
    spacing[i] = reference->GetSpacing()[i];
    for (unsigned int j = 0; j < VDimension; ++j)
    {
      // For a 4-D series j = 3 clears the entries that link the time axis with the spatial ones,
      // and the test keeps the 3 x 3 reference matrix from being read out of range. The entry (3,
      // 3) stays the input's.
      direction(i, j) = j < 3 ? reference->GetDirection()(i, j) : 0.0;
      direction(j, i) = j < 3 ? reference->GetDirection()(j, i) : 0.0;
    }
  }
  output->SetRegions(size);
  output->SetOrigin(origin);
  output->SetSpacing(spacing);
  output->SetDirection(direction);
  // Must come before Allocate, which sizes the buffer as voxels times components. The buffer is
  // not initialised here; resampleSeries fills every value.
  output->SetNumberOfComponentsPerPixel(input->GetNumberOfComponentsPerPixel());
  output->Allocate();
  return output;
}

// Converts one sample to the output type. For unsigned char, 2.5 becomes 3, 300 becomes 255 and -4
// becomes 0; the fill value goes through the same conversion, so -1000 ends up as 0 there.
// Floating-point types are cast without rounding.
template<typename T>
T
toComponent(double value)
{
  if constexpr (std::is_integral<T>::value)
  {
    // Rounded half away from zero and clamped, NaN as 0: an integer image stays one.
    if (std::isnan(value))
    {
      return T{};
    }
    const double rounded = std::round(value);
    if (rounded <= static_cast<double>(std::numeric_limits<T>::lowest()))
    {
      return std::numeric_limits<T>::lowest();
    }
    // The equality matters for 64-bit types: their maximum is not representable as a double and
    // rounds up to the next power of two, which no longer fits the type. Returning the limit here
    // avoids a cast with undefined behaviour.
    if (rounded >= static_cast<double>(std::numeric_limits<T>::max()))
    {
      return std::numeric_limits<T>::max();
    }
    return static_cast<T>(rounded);
  }
  else
  {
    return static_cast<T>(value);
  }
}

// Turns every failure of the ITK writer into one std::runtime_error that names the path; the
// library's own text is dropped.
template<typename TImage>
void
writeWithLibrary(const TImage * image, const std::string & path)
{
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetInput(image);
  writer->SetFileName(path);
  try
  {
    writer->Update();
  }
  catch (const std::exception &)
  {
    throw std::runtime_error("Could not write the file " + path + ".");
  }
}

/** The series converted to component type T, scalar or multi-component as the input. */
template<typename T, unsigned int VDimension>
void
writeAs(const Series<VDimension> * series, bool scalar, const std::string & path)
{
  const std::size_t values = series->GetBufferedRegion().GetNumberOfPixels() * series->GetNumberOfComponentsPerPixel();
  const double *    source = series->GetBufferPointer();
  // Decided at compile time, since ScalarImage is a 3-D image of double and the values can be
  // copied without conversion.
  if constexpr (VDimension == 3 && std::is_same<T, double>::value)
  {
    if (scalar)
    {
      // The registration program's own writer, so that its outputs and these compare.
      auto image = ScalarImage::New();
      image->CopyInformation(series);
      image->SetRegions(series->GetLargestPossibleRegion().GetSize());
      image->Allocate();
      std::copy(source, source + values, image->GetBufferPointer());
      zem::writeImage<ScalarImage>(image, path);
      return;
    }
  }
  // The same values either way; a scalar input stays a scalar image on output.
  const auto convertAndWrite = [series, source, values, &path](auto image)
  {
    using ImageType = typename decltype(image)::ObjectType;
    image->CopyInformation(series);
    image->SetRegions(series->GetLargestPossibleRegion());
    // Matters for a VectorImage, where it must precede Allocate; an itk::Image of scalars has one
    // component in any case.
    image->SetNumberOfComponentsPerPixel(series->GetNumberOfComponentsPerPixel());
    image->Allocate();
    // Both image types expose their buffer as a plain array of T with the same number of elements,
    // which is why one loop serves both.
    T * target = image->GetBufferPointer();
    for (std::size_t k = 0; k < values; ++k)
    {
      target[k] = toComponent<T>(source[k]);
    }
    writeWithLibrary<ImageType>(image, path);
  };
  if (scalar)
  {
    convertAndWrite(itk::Image<T, VDimension>::New());
  }
  else
  {
    convertAndWrite(itk::VectorImage<T, VDimension>::New());
  }
}

// Bridges from the component type known at run time to the template argument writeAs needs. The
// returned function holds a smart pointer to the series, so the data stays alive after
// resampleSeries has returned.
template<unsigned int VDimension>
Writer
writerFor(typename Series<VDimension>::Pointer series, bool scalar, itk::IOComponentEnum component)
{
  using C = itk::IOComponentEnum;
  switch (component)
  {
#define ZEM_APPLY_COMPONENT(code, type)                                                                                \
  case C::code:                                                                                                        \
    return [series, scalar](const std::string & path) { writeAs<type, VDimension>(series, scalar, path); };
    ZEM_APPLY_COMPONENT(UCHAR, unsigned char)
    ZEM_APPLY_COMPONENT(CHAR, signed char)
    ZEM_APPLY_COMPONENT(USHORT, unsigned short)
    ZEM_APPLY_COMPONENT(SHORT, short)
    ZEM_APPLY_COMPONENT(UINT, unsigned int)
    ZEM_APPLY_COMPONENT(INT, int)
    ZEM_APPLY_COMPONENT(ULONG, unsigned long)
    ZEM_APPLY_COMPONENT(LONG, long)
    ZEM_APPLY_COMPONENT(ULONGLONG, unsigned long long)
    ZEM_APPLY_COMPONENT(LONGLONG, long long)
    ZEM_APPLY_COMPONENT(FLOAT, float)
    ZEM_APPLY_COMPONENT(DOUBLE, double)
#undef ZEM_APPLY_COMPONENT
    default:
      break;
  }
  // An empty Writer stands for a component type without a case above; resampleSeries tests for it
  // and reports the type.
  return nullptr;
}

template<unsigned int VDimension>
Writer
resampleSeries(const Param &                        param,
               const itk::ImageIOBase *             information,
               const ScalarImage *                  reference,
               const itk::Transform<double, 3, 3> * transform)
{
  using ReaderType = itk::ImageFileReader<Series<VDimension>>;
  // The reader converts any component type to double and a scalar image to one component. What the
  // file really held is known only from the header information passed in.
  auto reader      = ReaderType::New();
  reader->SetFileName(param.inputImagePath);
  try
  {
    reader->Update();
  }
  catch (const std::exception &)
  {
    fail(param, "Could not read the input image.");
  }
  const typename Series<VDimension>::Pointer input      = reader->GetOutput();
  const typename Series<VDimension>::Pointer output     = makeOutputSeries<VDimension>(input, reference);
  const unsigned int                         components = input->GetNumberOfComponentsPerPixel();
  // A 3-D image counts as a series of one volume.
  const itk::SizeValueType volumes = VDimension == 4 ? input->GetLargestPossibleRegion().GetSize(VDimension - 1) : 1;
  const std::size_t        voxels  = reference->GetLargestPossibleRegion().GetNumberOfPixels();

  // Created outside the loops so that its mask is shared by all volumes and components.
  VolumeSampler sampler(param, reference, transform);
  for (itk::SizeValueType t = 0; t < volumes; ++t)
  {
    for (unsigned int c = 0; c < components; ++c)
    {
      const ScalarImage::Pointer sampled = sampler.Sample(extractVolume<VDimension>(input, t, c));
      const double *             source  = sampled->GetBufferPointer();
      // The same interleaved layout as in extractVolume, but counted in voxels of the reference
      // grid, whose size may differ from the input's.
      double *                   target  = output->GetBufferPointer() + (t * voxels) * components + c;
      for (std::size_t k = 0; k < voxels; ++k)
      {
        target[k * components] = source[k];
      }
    }
  }
  // Taken from the header, because the image in memory is a vector image even for scalar input. A
  // vector image with one component is thus written as a vector image again.
  const bool scalar = information->GetPixelType() == itk::IOPixelEnum::SCALAR;
  Writer     writer = writerFor<VDimension>(output, scalar, information->GetComponentType());
  if (!writer)
  {
    fail(param,
         "the component type " + itk::ImageIOBase::GetComponentTypeAsString(information->GetComponentType()) +
           " is not supported.");
  }
  return writer;
}
} // namespace

Writer
resampleInputImage(const Param & param, const ScalarImage * reference, const itk::Transform<double, 3, 3> * transform)
{
  itk::ImageIOBase::Pointer information;
  // The header is examined before any voxels are read, so an unsupported pixel type or dimension
  // is refused without loading the image.
  try
  {
    information = zem::readImageInformation(param.inputImagePath);
  }
  catch (const std::exception & e)
  {
    fail(param, e.what());
  }
  using P       = itk::IOPixelEnum;
  const P pixel = information->GetPixelType();
  // Pixel types not listed, such as RGB or vector, go on and are resampled component by component.
  if (pixel == P::COMPLEX || pixel == P::UNKNOWNPIXELTYPE || pixel == P::SYMMETRICSECONDRANKTENSOR ||
      pixel == P::DIFFUSIONTENSOR3D || pixel == P::MATRIX)
  {
    fail(param,
         "pixels of type " + itk::ImageIOBase::GetPixelTypeAsString(pixel) +
           " are not supported: scalar or multi-component pixels only.");
  }
  // The dimension is a template argument further down, so each supported value needs its own case.
  switch (information->GetNumberOfDimensions())
  {
    case 3:
      return resampleSeries<3>(param, information, reference, transform);
    case 4:
      return resampleSeries<4>(param, information, reference, transform);
    default:
      fail(param,
           "a " + std::to_string(information->GetNumberOfDimensions()) +
             "-D image: only 3-D images and 4-D series of 3-D volumes are supported.");
  }
}
} // namespace apply
