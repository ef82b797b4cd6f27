#ifndef itkLCCDeformableRegistrationFilter_h
#define itkLCCDeformableRegistrationFilter_h

#include "field/itkExponentialDeformationFieldImageFilter.h"
#include "registration/itkVelocityFieldRegistrationFilterBase.h"

namespace itk
{
/** \class LCCDeformableRegistrationFilter
 * \brief Base of the LCC log-domain demons filters: configuration, inputs, stop rule and
 * Gaussian smoothing of the stationary velocity field.
 *
 * Input 0 is an optional initial velocity field, input 1 the fixed image, input 2 the
 * moving image; the output is the velocity field v on the fixed grid, in world units.
 * The three standard-deviation triples (velocity field, update field, similarity window)
 * share one units flag, set by whichever world-unit or voxel-unit setter ran last.
 * Subclasses compute the update and compose it with v; this class smooths fields in
 * place, axis by axis, with a discrete Gaussian kernel (regularisation type 0 only).
 *
 * \sa SymmetricLCCzedEzadizRegistrationFilter
 * \sa ExponentialDeformationFieldImageFilter
 * \sa VelocityFieldRegistrationFilterBase
 */
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
class ITK_TEMPLATE_EXPORT LCCDeformableRegistrationFilter
  : public VelocityFieldRegistrationFilterBase<
      TFixedImage,
      TMovingImage,
      TDisplacementField,
      ExponentialDeformationFieldImageFilter<TDisplacementField, TDisplacementField>>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(LCCDeformableRegistrationFilter);

  using Self = LCCDeformableRegistrationFilter;
  using Superclass =
    VelocityFieldRegistrationFilterBase<TFixedImage,
                                        TMovingImage,
                                        TDisplacementField,
                                        ExponentialDeformationFieldImageFilter<TDisplacementField, TDisplacementField>>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(LCCDeformableRegistrationFilter, VelocityFieldRegistrationFilterBase);

  // The image, field and function types are those of VelocityFieldRegistrationFilterBase.
  using FixedImageType       = typename Superclass::FixedImageType;
  using MaskImageType        = TFixedImage;
  using MaskImagePointer     = typename MaskImageType::Pointer;
  using DeformationFieldType = typename Superclass::DeformationFieldType;
  using ExponentiatorType    = typename Superclass::ExponentiatorType;

  static constexpr unsigned int ImageDimension = Superclass::ImageDimension;

  /** Gaussian window of the local correlation criterion, with the same forms as the
   * velocity field's deviations (SetSimilarityCriteriaStandardDeviations and its
   * WorldUnit and VoxelUnit forms); it shares their units flag. */
  itkSetStandardDeviationsMacro(SimilarityCriteriaStandardDeviations, m_SimilarityCriteriaStandardDeviations);

  /** The similarity window in voxels of the fixed image: the stored triple divided by the
   * fixed image's spacing in world units, or unchanged in voxel units. The result belongs
   * to this object and is overwritten by the next call. */
  const double *
  GetSimilarityCriteriaStandardDeviations() const;

  /** Trade-off sigma_i of the LCC update; stored without marking the filter modified. */
  virtual void
  SetSigmaI(double sigmaI)
  {
    m_SigmaI = sigmaI;
  }
  itkGetConstMacro(SigmaI, double);

  /** Longest update vector, in voxels of the fixed image (their mean spacing): longer
   * vectors of the update are shortened to it before it is smoothed and composed. The
   * LCC update has no bound of its own, and a large step grows until the field folds.
   * 0, the default: no limit. */
  itkSetMacro(MaximumUpdateStepLength, double);
  itkGetConstMacro(MaximumUpdateStepLength, double);

  /** Whether the local moments of the criterion are centred on the local means (see the
   * optimizer's m_CentredMoments). Off by default. */
  itkSetMacro(CentredMoments, bool);
  itkGetConstMacro(CentredMoments, bool);
  itkBooleanMacro(CentredMoments);

