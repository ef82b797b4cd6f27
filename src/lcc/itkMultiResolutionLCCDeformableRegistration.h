#ifndef itkMultiResolutionLCCDeformableRegistration_h
#define itkMultiResolutionLCCDeformableRegistration_h

#include "lcc/itkLCCDeformableRegistrationFilter.h"
#include "registration/itkMultiResolutionVelocityFieldRegistrationBase.h"
#include "itkShrinkImageFilter.h"

namespace itk
{
/** \class MultiResolutionLCCDeformableRegistration
 * \brief Runs an LCC log-domain demons filter over an image pyramid, coarse to fine.
 *
 * Inputs: 0 an optional arbitrary initial velocity field, 1 the fixed image, 2 the moving
 * image. The velocity field is carried from level to level by the field expander; an
 * optional mask is shrunk to each level and handed to the filter. In world units the
 * similarity window is widened by each level's downsampling ratio, so that in voxels of
 * the level it keeps its full-resolution size; the field smoothing deviations are passed
 * unchanged. The filter estimates the half-way field of the symmetric scheme, so the
 * output, on the grid of the full-resolution fixed image, is twice the last level's field.
 * One iteration event is raised per finished level, with GetCurrentLevel() already
 * counting it.
 *
 * \sa LCCDeformableRegistrationFilter
 * \sa SymmetricLCCzedEzadizRegistrationFilter
 * \sa MultiResolutionVelocityFieldRegistrationBase
 */
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType = double>
class ITK_TEMPLATE_EXPORT MultiResolutionLCCDeformableRegistration
  : public MultiResolutionVelocityFieldRegistrationBase<
      TFixedImage,
      TMovingImage,
      TField,
      TRealType,
      LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(MultiResolutionLCCDeformableRegistration);

  using Self = MultiResolutionLCCDeformableRegistration;
  using Superclass =
    MultiResolutionVelocityFieldRegistrationBase<TFixedImage,
                                                 TMovingImage,
                                                 TField,
                                                 TRealType,
                                                 LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(MultiResolutionLCCDeformableRegistration, MultiResolutionVelocityFieldRegistrationBase);

  // The image, field, pyramid and filter types are those of the base.
  using FixedImageType   = typename Superclass::FixedImageType;
  using MaskImageType    = FixedImageType;
  using MaskImagePointer = typename MaskImageType::Pointer;
  using MaskShrinkerType = ShrinkImageFilter<MaskImageType, MaskImageType>;

  static constexpr unsigned int ImageDimension = Superclass::ImageDimension;

  /** Full-resolution mask; whether it is used is decided by m_UseMask. */
  virtual void
  SetMaskImage(const MaskImageType * mask);

  /** Gaussian window of the local correlation criterion
   * (SetSimilarityCriteriaStandardDeviationsWorldUnit and ...VoxelUnit); it shares the
   * units flag of the smoothing deviations. */
  itkSetStandardDeviationsInUnitsMacro(SimilarityCriteriaStandardDeviations, m_SimilarityCriteriaStandardDeviations);

  /** Trade-off parameter sigma_i of the LCC update; does not mark the object modified. */
  virtual void
  SetSigmaI(double sigmaI)
  {
    m_SigmaI = sigmaI;
  }

  /** Divide sigma_i by the squared spacing of each level's grid (the mean of the three
   * axes' squares, world units). The update s Lambda, s = 1 / (sigma_i / rho^2 +
   * |Lambda|^2), has Lambda per unit of length, so with one sigma_i its steps shrink on
   * the smoother, coarser levels; divided, they keep their size in voxels. Off by
   * default. */
  itkSetMacro(ScaleSigmaIToLevelSpacing, bool);
  itkGetConstMacro(ScaleSigmaIToLevelSpacing, bool);
  itkBooleanMacro(ScaleSigmaIToLevelSpacing);

