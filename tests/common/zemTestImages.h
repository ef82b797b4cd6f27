#ifndef zemTestImages_h
#define zemTestImages_h

// Small synthetic images and fields for the tests, filled from a function of the
// voxel's physical point.

#include "field/zemSharedTypes.h"

#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkMultiThreaderBase.h"
#include "itkMacro.h"

#include <algorithm>
#include <array>
#include <functional>
#include <sstream>
#include <string>

namespace zemtest
{
struct Grid
{
  std::array<unsigned int, 3> size{ { 16, 16, 16 } };
  std::array<double, 3>       spacing{ { 1.0, 1.0, 1.0 } };
  std::array<double, 3>       origin{ { 0.0, 0.0, 0.0 } };
  bool                        rotated{ false }; // a non-identity direction (axes 0 and 1 swapped)
};

template <typename TImage>
typename TImage::Pointer
MakeImage(const Grid & g, const std::function<typename TImage::PixelType(const typename TImage::PointType &)> & f)
{
  auto                           image = TImage::New();
  typename TImage::RegionType    region;
  typename TImage::SizeType      size;
  typename TImage::SpacingType   spacing;
  typename TImage::PointType     origin;
  for (unsigned int d = 0; d < 3; ++d)
  {
    size[d] = g.size[d];
    spacing[d] = g.spacing[d];
    origin[d] = g.origin[d];
  }
  region.SetSize(size);
  image->SetRegions(region);
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  if (g.rotated)
  {
    typename TImage::DirectionType direction;
    direction.Fill(0.0);
    direction[0][1] = 1.0;
    direction[1][0] = -1.0;
    direction[2][2] = 1.0;
    image->SetDirection(direction);
  }
  image->Allocate();
  itk::ImageRegionIteratorWithIndex<TImage> it(image, region);
  for (; !it.IsAtEnd(); ++it)
  {
    typename TImage::PointType p;
    image->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    it.Set(f(p));
  }
  return image;
}

inline ScalarImage::Pointer
MakeScalar(const Grid & g, const std::function<double(const ScalarImage::PointType &)> & f)
{
  return MakeImage<ScalarImage>(g, f);
}

inline VectorField::Pointer
MakeField(const Grid & g, const std::function<VectorField::PixelType(const VectorField::PointType &)> & f)
{
  return MakeImage<VectorField>(g, f);
}

inline VectorField::PixelType
Vec(double x, double y, double z)
{
  VectorField::PixelType v;
  v[0] = x;
  v[1] = y;
  v[2] = z;
  return v;
}

/** The largest |field(x) - expected(x)| (Euclidean, world units) over the voxels at least
 * margin voxels inside the field's largest region. */
inline double
MaxFieldError(const VectorField *                                                               field,
              const std::function<VectorField::PixelType(const VectorField::PointType &)> & expected,
              unsigned int                                                                    margin = 0)
{
  VectorField::RegionType inner = field->GetLargestPossibleRegion();
  inner.ShrinkByRadius(margin);
  double worst = 0.0;
  for (itk::ImageRegionConstIteratorWithIndex<VectorField> it(field, inner); !it.IsAtEnd(); ++it)
  {
    VectorField::PointType p;
    field->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    worst = std::max(worst, (it.Get() - expected(p)).GetNorm());
  }
  return worst;
}

/** The description of the image library's exception thrown by f, or "no exception". */
template <typename TFunction>
std::string
ItkErrorOf(TFunction && f)
{
  try
  {
    f();
  }
  catch (const itk::ExceptionObject & e)
  {
    return e.GetDescription();
  }
  return "no exception";
}

/** The description an object of the library gives its errors: "ITK ERROR: Name(address): text". */
inline std::string
ItkError(const itk::LightObject * object, const std::string & text)
{
  std::ostringstream os;
  os << "ITK ERROR: " << object->GetNameOfClass() << "(" << object << "): " << text;
  return os.str();
}

/** Sets the default number of threads, and so the number of work units, of every
 * multi-threader created while it lives (one thread gives one work unit). */
class WorkUnitScope
{
public:
  explicit WorkUnitScope(unsigned int threads)
    : m_Saved(itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads())
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  }
  ~WorkUnitScope() { itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(m_Saved); }
  WorkUnitScope(const WorkUnitScope &) = delete;
  WorkUnitScope &
  operator=(const WorkUnitScope &) = delete;

private:
  itk::ThreadIdType m_Saved;
};

/** Number of voxels of a's buffered region at which b holds a different value (exact
 * comparison; NaN differs from everything). */
template <typename TImage>
std::size_t
CountMismatches(const TImage * a, const TImage * b)
{
  std::size_t                           count = 0;
  itk::ImageRegionConstIterator<TImage> ia(a, a->GetBufferedRegion());
  itk::ImageRegionConstIterator<TImage> ib(b, a->GetBufferedRegion());
  for (; !ia.IsAtEnd(); ++ia, ++ib)
  {
    count += !(ia.Get() == ib.Get());
  }
  return count;
}
} // namespace zemtest

#endif