  /** The squaring margin of the exponentials exp(v) and exp(-v) formed at each iteration
   * (see VelocityFieldExponential): 3 by default. The warps of an iteration need less
   * accuracy than the fields the run writes, which their own exponential forms. */
  itkSetMacro(IterationSquaringMargin, unsigned int);
  itkGetConstMacro(IterationSquaringMargin, unsigned int);

  /** Whether each iteration's exponentials are formed on a grid of twice the spacing and
   * interpolated back (HalfResolutionExponential), where the update field is smoothed over
   * at least HalfResolutionLeastSmoothing voxels of every axis: there the field is smooth
   * enough for the interpolation to lose nothing that counts. Off by default. */
  itkSetMacro(HalfResolutionExponentials, bool);
  itkGetConstMacro(HalfResolutionExponentials, bool);
  itkBooleanMacro(HalfResolutionExponentials);

  /** The update field smoothing, in voxels of every axis, from which the half-resolution
   * exponentials apply. */
  static constexpr double HalfResolutionLeastSmoothing = 2.0;

  /** True when HalfResolutionExponentials is on and applies to this level's smoothing. */
  bool
  HalfResolutionExponentialsApply() const;

  /** Similarity metric of the last iteration; 0 in this base class. */
  virtual double
  GetMetric() const
  {
    return 0.0;
  }

  /** Smooths the output velocity field with the velocity field deviations (type 0 and
   * smoothing on). */
  using Superclass::SmoothVelocityField;

  /** Exponentiator of the velocity field, exp(v); the observers run it on the output. */
  virtual ExponentiatorType *
  GetExponentiator()
  {
    return this->m_Exponentiator.GetPointer();
  }

  /** Smooths the update buffer with the update field deviations (type 0). */
  using Superclass::SmoothUpdateField;

  /** Smooths a field in place, axis by axis, with a discrete Gaussian kernel of standard
   * deviations sd (world units or voxels, after the units flag). */
  void
  SmoothGivenField(DeformationFieldType * field, const double * sd) override;

protected:
  LCCDeformableRegistrationFilter();
  ~LCCDeformableRegistrationFilter() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  void
  PrintOtherStandardDeviations(std::ostream & os, Indent indent) const override;

  /** The inputs need not share one grid: the subclasses check what they require. */
  void
  VerifyInputInformation() ITKv5_CONST override
  {
  }

  /** Hands the images to the difference function and prepares its iteration. */
  void
  InitializeIteration() override;

  /** v <- G(v + update) with the velocity field deviations, the sum formed inside the
   * smoothing's first pass: the values of adding then smoothing, one pass fewer. */
  void
  AddUpdateAndSmoothVelocityField(const DeformationFieldType * update);

  /** Smooths field, or field + addend when one is given, with standard deviations sd. */
  void
  SmoothWithDeviations(DeformationFieldType * field, const double * sd, const DeformationFieldType * addend);

  /** Shortens the vectors of the update longer than the maximum step length; nothing
   * when it is 0. */
  void
  LimitUpdateStepLength(DeformationFieldType * update) const;

  double         m_SimilarityCriteriaStandardDeviations[ImageDimension];
  double         m_SigmaI{ 0.15 };
  double         m_MaximumUpdateStepLength{ 0.0 };
  bool           m_CentredMoments{ false };
  unsigned int   m_IterationSquaringMargin{ 3 };
  bool           m_HalfResolutionExponentials{ false };
  mutable double m_SimilarityCriteriaStandardDeviationsInVoxels[ImageDimension];

public:
  // Written directly by the multi-resolution driver before each level.
  bool             m_UseMask{ false };
  MaskImagePointer m_MaskImage;
  bool             m_BoundaryCheck{ true };
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::VelocityFieldRegistrationFilterBase<
  ScalarImage,
  ScalarImage,
  VectorField,
  itk::ExponentialDeformationFieldImageFilter<VectorField, VectorField>>;
extern template class itk::LCCDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>;

#endif
