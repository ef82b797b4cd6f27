#ifndef zemRegistrationMethod_h
#define zemRegistrationMethod_h

#include "itkTransform.h"

namespace zem
{
/** \class RegistrationMethod
 * \brief Abstract registration method: the two images in, a transformation out.
 *
 * A plain class, not a pipeline object: the front end creates it with new and deletes
 * it through this base. */
template<typename TFixedImage, typename TMovingImage, typename TScalar>
class RegistrationMethod
{
public:
  using FixedImageType     = TFixedImage;
  using FixedImagePointer  = typename FixedImageType::Pointer;
  using MovingImageType    = TMovingImage;
  using MovingImagePointer = typename MovingImageType::Pointer;
  using TransformType      = itk::Transform<TScalar, FixedImageType::ImageDimension, FixedImageType::ImageDimension>;
  using TransformPointer   = typename TransformType::Pointer;

  RegistrationMethod()                           = default;
  RegistrationMethod(const RegistrationMethod &) = delete;
  RegistrationMethod &
  operator=(const RegistrationMethod &) = delete;
  virtual ~RegistrationMethod()         = default;

  virtual void
  StartRegistration() = 0;

  void
  SetFixedImage(FixedImagePointer image)
  {
    m_FixedImage = image;
  }
  FixedImagePointer
  GetFixedImage() const
  {
    return m_FixedImage;
  }
  void
  SetMovingImage(MovingImagePointer image)
  {
    m_MovingImage = image;
  }
  MovingImagePointer
  GetMovingImage() const
  {
    return m_MovingImage;
  }
  TransformPointer
  GetTransformation() const
  {
    return m_Transformation;
  }

protected:
  FixedImagePointer  m_FixedImage;
  MovingImagePointer m_MovingImage;
  TransformPointer   m_Transformation;
};
} // namespace zem

#endif
