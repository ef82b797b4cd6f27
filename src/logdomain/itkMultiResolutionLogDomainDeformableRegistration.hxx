/*
 * Adapts the multi-resolution base to log-domain filters through the hooks the base offers.
 * ConfigureLevel rescales the smoothing for a level's grid, and ConfigureRegistrationFilter
 * attaches an observer to the filter. On the last planned iteration of the last level that
 * observer keeps the displacement field already computed from the velocity field. GraftLastField
 * hands it on as the final displacement field if the exponentiator offered to callers would give
 * the same result, which saves one exponential. StopWatchingFilter then detaches the observer and
 * drops the kept field.
 */
#ifndef itkMultiResolutionLogDomainDeformableRegistration_hxx
#define itkMultiResolutionLogDomainDeformableRegistration_hxx

#include "logdomain/itkMultiResolutionLogDomainDeformableRegistration.h"

#include "field/itkFusedExponentialDisplacementFieldImageFilter.h"
#include "logdomain/itkLogDomainDemonsRegistrationFilter.h"

#include <typeinfo>

namespace itk
{
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  MultiResolutionLogDomainDeformableRegistration()
{
  // The one-directional demons filter is the default; the base is typed on the common log-domain
  // filter class, so the symmetric filter can be set in its place.
  this->SetRegistrationFilter(LogDomainDemonsRegistrationFilter<TFixedImage, TMovingImage, TField>::New());
  // The library's exponential in fewer passes, up to roundings; any other library
  // exponentiator can still be set.
  this->SetExponentiator(FusedExponentialDisplacementFieldImageFilter<TField, TField>::New());
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::ConfigureLevel(
  unsigned int movingLevel)
{
  // Deviations given in voxels need no scaling, since the same number fits the grid of whichever
  // level is running.
  if (!this->GetUseWorldUnits())
  {
    return;
  }
  // The level's downsampling ratio keeps the kernels about their full-resolution size in
  // voxels of the level.
  const double ratio = this->GetDownsamplingRatio(movingLevel);
  double       velocity[ImageDimension];
  double       update[ImageDimension];
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    // Scaled from the values as set, not from those in the filter, so ratios do not build up over
    // the levels. A deviation of 1.5 at ratio 4 becomes 6 world units, which is again 1.5 voxels
    // where the spacing grew from 1 to 4.
    velocity[d] = ratio * this->GetStandardDeviations()[d];
    update[d]   = ratio * this->GetUpdateFieldStandardDeviations()[d];
  }
  this->GetRegistrationFilter()->SetStandardDeviationsWorldUnit(velocity);
  this->GetRegistrationFilter()->SetUpdateFieldStandardDeviationsWorldUnit(update);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  ~MultiResolutionLogDomainDeformableRegistration()
{
  // The filter may outlive the driver; its observer must not.
  this->StopWatchingFilter();
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  ConfigureRegistrationFilter(unsigned int)
{
  // Drops the observer of an earlier call first, so that one filter does not carry several.
  this->StopWatchingFilter();
  m_Watching = true;
  m_ObserverTag =
    this->GetRegistrationFilter()->AddObserver(IterationEvent(),
                                               [this](const EventObject &)
                                               {
                                                 auto * filter = this->GetRegistrationFilter();
                                                 // Levels count from 0, so with 3 levels and 10
                                                 // iterations the field is kept at level 2 after
                                                 // iteration 10. If the filter halts sooner, nothing
                                                 // is kept and GraftLastField leaves the final
                                                 // displacement field alone.
                                                 if (this->GetCurrentLevel() + 1 != this->GetNumberOfLevels() ||
                                                     filter->GetElapsedIterations() != filter->GetNumberOfIterations())
                                                 {
                                                   return;
                                                 }
                                                 // Computed already when the progress is reported; the final
                                                 // exponential is then not formed a second time.
                                                 m_LastIterationDisplacement = filter->GetDeformationField();
                                                 // A plain pointer that serves for comparison in
                                                 // GraftLastField and is not dereferenced.
                                                 m_LastIterationField        = filter->GetOutput();
                                               });
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::StopWatchingFilter()
{
  // The flag is needed beside the tag because 0 can be a genuine observer tag.
  if (m_Watching)
  {
    this->GetRegistrationFilter()->RemoveObserver(m_ObserverTag);
    m_Watching = false;
  }
  m_LastIterationDisplacement = nullptr;
  m_LastIterationField        = nullptr;
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::GraftLastField(
  TField * field)
{
  this->Superclass::GraftLastField(field);
  const auto * used  = this->GetExponentiator();
  // The field's source is the exponentiator that made it. A field cut from its pipeline has none,
  // which gives null here and rules out its reuse.
  const auto * maker = m_LastIterationDisplacement ? dynamic_cast<const typename Superclass::ExponentiatorType *>(
                                                       m_LastIterationDisplacement->GetSource().GetPointer())
                                                   : nullptr;
  // The same class with the same settings gives the same bits from the same field.
  if (field == m_LastIterationField && maker && used && typeid(*maker) == typeid(*used) &&
      !maker->GetComputeInverse() &&
      maker->GetAutomaticNumberOfIterations() == used->GetAutomaticNumberOfIterations() &&
      maker->GetMaximumNumberOfIterations() == used->GetMaximumNumberOfIterations() &&
      m_LastIterationDisplacement->GetBufferedRegion() == field->GetBufferedRegion())
  {
    // Cuts the field from its exponentiator, so that a later update there creates a new output and
    // does not overwrite this one.
    m_LastIterationDisplacement->DisconnectPipeline();
    this->SetFinalDisplacementField(m_LastIterationDisplacement);
  }
  // Done whether or not the field was reused, so the observer and the extra reference to the field
  // do not outlast the run.
  this->StopWatchingFilter();
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();
  // ITK hands out inputs as const, yet a filter has to set the requested region on them. The
  // initial field is optional, hence the null test.
  auto * input = const_cast<TField *>(this->GetInput());
  if (input)
  {
    input->SetRequestedRegion(this->GetOutput()->GetRequestedRegion());
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  GenerateOutputInformation()
{
  // The superclass takes the grid from input 0, so it can be called only when that input exists.
  // With neither an initial field nor a fixed image the output information stays as it was.
  if (this->GetInput(0))
  {
    this->Superclass::GenerateOutputInformation();
  }
  else if (this->GetFixedImage())
  {
    this->CopyFixedImageInformation();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::PrintSelf(
  std::ostream & os,
  Indent         indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "InitialVelocityField: " << this->GetInitialVelocityField() << std::endl;
  os << indent << "RegularizationType: " << this->m_RegularizationType << std::endl;
  os << indent << "HarmonicWeight: " << this->m_HarmonicWeight << std::endl;
  os << indent << "BendingWeight: " << this->m_BendingWeight << std::endl;
  // The first value is printed ahead of the loop so that commas fall between values, as in [1.5,
  // 1.5, 1.5].
  os << indent << "Standard deviations: [" << this->GetStandardDeviations()[0];
  for (unsigned int d = 1; d < ImageDimension; ++d)
  {
    os << ", " << this->GetStandardDeviations()[d];
  }
  os << "]" << std::endl;
  os << indent << "Update field standard deviations: [" << this->GetUpdateFieldStandardDeviations()[0];
  for (unsigned int d = 1; d < ImageDimension; ++d)
  {
    os << ", " << this->GetUpdateFieldStandardDeviations()[d];
  }
  os << "]" << std::endl;
  os << indent << "UseWorldUnits: " << (this->GetUseWorldUnits() ? "on" : "off") << std::endl;
  os << indent << "Smooth velocity field: " << (this->GetSmoothVelocityField() ? "on" : "off") << std::endl;
  os << indent << "Smooth update field: " << (this->GetSmoothUpdateField() ? "on" : "off") << std::endl;
}
} // namespace itk

#endif
