/*
 * Supplies the parts of log-domain demons that do not depend on a particular force: stopping,
 * smoothing and exponentiation of the velocity field, which is the filter's own output. Halt
 * decides whether iterations go on, and InitializeIteration prepares the difference function for
 * the next one. Both smoothing methods turn standard deviations into voxel variances and leave the
 * filtering to SmoothFieldWithVariances. The two exponential getters read the same velocity field
 * through separate filters, so the forward and inverse results have separate outputs.
 */
#ifndef itkLogDomainDeformableRegistrationFilter_hxx
#define itkLogDomainDeformableRegistrationFilter_hxx

#include "logdomain/itkLogDomainDeformableRegistrationFilter.h"

#include "itkMath.h"

namespace itk
{
template<typename TFixedImage, typename TMovingImage, typename TField>
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::LogDomainDeformableRegistrationFilter()
{
  // Input 0 (the initial field) is optional; inputs 1 and 2 are counted by
  // GetNumberOfValidRequiredInputs.
  this->SetNumberOfRequiredInputs(2);
  // "Primary" is ITK's name for input 0; while it stays required, a run without an initial field
  // is rejected.
  this->RemoveRequiredInputName("Primary");
}

template<typename TFixedImage, typename TMovingImage, typename TField>
auto
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::GetDeformationField()
  -> DeformationFieldType *
{
  // The exponential filter owns the returned field, and a later call reuses that output, so copy
  // the values if they must outlast it.
  this->m_Exponentiator->SetInput(this->GetOutput());
  this->m_Exponentiator->GetOutput()->SetRequestedRegion(this->GetOutput()->GetRequestedRegion());
  this->m_Exponentiator->Update();
  return this->m_Exponentiator->GetOutput();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
auto
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::GetInverseDisplacementField()
  -> DeformationFieldType *
{
  this->m_InverseExponentiator->SetInput(this->GetOutput());
  this->m_InverseExponentiator->GetOutput()->SetRequestedRegion(this->GetOutput()->GetRequestedRegion());
  this->m_InverseExponentiator->Update();
  return this->m_InverseExponentiator->GetOutput();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::ApplyUpdate(const TimeStepType & dt)
{
  this->Superclass::ApplyUpdate(dt);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
bool
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::Halt()
{
  // Tested first so that a stop request wins over the iteration count and the RMS rule.
  if (this->GetStopRegistrationFlag())
  {
    return true;
  }

  const IdentifierType numberOfIterations = this->GetNumberOfIterations();
  const IdentifierType elapsed            = this->GetElapsedIterations();
  // Avoids dividing by zero; with a limit of 0 the next test stops at once. With a limit of 10 and
  // 4 elapsed, progress is 0.4.
  if (numberOfIterations != 0)
  {
    this->UpdateProgress(static_cast<float>(elapsed) / static_cast<float>(numberOfIterations));
  }

  if (elapsed >= numberOfIterations)
  {
    return true;
  }
  // No update has run yet, so there is no RMS change to judge. Later the comparison is strict: a
  // change equal to the maximum error lets the iterations continue.
  if (elapsed == 0)
  {
    return false;
  }
  // GetRMSChange is virtual: the derived filters report their own function's value.
  return this->GetMaximumRMSError() > this->GetRMSChange();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::InitializeIteration()
{
  // The images go in first, so the function already holds them when its own initialisation runs.
  this->GiveImagesToRegistrationFunction("LogDomainDeformableRegistrationFilterFunction");
  // Calls the function's own InitializeIteration.
  this->Superclass::InitializeIteration();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::ComputeVariances(
  const VelocityFieldType * field,
  const double *            StandardDeviations,
  double *                  variances) const
{
  const typename VelocityFieldType::SpacingType spacing = field->GetSpacing();
  for (unsigned int j = 0; j < ImageDimension; ++j)
  {
    variances[j] = Math::sqr(StandardDeviations[j]);
    if (this->GetUseWorldUnits())
    {
      // Dividing by the squared spacing converts to voxels: a deviation of 2 with spacing 0.5
      // gives 4 / 0.25 = 16, or 4 voxels. With the flag off the variance stays 4.
      variances[j] /= Math::sqr(spacing[j]);
    }
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SmoothGivenField(
  VelocityFieldType * field,
  const double *      StandardDeviations)
{
  // StandardDeviations must point to at least ImageDimension values, one per axis.
  double variances[ImageDimension];
  this->ComputeVariances(field, StandardDeviations, variances);
  this->SmoothFieldWithVariances(field, variances);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::AddUpdateAndSmoothVelocityField(
  const VelocityFieldType * update)
{
  VelocityFieldType * velocity = this->GetOutput();
  double              variances[ImageDimension];
  // Uses the velocity field's deviations and spacing, even though the update is added in the same
  // pass.
  this->ComputeVariances(velocity, this->GetStandardDeviations(), variances);
  this->SmoothFieldWithVariances(velocity, variances, update);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::PrintSelf(std::ostream & os,
                                                                                    Indent         indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "RegularizationType: " << this->m_RegularizationType << std::endl;
  os << indent << "HarmonicWeight: " << this->m_HarmonicWeight << std::endl;
  os << indent << "BendingWeight: " << this->m_BendingWeight << std::endl;
  os << indent << "UseWorldUnits: " << (this->GetUseWorldUnits() ? "on" : "off") << std::endl;
}
} // namespace itk

#endif
