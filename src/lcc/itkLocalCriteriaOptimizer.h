#ifndef itkLocalCriteriaOptimizer_h
#define itkLocalCriteriaOptimizer_h

#include "itkCovariantVector.h"
#include "itkImage.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkPDEDeformableRegistrationFunction.h"
#include "itkWarpImageFilter.h"
#include "simd/itkLCCTermsKernels.h"

#include <cstdint>
#include <mutex>

namespace itk
{
/** \class LocalCriteriaOptimizer
 * \brief Demons force of the local correlation coefficient (LCC) criterion.
 *
 * Once per iteration, InitializeIteration warps the moving image through the forward
 * displacement field exp(v) and the fixed image through the inverse field exp(-v), both
 * onto the fixed grid, and computes on the whole grid the LCC map rho and the LCC force
 * Lambda from Gaussian-windowed local moments (EvaluateHighOrderTerms). Per voxel,
 * ComputeUpdate returns u = Lambda / (sigma_i / rho^2 + |Lambda|^2), in world units, and
 * accumulates the mean of rho^2 (the metric) and the RMS length of the updates.
 *
 * A voxel where rho, Lambda or u is not finite (zero moments with the boundary treatment
 * off) gets the zero update and is left out of the statistics. With m_UseMask and a mask,
 * a voxel whose mask value, looked up at its physical point (nearest neighbour, outside
 * the mask's buffer counts as outside), is not greater than 0 likewise gets the zero update
 * and is left out of the statistics.
 *
 * The symmetric LCC filter writes the public members below before every iteration.
 *
 * \sa SymmetricLCCzedEzadizRegistrationFilter
 * \sa LCCDeformableRegistrationFilter
 */
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
class ITK_TEMPLATE_EXPORT LocalCriteriaOptimizer
  : public PDEDeformableRegistrationFunction<TFixedImage, TMovingImage, TDisplacementField>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(LocalCriteriaOptimizer);

  using Self         = LocalCriteriaOptimizer;
  using Superclass   = PDEDeformableRegistrationFunction<TFixedImage, TMovingImage, TDisplacementField>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(LocalCriteriaOptimizer, PDEDeformableRegistrationFunction);

  using MovingImageType              = typename Superclass::MovingImageType;
  using MovingImagePointer           = typename Superclass::MovingImagePointer;
  using FixedImageType               = typename Superclass::FixedImageType;
  using FixedImagePointer            = typename Superclass::FixedImagePointer;
  using DisplacementFieldType        = typename Superclass::DisplacementFieldType;
  using DisplacementFieldTypePointer = typename Superclass::DisplacementFieldTypePointer;

  using PixelType        = typename Superclass::PixelType;
  using RadiusType       = typename Superclass::RadiusType;
  using NeighborhoodType = typename Superclass::NeighborhoodType;
  using FloatOffsetType  = typename Superclass::FloatOffsetType;
  using TimeStepType     = typename Superclass::TimeStepType;

  static constexpr unsigned int ImageDimension = Superclass::ImageDimension;

  using IndexType     = typename FixedImageType::IndexType;
  using SizeType      = typename FixedImageType::SizeType;
  using RegionType    = typename FixedImageType::RegionType;
  using PointType     = typename FixedImageType::PointType;
  using SpacingType   = typename FixedImageType::SpacingType;
  using DirectionType = typename FixedImageType::DirectionType;

  /** Scalar maps of the criterion (warped images, local moments, rho, the mask). */
  using ScalarImageType    = FixedImageType;
  using ScalarImagePointer = typename ScalarImageType::Pointer;
  using MaskImageType      = ScalarImageType;

  /** One interpolator, over the scalar image type, serves both warp filters. */
  using InterpolatorType    = LinearInterpolateImageFunction<ScalarImageType, double>;
  using InterpolatorPointer = typename InterpolatorType::Pointer;
  using WarperType          = WarpImageFilter<ScalarImageType, ScalarImageType, DisplacementFieldType>;
  using WarperPointer       = typename WarperType::Pointer;

  /** Gradients are computed in single precision. */
  using GradientImageType = Image<CovariantVector<float, ImageDimension>, ImageDimension>;

  /** The mask resampled onto the fixed grid: 1 inside, 0 outside. */
  using MaskMapType = Image<unsigned char, ImageDimension>;

  /** Sums of one work unit, merged into the totals by ReleaseGlobalDataPointer. */
  struct GlobalDataStruct
  {
    double        m_SumOfSquaredCriterion;
    std::uint64_t m_NumberOfPixelsProcessed;
    double        m_SumOfSquaredChange;
  };

  /** Warps both images and computes the LCC map and force of the iteration; resets the
   * statistics. */
  void
  InitializeIteration() override;

