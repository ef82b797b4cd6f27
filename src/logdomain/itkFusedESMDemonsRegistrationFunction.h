#ifndef itkFusedESMDemonsRegistrationFunction_h
#define itkFusedESMDemonsRegistrationFunction_h

#include "itkCentralDifferenceImageFunction.h"
#include "itkESMDemonsRegistrationFunction.h"
#include "itkMultiThreaderBase.h"

#include <mutex>

namespace itk
{
/** \class FusedESMDemonsRegistrationFunction
 * \brief The image library's ESM demons function with the same updates, metric and RMS
 * change, computed on buffer pointers.
 *
 * Takes every setting from ESMDemonsRegistrationFunction and forms every value with the
 * same arithmetic in the same order; only the sums of the metric and of the RMS change may
 * add their terms in another order. The moving image is warped by the displacement field
 * in one threaded pass with the library's linear interpolation (the library's warp filter
 * stands in when another interpolator is set, or when the field and the fixed image do not
 * share origin, spacing and direction). ComputeUpdatesOfLine gives the updates of a whole
 * image line at once, for the loops of the log-domain filters. Fields are in world units.
 *
 * \sa ESMDemonsRegistrationFunction, LogDomainDemonsRegistrationFilter,
 * SymmetricLogDomainDemonsRegistrationFilter
 */
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
class ITK_TEMPLATE_EXPORT FusedESMDemonsRegistrationFunction
  : public ESMDemonsRegistrationFunction<TFixedImage, TMovingImage, TDisplacementField>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(FusedESMDemonsRegistrationFunction);

  using Self         = FusedESMDemonsRegistrationFunction;
  using Superclass   = ESMDemonsRegistrationFunction<TFixedImage, TMovingImage, TDisplacementField>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(FusedESMDemonsRegistrationFunction, ESMDemonsRegistrationFunction);

  using FixedImageType                    = typename Superclass::FixedImageType;
  using MovingImageType                   = typename Superclass::MovingImageType;
  using MovingImagePointer                = typename MovingImageType::Pointer;
  using MovingPixelType                   = typename Superclass::MovingPixelType;
  using DisplacementFieldType             = typename Superclass::DisplacementFieldType;
  using PixelType                         = typename Superclass::PixelType;
  using IndexType                         = typename Superclass::IndexType;
  using RegionType                        = typename FixedImageType::RegionType;
  using NeighborhoodType                  = typename Superclass::NeighborhoodType;
  using FloatOffsetType                   = typename Superclass::FloatOffsetType;
  using CovariantVectorType               = typename Superclass::CovariantVectorType;
  using GradientEnum                      = typename Superclass::GradientEnum;
  using WarperType                        = typename Superclass::WarperType;
  using FixedGradientCalculatorType       = typename Superclass::GradientCalculatorType;
  using MovingImageGradientCalculatorType = typename Superclass::MovingImageGradientCalculatorType;
  using DefaultInterpolatorType           = typename Superclass::DefaultInterpolatorType;
  using GlobalDataStruct                  = typename Superclass::GlobalDataStruct;

  static constexpr unsigned int ImageDimension = Superclass::ImageDimension;

  /** Warps the moving image and resets the sums, as the library's function does. */
  void
  InitializeIteration() override;

  PixelType
  ComputeUpdate(const NeighborhoodType & it, void * gd, const FloatOffsetType & offset = FloatOffsetType(0.0)) override;

  /** The updates of length voxels from index along axis 0 of the fixed grid, as
   * ComputeUpdate gives them; velocity holds the iterated field's vectors there (read by
   * the mapped-moving gradient only). gd is a pointer of GetGlobalDataPointer(). */
  void
  ComputeUpdatesOfLine(const IndexType & index,
                       SizeValueType     length,
                       const PixelType * velocity,
                       PixelType *       updates,
                       void *            gd) const;

  void
  ReleaseGlobalDataPointer(void * gd) const override;

  double
  GetMetric() const override;
  const double &
  GetRMSChange() const override;

  /** Memory for the warped moving image, of at least as many voxels as the displacement
   * field's requested region: the caller's, left alone from InitializeIteration to the
   * iteration's last update (a scratch buffer idle there). Null: a buffer of the
   * function's own. Either way the image warped before is dropped. */
  void
  SetWarpedImageMemory(MovingPixelType * memory, SizeValueType capacity);

  /** The moving image warped by the displacement field, NumericTraits max outside. */
  const MovingImageType *
  GetWarpedMovingImage() const
  {
    return m_WarpedMovingImage;
  }

protected:
  FusedESMDemonsRegistrationFunction();
  ~FusedESMDemonsRegistrationFunction() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

private:
  /** The moving image at x + u(x), linear interpolation, into m_WarpedMovingImage. */
  void
  WarpMovingImage();

  /** The update at one voxel: fixed and warped are the voxel's places in those buffers. */
  PixelType
  UpdateAt(const IndexType &  index,
           OffsetValueType    fixedOffset,
           OffsetValueType    warpedOffset,
           const PixelType &  velocity,
           GlobalDataStruct * globalData) const;

  MovingImagePointer                                  m_WarpedMovingImage;
  MovingPixelType *                                   m_WarpedMemory{ nullptr };
  SizeValueType                                       m_WarpedCapacity{ 0 };
  typename WarperType::Pointer                        m_Warper;
  typename MovingImageGradientCalculatorType::Pointer m_MappedMovingImageGradientCalculator;
  MultiThreaderBase::Pointer                          m_Threader;

  // Cached by InitializeIteration for the updates.
  double       m_Normalizer{ 0.0 };
  double       m_HalfInverseSpacing[ImageDimension]{};
  double       m_DenominatorThreshold{ 1e-9 };
  double       m_Threshold{ 0.0 };
  GradientEnum m_GradientType{ GradientEnum::Symmetric };
  IndexType    m_FirstIndex;
  IndexType    m_LastIndex;
  IndexType    m_FixedStart;
  IndexType    m_FixedEnd;

  mutable double        m_Metric;
  mutable double        m_SumOfSquaredDifference{ 0.0 };
  mutable SizeValueType m_NumberOfPixelsProcessed{ 0 };
  mutable double        m_RMSChange;
  mutable double        m_SumOfSquaredChange{ 0.0 };
  mutable std::mutex    m_MetricMutex;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::FusedESMDemonsRegistrationFunction<ScalarImage, ScalarImage, VectorField>;

#endif
