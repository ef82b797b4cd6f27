#ifndef itkSymmetricLCCzedEzadizRegistrationFilter_h
#define itkSymmetricLCCzedEzadizRegistrationFilter_h

#include "itkAddImageFilter.h"
#include "lcc/itkLCCDeformableRegistrationFilter.h"
#include "lcc/itkLocalCriteriaOptimizer.h"
#include "field/itkHalfResolutionExponential.h"
#include "field/itkMultiplyByConstantImageFilter.h"

namespace itk
{
/** \class SymmetricLCCzedEzadizRegistrationFilter
 * \brief Symmetric log-domain demons registration with the local correlation coefficient.
 *
 * Estimates the half-way stationary velocity field v: each iteration deforms the moving
 * image by exp(v) and the fixed image by exp(-v) towards a common middle, asks the local
 * criteria optimizer for the LCC update u at every voxel, and composes v <- v + u in
 * place (two-term BCH approximation), followed by the regularisation of the base class.
 * The full transformation from the fixed onto the moving image is exp(2v). Both images
 * must share size, spacing and origin; their directions may differ.
 *
 * \sa LCCDeformableRegistrationFilter
 * \sa LocalCriteriaOptimizer
 */
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
class ITK_TEMPLATE_EXPORT SymmetricLCCzedEzadizRegistrationFilter
  : public LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(SymmetricLCCzedEzadizRegistrationFilter);

  using Self         = SymmetricLCCzedEzadizRegistrationFilter;
  using Superclass   = LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);

  itkTypeMacro(SymmetricLCCzedEzadizRegistrationFilter, LCCDeformableRegistrationFilter);

  using FixedImageType               = typename Superclass::FixedImageType;
  using FixedImagePointer            = typename Superclass::FixedImagePointer;
  using MovingImageType              = typename Superclass::MovingImageType;
  using MovingImagePointer           = typename Superclass::MovingImagePointer;
  using DeformationFieldType         = typename Superclass::DeformationFieldType;
  using DeformationFieldPointer      = typename Superclass::DeformationFieldPointer;
  using TimeStepType                 = typename Superclass::TimeStepType;
  using FiniteDifferenceFunctionType = typename Superclass::FiniteDifferenceFunctionType;

  using LocalCriteriaOptimizerType = LocalCriteriaOptimizer<FixedImageType, MovingImageType, DeformationFieldType>;
  using MultiplierType             = MultiplyByConstantImageFilter<DeformationFieldType, double, DeformationFieldType>;
  using AdderType                  = AddImageFilter<DeformationFieldType, DeformationFieldType, DeformationFieldType>;

  static constexpr unsigned int ImageDimension = Superclass::ImageDimension;

  /** Mean of the squared local correlation coefficient over the last iteration. */
  double
  GetMetric() const override;

  /** Number of terms of the BCH composition. Only two are supported: a larger value is
   * refused when the run starts. */
  itkSetMacro(NumberOfBCHApproximationTerms, unsigned int);
  itkGetConstMacro(NumberOfBCHApproximationTerms, unsigned int);

  /** Update buffer of the backward composition; never allocated. */
  virtual DeformationFieldType *
  GetBackwardUpdateBuffer()
  {
    return m_BackwardUpdateBuffer.GetPointer();
  }

  /** Second optimizer, held for the backward composition; never run. */
  virtual FiniteDifferenceFunctionType *
  GetBackwardDifferenceFunction()
  {
    return m_BackwardDifferenceFunction.GetPointer();
  }
  itkSetObjectMacro(BackwardDifferenceFunction, FiniteDifferenceFunctionType);

  /** The difference function as a local criteria optimizer; throws when it is not one. */
  LocalCriteriaOptimizerType *
  GetForwardRegistrationFunctionType();
  const LocalCriteriaOptimizerType *
  GetForwardRegistrationFunctionType() const;

protected:
  SymmetricLCCzedEzadizRegistrationFilter();
  ~SymmetricLCCzedEzadizRegistrationFilter() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** Checks the images and the number of BCH terms before the first iteration. */
  void
  Initialize() override;

  /** Exponentials exp(v) and exp(-v) of the current field and the optimizer's
   * parameters, then the optimizer's own preparation. */
  void
  InitializeIteration() override;

  /** The optimizer's update at every voxel in one parallel pass over its maps; the
   * library's per-voxel loop where the update buffer is not on their grid. */
  TimeStepType
  CalculateChange() override;

  /** v <- v + u in the output's buffer, between the optional smoothings. */
  void
  ApplyUpdate(const TimeStepType & dt) override;

  /** Releases the exponentials and the optimizer's buffers kept between iterations. */
  void
  PostProcessOutput() override;

private:
  typename FiniteDifferenceFunctionType::Pointer m_BackwardDifferenceFunction;
  typename MultiplierType::Pointer               m_Multiplier;
  typename AdderType::Pointer                    m_Adder;
  unsigned int                                   m_NumberOfBCHApproximationTerms{ 2 };
  DeformationFieldPointer                        m_BackwardUpdateBuffer;
  /** The squarings' scratch field, shared by both exponentials: they run one after the other. */
  DeformationFieldPointer m_ExponentialScratchField;
  // exp(v) and exp(-v) on the grid of twice the spacing, where the filter's
  // HalfResolutionExponentials apply.
  using HalfExponentialType = HalfResolutionExponential<DeformationFieldType>;
  typename HalfExponentialType::Pointer m_HalfExponentiator;
  typename HalfExponentialType::Pointer m_HalfInverseExponentiator;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::SymmetricLCCzedEzadizRegistrationFilter<ScalarImage, ScalarImage, VectorField>;

#endif
