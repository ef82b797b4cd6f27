/*
 * Applies a transformation to an image on a chosen grid, and samples a transformation into a dense
 * displacement field. The resampling functions are layered: the overloads that write a file first
 * obtain the image and then hand it to writeImage, and those that take a fixed image read the grid
 * from it and pass it down to resampleImage, where the interpolator is chosen and the filter runs.
 * Results are detached from the filter that made them before they are returned, so callers own
 * plain images. Pipeline failures are rethrown as std::runtime_error with a fixed message.
 */
#include "framework/zemResampling.h"

#include "framework/zemImageIO.h"

#include "itkBSplineInterpolateImageFunction.h"
#include "itkConstantBoundaryCondition.h"
#include "itkNearestNeighborInterpolateImageFunction.h"
#include "itkResampleImageFilter.h"
#include "itkTransformToDisplacementFieldFilter.h"
#include "itkWindowedSincInterpolateImageFunction.h"

#include <stdexcept>

namespace zem
{
// Computes the image by pulling values back: for each voxel of the output grid, the transform maps
// its physical point into the space of the input image, where the interpolator reads a value. The
// transform must therefore go from output space to input space, not the other way round.
template<typename TImage, typename TScalar>
typename TImage::Pointer
resampleImage(const TImage *                                                                  image,
              const typename TImage::PointType &                                              origin,
              const typename TImage::SpacingType &                                            spacing,
              const typename TImage::SizeType &                                               size,
              const typename TImage::DirectionType &                                          direction,
              const itk::Transform<TScalar, TImage::ImageDimension, TImage::ImageDimension> * transform,
              ImageInterpolatorType                                                           interpolator)
{
  using ResamplerType = itk::ResampleImageFilter<TImage, TImage, TScalar, TScalar>;
  auto resampler      = ResamplerType::New();
  resampler->SetInput(image);
  resampler->SetTransform(transform);
  resampler->SetSize(size);
  resampler->SetOutputOrigin(origin);
  resampler->SetOutputSpacing(spacing);
  resampler->SetOutputDirection(direction);
  // Output points that map outside the input image get 0, so they cannot be told apart from a true
  // background of 0.
  resampler->SetDefaultPixelValue(0);

  switch (interpolator)
  {
    case INTERPOLATOR_NEAREST_NEIGHBOR:
      resampler->SetInterpolator(itk::NearestNeighborInterpolateImageFunction<TImage, TScalar>::New());
      break;
    case INTERPOLATOR_LINEAR:
      // The resampler's own default.
      break;
    case INTERPOLATOR_BSPLINE:
      // The last argument is the type of the spline coefficients, kept in double whatever the
      // pixel type. The spline can overshoot near sharp edges, so values may leave the range of
      // the input.
      resampler->SetInterpolator(itk::BSplineInterpolateImageFunction<TImage, TScalar, double>::New());
      break;
    case INTERPOLATOR_SINC:
    {
      // The radius has to be the same for the interpolator and its window function, hence one
      // constant for both. A radius of 3 reads 6 samples along each axis, 216 per voxel in three
      // dimensions, with samples beyond the border taken as the boundary condition's constant.
      constexpr unsigned int radius = 3;
      using SincType                = itk::WindowedSincInterpolateImageFunction<TImage,
                                                                 radius,
                                                                 itk::Function::HammingWindowFunction<radius>,
                                                                 itk::ConstantBoundaryCondition<TImage>,
                                                                 TScalar>;
      resampler->SetInterpolator(SincType::New());
      break;
    }
    default:
      // An unknown value stops here, before the filter has done any work.
      throw std::runtime_error("Image interpolator not supported.");
  }

  try
  {
    // Nothing is computed until this call; the setters above only record the settings. ITK's
    // exceptions derive from std::exception, so the handler catches them too, and the original
    // message is replaced.
    resampler->Update();
  }
  catch (const std::exception &)
  {
    throw std::runtime_error("Tensor warping failure.");
  }
  typename TImage::Pointer output = resampler->GetOutput();
  // Without this the image would stay tied to the filter as its output, and a later update through
  // it could reach back into the pipeline.
  output->DisconnectPipeline();
  return output;
}

// This overload takes the output grid explicitly, for a grid that does not belong to an image at
// hand. The interpolator is checked and the resampling finished before the path is used, so a
// failure there leaves no file written by this call.
template<typename TImage, typename TScalar>
void
resampleAndWriteImage(const TImage *                                                                  image,
                      const typename TImage::PointType &                                              origin,
                      const typename TImage::SpacingType &                                            spacing,
                      const typename TImage::SizeType &                                               size,
                      const typename TImage::DirectionType &                                          direction,
                      const itk::Transform<TScalar, TImage::ImageDimension, TImage::ImageDimension> * transform,
                      const std::string &                                                             path,
                      ImageInterpolatorType                                                           interpolator)
{
  const typename TImage::Pointer resampled =
    resampleImage<TImage, TScalar>(image, origin, spacing, size, direction, transform, interpolator);
  writeImage<TImage>(resampled, path);
}

// The fixed image gives only the grid and the moving image the values and the pixel type. No voxel
// of the fixed image is read, so its buffer may already have been released.
template<typename TFixedImage, typename TMovingImage, typename TScalar>
typename TMovingImage::Pointer
resampleOntoImage(const TFixedImage *                   fixed,
                  const TMovingImage *                  moving,
                  const itk::Transform<TScalar, 3, 3> * transform,
                  ImageInterpolatorType                 interpolator)
{
  // The output grid starts at index 0, whatever the start of the fixed image's region.
  return resampleImage<TMovingImage, TScalar>(moving,
                                              fixed->GetOrigin(),
                                              fixed->GetSpacing(),
                                              fixed->GetLargestPossibleRegion().GetSize(),
                                              fixed->GetDirection(),
                                              transform,
                                              interpolator);
}

// Same as the overload above, except that the grid comes from the fixed image; the two are told
// apart by their argument lists.
template<typename TFixedImage, typename TMovingImage, typename TScalar>
void
resampleAndWriteImage(const TFixedImage *                   fixed,
                      const TMovingImage *                  moving,
                      const itk::Transform<TScalar, 3, 3> * transform,
                      const std::string &                   path,
                      ImageInterpolatorType                 interpolator)
{
  const typename TMovingImage::Pointer resampled =
    resampleOntoImage<TFixedImage, TMovingImage, TScalar>(fixed, moving, transform, interpolator);
  writeImage<TMovingImage>(resampled, path);
}

// Stores T(p) - p at each voxel centre p. No matrix is needed, so a half turn, which
// principalLogarithm refuses, can be sampled here. The values differ from those of
// linearToVelocityFieldTransformation: for a scaling by 2 about the origin, the point at 10 gets a
// displacement of 10 but a velocity of 10 ln 2, about 6.93.
template<typename TTransformScalar, typename TFieldScalar, typename TImage>
typename DisplacementFieldTransform<TFieldScalar, 3>::Pointer
linearToDisplacementFieldTransformation(const TImage * image, const itk::Transform<TTransformScalar, 3, 3> * transform)
{
  using TransformType = DisplacementFieldTransform<TFieldScalar, 3>;
  using FieldType     = typename TransformType::VectorFieldType;
  using SamplerType   = itk::TransformToDisplacementFieldFilter<FieldType, TTransformScalar>;
  auto sampler        = SamplerType::New();
  sampler->SetTransform(transform);
  const typename TImage::RegionType & region = image->GetLargestPossibleRegion();
  // The start index is kept here, unlike in resampleOntoImage, so a given index means the same
  // physical point in the field and in the image.
  sampler->SetOutputStartIndex(region.GetIndex());
  sampler->SetSize(region.GetSize());
  sampler->SetOutputOrigin(image->GetOrigin());
  sampler->SetOutputDirection(image->GetDirection());
  sampler->SetOutputSpacing(image->GetSpacing());
  try
  {
    sampler->Update();
  }
  catch (const std::exception &)
  {
    throw std::runtime_error("Could not generate a displacement field from a linear transformation.");
  }
  const typename FieldType::Pointer field = sampler->GetOutput();
  // The field outlives the sampler inside the returned transformation, so it is detached first.
  field->DisconnectPipeline();
  auto result = TransformType::New();
  result->SetParametersAsVectorField(field);
  return result;
}

// The template bodies are in this source file, so other sources can link only to the combinations
// instantiated from here on; a new pixel or scalar type needs its own entries.
template ScalarImage::Pointer
resampleImage<ScalarImage, double>(const ScalarImage *                  image,
                                   const ScalarImage::PointType &       origin,
                                   const ScalarImage::SpacingType &     spacing,
                                   const ScalarImage::SizeType &        size,
                                   const ScalarImage::DirectionType &   direction,
                                   const itk::Transform<double, 3, 3> * transform,
                                   ImageInterpolatorType                interpolator);
// Two template arguments select the overload with an explicit grid; the one with three below
// selects the overload with a fixed image.
template void
resampleAndWriteImage<ScalarImage, double>(const ScalarImage *                  image,
                                           const ScalarImage::PointType &       origin,
                                           const ScalarImage::SpacingType &     spacing,
                                           const ScalarImage::SizeType &        size,
                                           const ScalarImage::DirectionType &   direction,
                                           const itk::Transform<double, 3, 3> * transform,
                                           const std::string &                  path,
                                           ImageInterpolatorType                interpolator);
template ScalarImage::Pointer
resampleOntoImage<ScalarImage, ScalarImage, double>(const ScalarImage *                  fixed,
                                                    const ScalarImage *                  moving,
                                                    const itk::Transform<double, 3, 3> * transform,
                                                    ImageInterpolatorType                interpolator);
template void
resampleAndWriteImage<ScalarImage, ScalarImage, double>(const ScalarImage *                  fixed,
                                                        const ScalarImage *                  moving,
                                                        const itk::Transform<double, 3, 3> * transform,
                                                        const std::string &                  path,
                                                        ImageInterpolatorType                interpolator);
// The first double is the scalar of the transformation, the second that of the field.
template DisplacementFieldTransform<double, 3>::Pointer
linearToDisplacementFieldTransformation<double, double, ScalarImage>(const ScalarImage *                  image,
                                                                     const itk::Transform<double, 3, 3> * transform);
} // namespace zem
