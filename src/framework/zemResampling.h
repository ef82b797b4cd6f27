#ifndef zemResampling_h
#define zemResampling_h

#include "transform/zemDisplacementFieldTransform.h"
#include "framework/zemImageInterpolatorType.h"
#include "field/zemSharedTypes.h"

#include "itkTransform.h"

#include <string>

namespace zem
{
/** The image resampled on the given grid (start index 0): every output voxel centre p
 * takes the input interpolated at transform(p), 0 where that point falls outside the
 * input. Throws std::runtime_error "Image interpolator not supported." for an unknown
 * interpolator, "Tensor warping failure." when the resampling fails. */
template<typename TImage, typename TScalar>
typename TImage::Pointer
resampleImage(const TImage *                                                                  image,
              const typename TImage::PointType &                                              origin,
              const typename TImage::SpacingType &                                            spacing,
              const typename TImage::SizeType &                                               size,
              const typename TImage::DirectionType &                                          direction,
              const itk::Transform<TScalar, TImage::ImageDimension, TImage::ImageDimension> * transform,
              ImageInterpolatorType                                                           interpolator);

/** resampleImage, then writes the result to path (format by extension). A file that
 * cannot be written throws std::runtime_error "Could not write the file <path>." */
template<typename TImage, typename TScalar>
void
resampleAndWriteImage(const TImage *                                                                  image,
                      const typename TImage::PointType &                                              origin,
                      const typename TImage::SpacingType &                                            spacing,
                      const typename TImage::SizeType &                                               size,
                      const typename TImage::DirectionType &                                          direction,
                      const itk::Transform<TScalar, TImage::ImageDimension, TImage::ImageDimension> * transform,
                      const std::string &                                                             path,
                      ImageInterpolatorType                                                           interpolator);

/** The moving image resampled through transform onto the grid of the fixed image
 * (origin, spacing, size of its largest possible region, direction). Throws as
 * resampleImage. */
template<typename TFixedImage, typename TMovingImage, typename TScalar>
typename TMovingImage::Pointer
resampleOntoImage(const TFixedImage *                   fixed,
                  const TMovingImage *                  moving,
                  const itk::Transform<TScalar, 3, 3> * transform,
                  ImageInterpolatorType                 interpolator);

/** resampleOntoImage, written to path. */
template<typename TFixedImage, typename TMovingImage, typename TScalar>
void
resampleAndWriteImage(const TFixedImage *                   fixed,
                      const TMovingImage *                  moving,
                      const itk::Transform<TScalar, 3, 3> * transform,
                      const std::string &                   path,
                      ImageInterpolatorType                 interpolator);

/** A new displacement field transform holding transform(p) - p, in world units, at every
 * voxel centre p of the image's grid. Throws std::runtime_error "Could not generate a
 * displacement field from a linear transformation." when the sampling fails. */
template<typename TTransformScalar, typename TFieldScalar, typename TImage>
typename DisplacementFieldTransform<TFieldScalar, 3>::Pointer
linearToDisplacementFieldTransformation(const TImage * image, const itk::Transform<TTransformScalar, 3, 3> * transform);

extern template ScalarImage::Pointer
resampleImage<ScalarImage, double>(const ScalarImage *                  image,
                                   const ScalarImage::PointType &       origin,
                                   const ScalarImage::SpacingType &     spacing,
                                   const ScalarImage::SizeType &        size,
                                   const ScalarImage::DirectionType &   direction,
                                   const itk::Transform<double, 3, 3> * transform,
                                   ImageInterpolatorType                interpolator);
extern template void
resampleAndWriteImage<ScalarImage, double>(const ScalarImage *                  image,
                                           const ScalarImage::PointType &       origin,
                                           const ScalarImage::SpacingType &     spacing,
                                           const ScalarImage::SizeType &        size,
                                           const ScalarImage::DirectionType &   direction,
                                           const itk::Transform<double, 3, 3> * transform,
                                           const std::string &                  path,
                                           ImageInterpolatorType                interpolator);
extern template ScalarImage::Pointer
resampleOntoImage<ScalarImage, ScalarImage, double>(const ScalarImage *                  fixed,
                                                    const ScalarImage *                  moving,
                                                    const itk::Transform<double, 3, 3> * transform,
                                                    ImageInterpolatorType                interpolator);
extern template void
resampleAndWriteImage<ScalarImage, ScalarImage, double>(const ScalarImage *                  fixed,
                                                        const ScalarImage *                  moving,
                                                        const itk::Transform<double, 3, 3> * transform,
                                                        const std::string &                  path,
                                                        ImageInterpolatorType                interpolator);
extern template DisplacementFieldTransform<double, 3>::Pointer
linearToDisplacementFieldTransformation<double, double, ScalarImage>(const ScalarImage *                  image,
                                                                     const itk::Transform<double, 3, 3> * transform);
} // namespace zem

#endif
