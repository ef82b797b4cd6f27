#ifndef zemImageIO_h
#define zemImageIO_h

#include "transform/zemDisplacementFieldTransform.h"
#include "field/zemSharedTypes.h"

#include "itkAffineTransform.h"
#include "itkEuler3DTransform.h"
#include "itkImageIOBase.h"
#include "itkMatrixOffsetTransformBase.h"
#include "itkTransform.h"
#include "itkTransformBase.h"

#include <string>

namespace zem
{
/** The image IO object able to read path, with the header read (dimensions, pixel and
 * component types). Throws std::runtime_error "Could not read image <path>." when no
 * registered format accepts the file, "Could not read image information of <path>." when the
 * header cannot be read. */
itk::ImageIOBase::Pointer
readImageInformation(std::string path);

/** The whole image, converted to the pixel type of TImage by the reader. Throws
 * std::runtime_error "Could not read the input image.", or "Could not read the input
 * image: <reason>." for a header that describes no sound image (see zemImageDataCheck.h). */
template<typename TImage>
typename TImage::Pointer
readImage(const std::string & path);

/** Writes an image; the format follows the file name's extension. The file written is
 * read back (header and length), since some writers report a failed write on the console
 * only. Throws std::runtime_error "Could not write the file <path>: <reason>." */
template<typename TImage>
void
writeImage(const TImage * image, const std::string & path);

/** Why the file just written at path does not hold image (it cannot be read back, its
 * size differs, its data is cut short), or empty. Some writers report a failed write (a
 * full disk) on the console only. */
std::string
writtenImageFault(const itk::ImageBase<3> * image, const std::string & path);

/** A new displacement field transform holding the vector field of path (a 3-D image of
 * 3-vectors in world units), whatever the field means: initial velocity fields are read
 * this way too. Throws std::runtime_error "Could not read the input transformation.",
 * also for an image that is not a 3-D field of 3-vectors. */
template<typename TScalar>
typename DisplacementFieldTransform<TScalar, 3>::Pointer
readDisplacementField(const std::string & path);

/** The single transform stored in a transform file, in double precision. Throws
 * std::runtime_error when the file cannot be read or holds no transform or several. */
itk::TransformBaseTemplate<double>::Pointer
readTransformBase(const std::string & path);

/** The single Euler, affine or other matrix-plus-offset transform of a transform file,
 * as a new transform of the same kind in precision TScalar. Throws std::runtime_error
 * "Transformation type not supported." for any other kind. */
template<typename TScalar>
typename itk::Transform<TScalar, 3, 3>::Pointer
readLinearTransformation(const std::string & path);

/** A new transform of the same kind in precision TOutputScalar, with the same
 * parameters and centre (and, for Euler, the same rotation order). */
template<typename TInputScalar, typename TOutputScalar>
typename itk::Euler3DTransform<TOutputScalar>::Pointer
castEuler3DTransform(const itk::Euler3DTransform<TInputScalar> * transform);

template<typename TInputScalar, typename TOutputScalar>
typename itk::AffineTransform<TOutputScalar, 3>::Pointer
castAffineTransform(const itk::AffineTransform<TInputScalar, 3> * transform);

template<typename TInputScalar, typename TOutputScalar>
typename itk::MatrixOffsetTransformBase<TOutputScalar, 3, 3>::Pointer
castMatrixOffsetTransform(const itk::MatrixOffsetTransformBase<TInputScalar, 3, 3> * transform);

/** Writes the velocity field of an itk::StationaryVelocityFieldTransform<double, 3>, a 3-D
 * vector image whose format follows the file name's extension. Throws std::runtime_error
 * when the transform is of another kind or the file cannot be written. */
void
writeStationaryVelocityFieldTransformation(const itk::Transform<double, 3, 3> * transform, const std::string & path);

/** The same for the displacement field of a zem::DisplacementFieldTransform<double, 3>. */
void
writeDisplacementFieldTransformation(const itk::Transform<double, 3, 3> * transform, const std::string & path);

extern template DisplacementFieldTransform<double, 3>::Pointer
readDisplacementField<double>(const std::string & path);
extern template ScalarImage::Pointer
readImage<ScalarImage>(const std::string & path);
extern template void
writeImage<ScalarImage>(const ScalarImage * image, const std::string & path);
extern template void
writeImage<VectorField>(const VectorField * image, const std::string & path);
extern template void
writeImage<FloatScalarImage>(const FloatScalarImage * image, const std::string & path);
extern template itk::Transform<double, 3, 3>::Pointer
readLinearTransformation<double>(const std::string & path);
extern template itk::Euler3DTransform<double>::Pointer
castEuler3DTransform<float, double>(const itk::Euler3DTransform<float> * transform);
extern template itk::Euler3DTransform<double>::Pointer
castEuler3DTransform<double, double>(const itk::Euler3DTransform<double> * transform);
extern template itk::AffineTransform<double, 3>::Pointer
castAffineTransform<float, double>(const itk::AffineTransform<float, 3> * transform);
extern template itk::AffineTransform<double, 3>::Pointer
castAffineTransform<double, double>(const itk::AffineTransform<double, 3> * transform);
extern template itk::MatrixOffsetTransformBase<double, 3, 3>::Pointer
castMatrixOffsetTransform<float, double>(const itk::MatrixOffsetTransformBase<float, 3, 3> * transform);
extern template itk::MatrixOffsetTransformBase<double, 3, 3>::Pointer
castMatrixOffsetTransform<double, double>(const itk::MatrixOffsetTransformBase<double, 3, 3> * transform);
} // namespace zem

#endif
