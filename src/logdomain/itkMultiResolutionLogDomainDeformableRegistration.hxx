#ifndef itkMultiResolutionLogDomainDeformableRegistration_hxx
#define itkMultiResolutionLogDomainDeformableRegistration_hxx

#include "itkMultiResolutionLogDomainDeformableRegistration.h"

#include "itkLogDomainDemonsRegistrationFilter.h"
#include "itkMath.h"
#include "itkRecursiveGaussianImageFilter.h"

#include <algorithm>

namespace itk
{
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  MultiResolutionLogDomainDeformableRegistration()
{
  // Input 0 (the initial field) is optional; inputs 1 and 2 are counted by
  // GetNumberOfValidRequiredInputs.
  this->SetNumberOfRequiredInputs(2);
  this->RemoveRequiredInputName("Primary");

  m_RegistrationFilter = LogDomainDemonsRegistrationFilter<FixedImageType, MovingImageType, VelocityFieldType>::New();
  m_FixedImagePyramid  = FixedImagePyramidType::New();
  m_MovingImagePyramid = MovingImagePyramidType::New();
  m_FixedImagePyramid->SetNumberOfLevels(m_NumberOfLevels);
  m_MovingImagePyramid->SetNumberOfLevels(m_NumberOfLevels);
  m_FieldExpander = FieldExpanderType::New();
  m_NumberOfIterations.assign(m_NumberOfLevels, 10);
  m_Exponentiator = ExponentiatorType::New();

  std::fill_n(m_StandardDeviations, ImageDimension, 1.0);
  std::fill_n(m_UpdateFieldStandardDeviations, ImageDimension, 1.0);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetFixedImage(
  const FixedImageType * image)
{
  this->ProcessObject::SetNthInput(1, const_cast<FixedImageType *>(image));
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
auto
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::GetFixedImage() const
  -> const FixedImageType *
{
  return dynamic_cast<const FixedImageType *>(this->ProcessObject::GetInput(1));
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetMovingImage(
  const MovingImageType * image)
{
  this->ProcessObject::SetNthInput(2, const_cast<MovingImageType *>(image));
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
auto
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::GetMovingImage() const
  -> const MovingImageType *
{
  return dynamic_cast<const MovingImageType *>(this->ProcessObject::GetInput(2));
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
std::vector<SmartPointer<DataObject>>::size_type
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  GetNumberOfValidRequiredInputs() const
{
  std::vector<SmartPointer<DataObject>>::size_type num = 0;
  if (this->GetFixedImage())
  {
    ++num;
  }
  if (this->GetMovingImage())
  {
    ++num;
  }
  return num;
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetNumberOfLevels(
  unsigned int number)
{
  if (m_NumberOfLevels == number)
  {
    return;
  }
  this->Modified();
  m_NumberOfLevels = number;
  m_NumberOfIterations.resize(m_NumberOfLevels, 0);
  if (m_MovingImagePyramid && m_MovingImagePyramid->GetNumberOfLevels() != number)
  {
    m_MovingImagePyramid->SetNumberOfLevels(number);
  }
  if (m_FixedImagePyramid && m_FixedImagePyramid->GetNumberOfLevels() != number)
  {
    m_FixedImagePyramid->SetNumberOfLevels(number);
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetNumberOfIterations(
  const unsigned int * counts)
{
  if (!std::equal(m_NumberOfIterations.begin(), m_NumberOfIterations.end(), counts))
  {
    this->Modified();
    std::copy_n(counts, m_NumberOfLevels, m_NumberOfIterations.begin());
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::StopRegistration()
{
  if (m_RegistrationFilter)
  {
    m_RegistrationFilter->StopRegistration();
  }
  m_StopRegistrationFlag = true;
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetTriple(
  const double * values,
  double *       member,
  bool           useWorldUnits)
{
  bool changed = false;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    changed = changed || Math::NotExactlyEquals(values[d], member[d]);
  }
  if (changed)
  {
    std::copy_n(values, ImageDimension, member);
    this->Modified();
  }
  if (m_UseWorldUnits != useWorldUnits)
  {
    m_UseWorldUnits = useWorldUnits;
    this->Modified();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  SetStandardDeviationsWorldUnit(double value)
{
  double values[ImageDimension];
  std::fill_n(values, ImageDimension, value);
  this->SetStandardDeviationsWorldUnit(values);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  SetStandardDeviationsWorldUnit(const double * values)
{
  this->SetTriple(values, m_StandardDeviations, true);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  SetStandardDeviationsVoxelUnit(double value)
{
  double values[ImageDimension];
  std::fill_n(values, ImageDimension, value);
  this->SetStandardDeviationsVoxelUnit(values);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  SetStandardDeviationsVoxelUnit(const double * values)
{
  this->SetTriple(values, m_StandardDeviations, false);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  SetUpdateFieldStandardDeviationsWorldUnit(double value)
{
  double values[ImageDimension];
  std::fill_n(values, ImageDimension, value);
  this->SetUpdateFieldStandardDeviationsWorldUnit(values);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  SetUpdateFieldStandardDeviationsWorldUnit(const double * values)
{
  this->SetTriple(values, m_UpdateFieldStandardDeviations, true);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  SetUpdateFieldStandardDeviationsVoxelUnit(double value)
{
  double values[ImageDimension];
  std::fill_n(values, ImageDimension, value);
  this->SetUpdateFieldStandardDeviationsVoxelUnit(values);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  SetUpdateFieldStandardDeviationsVoxelUnit(const double * values)
{
  this->SetTriple(values, m_UpdateFieldStandardDeviations, false);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
bool
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::Halt()
{
  if (m_NumberOfLevels == 0)
  {
    return true;
  }
  this->UpdateProgress(static_cast<float>(m_CurrentLevel) / static_cast<float>(m_NumberOfLevels));
  if (m_CurrentLevel >= m_NumberOfLevels)
  {
    return true;
  }
  return m_StopRegistrationFlag;
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
auto
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::ResampleOnto(
  VelocityFieldType *    field,
  const FixedImageType * grid) -> VelocityFieldPointer
{
  m_FieldExpander->SetInput(field);
  m_FieldExpander->SetSize(grid->GetLargestPossibleRegion().GetSize());
  m_FieldExpander->SetOutputStartIndex(grid->GetLargestPossibleRegion().GetIndex());
  m_FieldExpander->SetOutputOrigin(grid->GetOrigin());
  m_FieldExpander->SetOutputSpacing(grid->GetSpacing());
  m_FieldExpander->SetOutputDirection(grid->GetDirection());
  m_FieldExpander->UpdateLargestPossibleRegion();
  m_FieldExpander->SetInput(nullptr);
  VelocityFieldPointer resampled = m_FieldExpander->GetOutput();
  resampled->DisconnectPipeline();
  return resampled;
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::GenerateData()
{
  const MovingImageType * movingImage = this->GetMovingImage();
  const FixedImageType *  fixedImage  = this->GetFixedImage();
  if (!movingImage || !fixedImage)
  {
    itkExceptionMacro(<< "Fixed and/or moving image not set");
  }
  if (!m_MovingImagePyramid || !m_FixedImagePyramid)
  {
    itkExceptionMacro(<< "Fixed and/or moving pyramid not set");
  }
  if (!m_RegistrationFilter)
  {
    itkExceptionMacro(<< "Registration filter not set");
  }
  VelocityFieldType * inputField = const_cast<VelocityFieldType *>(this->GetInput(0));
  if (m_InitialVelocityField && inputField)
  {
    itkExceptionMacro(<< "Only one initial velocity can be given. SetInitialVelocityField should not be used in "
                         "cunjunction with SetArbitraryInitialVelocityField or SetInput.");
  }

  m_MovingImagePyramid->SetInput(movingImage);
  m_MovingImagePyramid->UpdateLargestPossibleRegion();
  m_FixedImagePyramid->SetInput(fixedImage);
  m_FixedImagePyramid->UpdateLargestPossibleRegion();

  m_CurrentLevel           = 0;
  m_StopRegistrationFlag   = false;
  unsigned int movingLevel = std::min(m_CurrentLevel, m_MovingImagePyramid->GetNumberOfLevels());
  unsigned int fixedLevel  = std::min(m_CurrentLevel, m_FixedImagePyramid->GetNumberOfLevels());

  VelocityFieldPointer field;
  if (m_InitialVelocityField)
  {
    field = m_InitialVelocityField;
  }
  else if (inputField)
  {
    // Smoothed for the first level's shrink factors (and a spacing that differs from the
    // fixed image's), then resampled onto its grid.
    using SmootherType = RecursiveGaussianImageFilter<VelocityFieldType, VelocityFieldType>;
    auto smoother      = SmootherType::New();
    field              = inputField;
    for (unsigned int d = 0; d < ImageDimension; ++d)
    {
      double sigma = 0.5 * static_cast<float>(m_FixedImagePyramid->GetSchedule()[fixedLevel][d]);
      sigma *= fixedImage->GetSpacing()[d] / inputField->GetSpacing()[d];
      smoother->SetInput(field);
      smoother->SetSigma(sigma);
      smoother->SetDirection(d);
      smoother->Update();
      field = smoother->GetOutput();
      field->DisconnectPipeline();
    }
    field = this->ResampleOnto(field, m_FixedImagePyramid->GetOutput(fixedLevel));
  }

  m_RegistrationFilter->m_RegularizationType = m_RegularizationType;
  if (m_RegularizationType == 1)
  {
    m_RegistrationFilter->m_HarmonicWeight = m_HarmonicWeight;
    m_RegistrationFilter->m_BendingWeight  = m_BendingWeight;
  }
  else if (m_RegularizationType == 0)
  {
    m_RegistrationFilter->SetSmoothVelocityField(m_SmoothVelocityField);
    m_RegistrationFilter->SetSmoothUpdateField(m_SmoothUpdateField);
    if (!m_UseWorldUnits)
    {
      m_RegistrationFilter->SetStandardDeviationsVoxelUnit(m_StandardDeviations);
      m_RegistrationFilter->SetUpdateFieldStandardDeviationsVoxelUnit(m_UpdateFieldStandardDeviations);
    }
  }

  bool lastLevelAtFullResolution = false;
  while (!this->Halt())
  {
    if (field)
    {
      field = this->ResampleOnto(field, m_FixedImagePyramid->GetOutput(fixedLevel));
      m_RegistrationFilter->SetInitialVelocityField(field);
    }
    else
    {
      m_RegistrationFilter->SetInitialVelocityField(nullptr);
    }

    m_RegistrationFilter->SetMovingImage(m_MovingImagePyramid->GetOutput(movingLevel));
    m_RegistrationFilter->SetFixedImage(m_FixedImagePyramid->GetOutput(fixedLevel));
    m_RegistrationFilter->SetNumberOfIterations(m_NumberOfIterations[m_CurrentLevel]);

    if (m_UseWorldUnits)
    {
      // The level's downsampling ratio keeps the kernels about their full-resolution size
      // in voxels of the level.
      const auto & fullSize  = fixedImage->GetLargestPossibleRegion().GetSize();
      const auto & levelSize = m_FixedImagePyramid->GetOutput(movingLevel)->GetLargestPossibleRegion().GetSize();
      double       ratio     = 1.0;
      for (unsigned int d = 0; d < ImageDimension; ++d)
      {
        ratio = std::max(ratio, static_cast<double>(fullSize[d]) / static_cast<double>(levelSize[d]));
      }
      double velocity[ImageDimension];
      double update[ImageDimension];
      for (unsigned int d = 0; d < ImageDimension; ++d)
      {
        velocity[d] = ratio * m_StandardDeviations[d];
        update[d]   = ratio * m_UpdateFieldStandardDeviations[d];
      }
      m_RegistrationFilter->SetStandardDeviationsWorldUnit(velocity);
      m_RegistrationFilter->SetUpdateFieldStandardDeviationsWorldUnit(update);
    }

    lastLevelAtFullResolution = true;
    for (unsigned int d = 0; d < ImageDimension; ++d)
    {
      if (m_FixedImagePyramid->GetSchedule()[fixedLevel][d] > 1)
      {
        lastLevelAtFullResolution = false;
      }
    }

    m_RegistrationFilter->UpdateLargestPossibleRegion();
    field = m_RegistrationFilter->GetOutput();
    field->DisconnectPipeline();

    ++m_CurrentLevel;
    movingLevel = std::min(m_CurrentLevel, m_MovingImagePyramid->GetNumberOfLevels());
    fixedLevel  = std::min(m_CurrentLevel, m_FixedImagePyramid->GetNumberOfLevels());

    this->InvokeEvent(IterationEvent());

    // Levels that have run are no longer needed.
    if (movingLevel > 0)
    {
      m_MovingImagePyramid->GetOutput(movingLevel - 1)->ReleaseData();
    }
    if (fixedLevel > 0)
    {
      m_FixedImagePyramid->GetOutput(fixedLevel - 1)->ReleaseData();
    }
  }

  if (lastLevelAtFullResolution)
  {
    this->GraftOutput(field);
  }
  else
  {
    // Also when no level ran: without any field the expander reports its missing input.
    m_FieldExpander->SetInput(field);
    m_FieldExpander->SetSize(fixedImage->GetLargestPossibleRegion().GetSize());
    m_FieldExpander->SetOutputStartIndex(fixedImage->GetLargestPossibleRegion().GetIndex());
    m_FieldExpander->SetOutputOrigin(fixedImage->GetOrigin());
    m_FieldExpander->SetOutputSpacing(fixedImage->GetSpacing());
    m_FieldExpander->SetOutputDirection(fixedImage->GetDirection());
    m_FieldExpander->UpdateLargestPossibleRegion();
    this->GraftOutput(m_FieldExpander->GetOutput());
  }

  m_FieldExpander->SetInput(nullptr);
  m_FieldExpander->GetOutput()->ReleaseData();
  m_RegistrationFilter->SetInitialVelocityField(nullptr);
  m_RegistrationFilter->GetOutput()->ReleaseData();
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();

  auto * movingPtr = const_cast<MovingImageType *>(this->GetMovingImage());
  if (movingPtr)
  {
    movingPtr->SetRequestedRegionToLargestPossibleRegion();
  }
  auto *                    inputPtr  = const_cast<VelocityFieldType *>(this->GetInput());
  auto *                    fixedPtr  = const_cast<FixedImageType *>(this->GetFixedImage());
  const VelocityFieldType * outputPtr = this->GetOutput();
  if (inputPtr)
  {
    inputPtr->SetRequestedRegion(outputPtr->GetRequestedRegion());
  }
  if (fixedPtr)
  {
    fixedPtr->SetRequestedRegion(outputPtr->GetRequestedRegion());
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  GenerateOutputInformation()
{
  if (this->GetInput(0))
  {
    this->Superclass::GenerateOutputInformation();
  }
  else if (this->GetFixedImage())
  {
    for (unsigned int idx = 0; idx < this->GetNumberOfIndexedOutputs(); ++idx)
    {
      DataObject * output = this->GetOutput(idx);
      if (output)
      {
        output->CopyInformation(this->GetFixedImage());
      }
    }
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  EnlargeOutputRequestedRegion(DataObject * ptr)
{
  Superclass::EnlargeOutputRequestedRegion(ptr);
  auto * output = dynamic_cast<VelocityFieldType *>(ptr);
  if (output)
  {
    output->SetRequestedRegionToLargestPossibleRegion();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLogDomainDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::PrintSelf(
  std::ostream & os,
  Indent         indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "NumberOfLevels: " << m_NumberOfLevels << std::endl;
  os << indent << "CurrentLevel: " << m_CurrentLevel << std::endl;
  os << indent << "NumberOfIterations: [";
  for (std::size_t level = 0; level < m_NumberOfIterations.size(); ++level)
  {
    os << (level > 0 ? ", " : "") << m_NumberOfIterations[level];
  }
  os << "]" << std::endl;
  os << indent << "RegistrationFilter: " << m_RegistrationFilter.GetPointer() << std::endl;
  os << indent << "MovingImagePyramid: " << m_MovingImagePyramid.GetPointer() << std::endl;
  os << indent << "FixedImagePyramid: " << m_FixedImagePyramid.GetPointer() << std::endl;
  os << indent << "FieldExpander: " << m_FieldExpander.GetPointer() << std::endl;
  os << indent << "StopRegistrationFlag: " << m_StopRegistrationFlag << std::endl;
  os << indent << "Exponentiator: ";
  if (m_Exponentiator)
  {
    m_Exponentiator->Print(os, Indent(0));
  }
  else
  {
    os << "(null)" << std::endl;
  }
  os << indent << "InitialVelocityField: " << m_InitialVelocityField.GetPointer() << std::endl;
  os << indent << "RegularizationType: " << m_RegularizationType << std::endl;
  os << indent << "HarmonicWeight: " << m_HarmonicWeight << std::endl;
  os << indent << "BendingWeight: " << m_BendingWeight << std::endl;
  os << indent << "Standard deviations: [" << m_StandardDeviations[0];
  for (unsigned int d = 1; d < ImageDimension; ++d)
  {
    os << ", " << m_StandardDeviations[d];
  }
  os << "]" << std::endl;
  os << indent << "Update field standard deviations: [" << m_UpdateFieldStandardDeviations[0];
  for (unsigned int d = 1; d < ImageDimension; ++d)
  {
    os << ", " << m_UpdateFieldStandardDeviations[d];
  }
  os << "]" << std::endl;
  os << indent << "UseWorldUnits: " << (m_UseWorldUnits ? "on" : "off") << std::endl;
  os << indent << "Smooth velocity field: " << (m_SmoothVelocityField ? "on" : "off") << std::endl;
  os << indent << "Smooth update field: " << (m_SmoothUpdateField ? "on" : "off") << std::endl;
}
} // namespace itk

#endif