  /** Update at the centre voxel of the neighbourhood; the offset is not used. With a
   * non-null globalData the voxel's contribution is added to it. */
  PixelType
  ComputeUpdate(const NeighborhoodType & neighborhood,
                void *                   globalData,
                const FloatOffsetType &  offset = FloatOffsetType(0.0)) override;

  /** Always 1.0. */
  TimeStepType
  ComputeGlobalTimeStep(void * globalData) const override;

  /** A new zeroed GlobalDataStruct, owned by the caller until released. */
  void *
  GetGlobalDataPointer() const override;

  /** Merges the record into the totals, updates the metric and RMS change, deletes it. */
  void
  ReleaseGlobalDataPointer(void * globalData) const override;

  /** Mean of rho^2 over the voxels updated in the last iteration; the largest double
   * before the first voxel is processed. */
  virtual double
  GetMetric() const;

  /** RMS length of the updates of the last iteration; the largest double before the
   * first voxel is processed. */
  virtual const double &
  GetRMSChange() const;

  virtual DisplacementFieldTypePointer
  GetInverseDeformationField() const;

  /** Warps both images and computes m_LocalCorrelationImage and m_ForceField from them.
   * When both fields lie on the fixed grid and cover it, the work runs in a few fused
   * passes over buffers kept from one iteration to the next; otherwise through the
   * library's warp filters. Both ways give the same values. */
  void
  EvaluateHighOrderTerms();

  /** Whether ComputeUpdateField can fill this buffer: it must cover the grid of the
   * iteration's maps exactly. */
  bool
  CanComputeUpdateField(const DisplacementFieldType * update) const;

  /** The update of ComputeUpdate at every voxel of update's buffer, in parallel, with the
   * statistics of the whole buffer merged once, as one work unit's record would be; the
   * sums run line by line in scan order, whatever the number of work units. */
  void
  ComputeUpdateField(DisplacementFieldType * update);

  /** Frees the buffers kept between iterations (the maps of the iteration stay). */
  void
  ReleaseScratchBuffers();

  /** Drops the views of the lent buffers that outlive InitializeIteration: the force in
   * exp(v)'s buffer, which it would keep alive, and rho in the scratch field's. The caller
   * runs it once the update is formed, and before it forms the next exponentials. */
  void
  ReleaseBorrowedBuffers();

  /** Written by the symmetric LCC filter before every iteration. */
  /** Standard deviations of the Gaussian window, as given to SmoothGivenField. */
  double m_SimilarityCriteriaStandardDeviations[ImageDimension];
  /** Trade-off parameter sigma_i, used as it is (not squared). */
  float m_SigmaI;
  /** Mask of the current level, read when m_UseMask is true. */
  typename MaskImageType::ConstPointer m_MaskImage;
  /** Inverse displacement field exp(-v). */
  DisplacementFieldTypePointer m_InverseDeformationField;
  bool                         m_UseMask;
  /** Optional: a field whose buffer the fused passes use as scratch during
   * InitializeIteration, allocating it on the grid when needed; its values are not kept
   * (with every buffer lent, rho stays in it until ReleaseBorrowedBuffers). The symmetric
   * LCC filter lends the exponentials' scratch field, idle meanwhile. */
  DisplacementFieldTypePointer m_SharedScratchField;
  /** Boundary treatment of the smoothed local moments (BoundarySmoothing). */
  bool m_BoundaryCheck;
  /** Optional: the update field of the iteration, idle until ComputeUpdateField writes it.
   * When it covers the grid, and the scratch field and the exponentials are lent too, its
   * buffer holds the cross gradient term during InitializeIteration. */
  DisplacementFieldTypePointer m_SharedUpdateField;
  /** When true, the warps are the last readers of exp(v) and exp(-v): their buffers then
   * hold the two self terms, the force ending in exp(v)'s, until ReleaseBorrowedBuffers.
   * The symmetric LCC filter forms both again every iteration. */
  bool m_OverwriteDisplacementFields;
  /** The local moments and the force's terms centred on the local means G(F) and G(M)
   * (CentreMoments), so that a constant added to either image changes nothing. */
  bool m_CentredMoments;

protected:
  LocalCriteriaOptimizer();
  ~LocalCriteriaOptimizer() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** The image's gradient in single precision, widened to a vector field on its grid. */
  DisplacementFieldTypePointer
  ComputeGradient(const ScalarImageType * image) const;

  /** Resamples m_MaskImage onto the grid of m_ForceField into m_MaskOnFixedGrid. */
  void
  ComputeMaskOnFixedGrid();

  /** Whether both fields lie on the fixed image's grid, as the warp filter decides it,
   * and both cover their whole grid: the fused passes need it. */
  bool
  FusedPassesApply();

