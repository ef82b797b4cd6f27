#ifndef itkDisplacementFieldSquaring_h
#define itkDisplacementFieldSquaring_h

#include "itkImageBase.h"
#include "itkMultiThreaderBase.h"

namespace itk
{
namespace DisplacementFieldSquaringDetail
{
/** The matrices an image uses in its own index and point transforms, which the image
 * keeps protected: read through pointers to members, so that a loop can hold them in
 * locals and give the same values as the image's transforms. */
template<unsigned int VDimension>
struct ImageMatrices : public ImageBase<VDimension>
{
  using MatrixType = typename ImageBase<VDimension>::DirectionType;

  static const MatrixType &
  IndexToPoint(const ImageBase<VDimension> * image)
  {
    return image->*(&ImageMatrices::m_IndexToPhysicalPoint);
  }

  static const MatrixType &
  PointToIndex(const ImageBase<VDimension> * image)
  {
    return image->*(&ImageMatrices::m_PhysicalPointToIndex);
  }
};
} // namespace DisplacementFieldSquaringDetail

/** \class DisplacementFieldSquaring
 * \brief One squaring of a displacement field, u <- u + u o (Id + u), in one threaded pass.
 *
 * The library's scaling-and-squaring step (its vector warp with linear interpolation
 * inside the grid and the nearest voxel outside, zero weights skipped and the sum stopped
 * once they add up to one, then its adder) with the same operations in the same order, up
 * to the roundings a fused multiply-add moves. The grid is the destination's buffered region and
 * geometry; u is read from the source at the same indices, scaled where it is read for the
 * first squaring of an exponential. Lines go through the SIMD kernel of
 * simd/itkSquaringKernels.h where the field allows it.
 *
 * \sa ExponentialDeformationFieldImageFilter FusedExponentialDisplacementFieldImageFilter
 */
template<typename TSourceField, typename TField>
class ITK_TEMPLATE_EXPORT DisplacementFieldSquaring
{
public:
  using SourceFieldType = TSourceField;
  using FieldType       = TField;
  using RegionType      = typename FieldType::RegionType;

  static constexpr unsigned int ImageDimension = FieldType::ImageDimension;

  /** How u is formed from the source values s: s itself, s * scale, or (s * factor) *
   * scale (two roundings, as a multiplier then a divider form them). */
  enum class SourceScaling
  {
    None,
    Scale,
    FactorThenScale
  };

  /** destination = u + u o (Id + u) over the destination's buffered region, which the
   * source must buffer, on workUnits work units of threader. The lines go through the SIMD
   * kernel unless useKernel is false (the voxel code alone); both ways give the same values
   * up to a few roundings. */
  static void
  Square(const SourceFieldType * source,
         SourceScaling           scaling,
         double                  factor,
         double                  scale,
         FieldType *             destination,
         MultiThreaderBase *     threader,
         ThreadIdType            workUnits,
         bool                    useKernel = true);

private:
  /** The pass for one way of reading u: VProducts products (0, 1 or 2) per value. */
  template<unsigned int VProducts>
  static void
  SquareWith(const SourceFieldType * source,
             double                  factor,
             double                  scale,
             FieldType *             destination,
             MultiThreaderBase *     threader,
             ThreadIdType            workUnits,
             bool                    useKernel);
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::DisplacementFieldSquaring<VectorField, VectorField>;

#endif