  /** In world units, widen the velocity and update field deviations by each level's
   * downsampling ratio, as the similarity window is, so that they keep their size in
   * voxels of the level. Off by default: the world size at every level. */
  itkSetMacro(SmoothingFollowsLevel, bool);
  itkGetConstMacro(SmoothingFollowsLevel, bool);
  itkBooleanMacro(SmoothingFollowsLevel);

  /** Longest update vector in voxels of each level, handed to the filter; 0, the
   * default, no limit. */
  itkSetMacro(MaximumUpdateStepLength, double);
  itkGetConstMacro(MaximumUpdateStepLength, double);

  /** Whether the filter centres the local moments on the local means; off by default. */
  itkSetMacro(CentredMoments, bool);
  itkGetConstMacro(CentredMoments, bool);
  itkBooleanMacro(CentredMoments);

  /** The squaring margin of each iteration's exponentials, handed to the filter; 3 by
   * default. The final exponential keeps its own. */
  itkSetMacro(IterationSquaringMargin, unsigned int);
  itkGetConstMacro(IterationSquaringMargin, unsigned int);

  /** Whether the filter forms each iteration's exponentials at half resolution where the
   * level's update smoothing allows it; off by default. */
  itkSetMacro(HalfResolutionExponentials, bool);
  itkGetConstMacro(HalfResolutionExponentials, bool);
  itkBooleanMacro(HalfResolutionExponentials);

  /** True once every level has run, or on a stop request; reports the progress. */
  using Superclass::Halt;

  // Written directly by the registration method and copied into the filter's members of
  // the same names before the levels run.
  bool m_UseMask{ false };
  bool m_BoundaryCheck{ true };

protected:
  MultiResolutionLCCDeformableRegistration();
  ~MultiResolutionLCCDeformableRegistration() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** Counts the fixed and moving images present (inputs 1 and 2). */
  using Superclass::GetNumberOfValidRequiredInputs;

  /** The initial field is smoothed and resampled as a whole, on its own grid. */
  void
  GenerateInputRequestedRegion() override;

  /** The result is always resampled onto the fixed image's grid, whatever the grid of an
   * arbitrary initial field. */
  void
  GenerateOutputInformation() override;

  /** Missing images are reported with this class's own message, before the pipeline's
   * generic one. */
  void
  VerifyPreconditions() ITKv5_CONST override;

  /** The mask of the first level, the similarity window in voxels, sigma_i and the
   * boundary check. */
  void
  ConfigureRegistrationFilter(unsigned int movingLevel) override;

  /** The level's mask, its sigma_i and, in world units, the deviations and the widened
   * window. */
  void
  ConfigureLevel(unsigned int movingLevel) override;

  /** Twice the last field: the filter estimates the half-way field of the symmetric scheme. */
  void
  GraftLastField(TField * field) override;

private:
  /** Shrinks the mask to a moving pyramid level and hands it to the filter, or tells the
   * filter that there is no mask. */
  void
  PrepareMask(unsigned int movingLevel);

  typename MaskShrinkerType::Pointer m_MaskShrinker;

  double m_SimilarityCriteriaStandardDeviations[ImageDimension];
  double m_SigmaI{ 0.15 };
  bool   m_ScaleSigmaIToLevelSpacing{ false };
  bool   m_SmoothingFollowsLevel{ false };
  double m_MaximumUpdateStepLength{ 0.0 };
  bool         m_CentredMoments{ false };
  unsigned int m_IterationSquaringMargin{ 3 };
  bool         m_HalfResolutionExponentials{ false };

  typename MaskImageType::ConstPointer m_MaskImage;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::MultiResolutionVelocityFieldRegistrationBase<
  ScalarImage,
  ScalarImage,
  VectorField,
  double,
  itk::LCCDeformableRegistrationFilter<ScalarImage, ScalarImage, VectorField>>;
extern template class itk::MultiResolutionLCCDeformableRegistration<ScalarImage, ScalarImage, VectorField, double>;

#endif