  /** The warps and terms in fused passes over the kept buffers. */
  void
  EvaluateHighOrderTermsFused();

  /** The buffers of the iteration over region: lent by the caller (the scratch field, the
   * update field and the exponentials) when it gives them all, else this optimizer's own.
   * Returns whether they are lent; third is the buffer of the cross gradient term. */
  bool
  PrepareBuffers(const RegionType & region, DisplacementFieldType *& third);

  /** The first two moments from the warped images: squared in place when the buffers are
   * lent (the warp's own products went to the update field), else the warp's products
   * stay and the normaliser takes the warped fixed image's buffer. */
  void
  MomentsFromWarpedImages(const RegionType & region, bool lent);

  /** Drops the views of the lent buffers that the next writers overwrite (rho and the force
   * stay), or the normaliser's. */
  void
  DropIterationViews(bool lent);

  /** The products of the self terms, G_F F and G_M M, into m_FirstTerm and m_SecondTerm
   * and the cross term G_M F - G_F M into third, from the warped images. */
  void
  GradientTerms(DisplacementFieldType * third);

  /** The normaliser D = sqrt(A) sqrt(B) of the smoothed moments into the warped fixed
   * image's buffer; levels: the moments' boundary treatment, or null for none. */
  void
  Normaliser(const simd::MomentLevels * levels);

  /** rho = C / D into the cross moment's buffer and the force into m_FirstTerm, from the
   * smoothed terms (the cross term in third); levels as for Normaliser, D's last. */
  void
  Force(const simd::MomentLevels * levels, const DisplacementFieldType * third);

  /** With m_CentredMoments: the local means G(F) and G(M) of the warped images into their
   * own buffers, smoothed as the moments are. Before the gradient terms. */
  void
  LocalMeans();

  /** With m_CentredMoments: the smoothed moments and terms (the cross term in third)
   * centred on the local means, A - G(F)^2, B - G(M)^2, C - G(F) G(M) and the self and
   * cross terms likewise; with the boundary treatment, its levels into levels[0] to
   * levels[3] (CentredMomentLevels). After the terms are smoothed. */
  void
  CentreMoments(DisplacementFieldType * third, simd::MomentLevels * levels);

  /** Both warps of the iteration onto the fixed grid over region, into the kept buffers of
   * the warped images, and the products of the local moments (F F, M M, F M) into theirs. */
  void
  WarpAndMoments(const RegionType & region);

  WarperPointer                m_MovingImageWarper;
  WarperPointer                m_FixedImageWarper;
  ScalarImagePointer           m_LocalCorrelationImage;
  DisplacementFieldTypePointer m_ForceField;
  PointType                    m_FixedImageOrigin;
  SpacingType                  m_FixedImageSpacing;
  DirectionType                m_FixedImageDirection;
  InterpolatorPointer          m_MovingImageInterpolator;
  mutable double               m_Metric;
  mutable double               m_SumOfSquaredCriterion;
  mutable std::uint64_t        m_NumberOfPixelsProcessed;
  mutable double               m_RMSChange;
  mutable double               m_SumOfSquaredChange;
  double                       m_TimeStep;
  mutable std::mutex           m_MetricCalculationLock;
  /** Null when the mask does not restrict the iteration. */
  typename MaskMapType::Pointer m_MaskOnFixedGrid;
  /** Reads the fixed image in the fused warp, as m_MovingImageInterpolator the moving one. */
  InterpolatorPointer m_FixedImageInterpolator;
  /** Buffers of the fused passes, kept from one iteration to the next: the warped images
   * (the fixed one ends as the normaliser D), the three local moments (C ends as rho), and
   * three vector buffers for the two self terms and the cross term, the force ending in the
   * first. Where buffers are lent (m_SharedScratchField, m_SharedUpdateField,
   * m_OverwriteDisplacementFields) these are views of them instead, or not kept. */
  ScalarImagePointer           m_WarpedFixedImage;
  ScalarImagePointer           m_WarpedMovingImage;
  ScalarImagePointer           m_FixedMoment;
  ScalarImagePointer           m_MovingMoment;
  ScalarImagePointer           m_CrossMoment;
  DisplacementFieldTypePointer m_FirstTerm;
  DisplacementFieldTypePointer m_SecondTerm;
  DisplacementFieldTypePointer m_ThirdTerm;
  /** The normaliser D: the warped fixed image's buffer, or with every buffer lent, the
   * one buffer of this optimizer's own. */
  ScalarImagePointer m_Normaliser;
  /** The local means of the warped images, allocated only with m_CentredMoments. */
  ScalarImagePointer m_FixedMean;
  ScalarImagePointer m_MovingMean;
};
} // end namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::LocalCriteriaOptimizer<ScalarImage, ScalarImage, VectorField>;

#endif
