#ifndef itkMultiResolutionLCCDeformableRegistration_hxx
#define itkMultiResolutionLCCDeformableRegistration_hxx

#include "itkMultiResolutionLCCDeformableRegistration.h"

#include "itkMultiplyByConstantImageFilter.h"
#include "itkRecursiveGaussianImageFilter.h"
#include "itkSymmetricLCCzedEzadizRegistrationFilter.h"

#include <algorithm>
#include <cmath>

namespace itk
{
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  MultiResolutionLCCDeformableRegistration()
{
  this->SetNumberOfRequiredInputs(2);
  // Input 0, the initial field, is optional.
  this->RemoveRequiredInputName("Primary");

  m_RegistrationFilter =
    SymmetricLCCzedEzadizRegistrationFilter<FixedImageType, MovingImageType, VelocityFieldType>::New().GetPointer();
  m_FixedImagePyramid = FixedImagePyramidType::New();
  m_FixedImagePyramid->SetNumberOfLevels(m_NumberOfLevels);
  m_MovingImagePyramid = MovingImagePyramidType::New();
  m_MovingImagePyramid->SetNumberOfLevels(m_NumberOfLevels);
  m_FieldExpander = FieldExpanderType::New();
  m_MaskShrinker  = MaskShrinkerType::New();
  m_NumberOfIterations.assign(m_NumberOfLevels, 10);
  m_Exponentiator = ExponentiatorType::New();

  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    m_StandardDeviations[d]                   = 1.0;
    m_UpdateFieldStandardDeviations[d]        = 1.0;
    m_SimilarityCriteriaStandardDeviations[d] = 10.0;
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetFixedImage(
  const FixedImageType * image)
{
  this->ProcessObject::SetNthInput(1, const_cast<FixedImageType *>(image));
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetMovingImage(
  const MovingImageType * image)
{
  this->ProcessObject::SetNthInput(2, const_cast<MovingImageType *>(image));
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
auto
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::GetFixedImage() const
  -> const FixedImageType *
{
  return dynamic_cast<const FixedImageType *>(this->ProcessObject::GetInput(1));
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
auto
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::GetMovingImage() const
  -> const MovingImageType *
{
  return dynamic_cast<const MovingImageType *>(this->ProcessObject::GetInput(2));
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetMaskImage(
  const MaskImageType * mask)
{
  m_MaskImage = mask;
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
ProcessObject::DataObjectPointerArraySizeType
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::GetNumberOfValidRequiredInputs()
  const
{
  ProcessObject::DataObjectPointerArraySizeType number = 0;
  if (this->GetFixedImage())
  {
    ++number;
  }
  if (this->GetMovingImage())
  {
    ++number;
  }
  return number;
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetNumberOfLevels(
  unsigned int number)
{
  if (m_NumberOfLevels == number)
  {
    return;
  }
  this->Modified();
  m_NumberOfLevels = number;
  m_NumberOfIterations.resize(number, 0);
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
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetNumberOfIterations(
  const unsigned int * counts)
{
  if (!std::equal(m_NumberOfIterations.begin(), m_NumberOfIterations.end(), counts))
  {
    this->Modified();
    std::copy(counts, counts + m_NumberOfLevels, m_NumberOfIterations.begin());
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::StopRegistration()
{
  m_RegistrationFilter->StopRegistration();
  m_StopRegistrationFlag = true;
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetDeviations(
  double *       stored,
  const double * values,
  bool           worldUnits)
{
  if (!std::equal(stored, stored + ImageDimension, values))
  {
    std::copy(values, values + ImageDimension, stored);
    this->Modified();
  }
  if (m_UseWorldUnits != worldUnits)
  {
    m_UseWorldUnits = worldUnits;
    this->Modified();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetStandardDeviationsWorldUnit(
  double value)
{
  const double values[ImageDimension] = { value, value, value };
  this->SetStandardDeviationsWorldUnit(values);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetStandardDeviationsWorldUnit(
  const double * values)
{
  this->SetDeviations(m_StandardDeviations, values, true);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetStandardDeviationsVoxelUnit(
  double value)
{
  const double values[ImageDimension] = { value, value, value };
  this->SetStandardDeviationsVoxelUnit(values);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetStandardDeviationsVoxelUnit(
  const double * values)
{
  this->SetDeviations(m_StandardDeviations, values, false);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  SetUpdateFieldStandardDeviationsWorldUnit(double value)
{
  const double values[ImageDimension] = { value, value, value };
  this->SetUpdateFieldStandardDeviationsWorldUnit(values);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  SetUpdateFieldStandardDeviationsWorldUnit(const double * values)
{
  this->SetDeviations(m_UpdateFieldStandardDeviations, values, true);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  SetUpdateFieldStandardDeviationsVoxelUnit(double value)
{
  const double values[ImageDimension] = { value, value, value };
  this->SetUpdateFieldStandardDeviationsVoxelUnit(values);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  SetUpdateFieldStandardDeviationsVoxelUnit(const double * values)
{
  this->SetDeviations(m_UpdateFieldStandardDeviations, values, false);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  SetSimilarityCriteriaStandardDeviationsWorldUnit(double value)
{
  const double values[ImageDimension] = { value, value, value };
  this->SetSimilarityCriteriaStandardDeviationsWorldUnit(values);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  SetSimilarityCriteriaStandardDeviationsWorldUnit(const double * values)
{
  this->SetDeviations(m_SimilarityCriteriaStandardDeviations, values, true);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  SetSimilarityCriteriaStandardDeviationsVoxelUnit(double value)
{
  const double values[ImageDimension] = { value, value, value };
  this->SetSimilarityCriteriaStandardDeviationsVoxelUnit(values);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::
  SetSimilarityCriteriaStandardDeviationsVoxelUnit(const double * values)
{
  this->SetDeviations(m_SimilarityCriteriaStandardDeviations, values, false);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetSmoothVelocityField(
  bool flag)
{
  if (m_SmoothVelocityField != flag)
  {
    m_SmoothVelocityField = flag;
    this->Modified();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::SetSmoothUpdateField(bool flag)
{
  if (m_SmoothUpdateField != flag)
  {
    m_SmoothUpdateField = flag;
    this->Modified();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
bool
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::Halt()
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
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::ExpandField(
  VelocityFieldType *               field,
  const ImageBase<ImageDimension> * grid) -> VelocityFieldPointer
{
  m_FieldExpander->SetInput(field);
  m_FieldExpander->SetSize(grid->GetLargestPossibleRegion().GetSize());
  m_FieldExpander->SetOutputStartIndex(grid->GetLargestPossibleRegion().GetIndex());
  m_FieldExpander->SetOutputOrigin(grid->GetOrigin());
  m_FieldExpander->SetOutputSpacing(grid->GetSpacing());
  m_FieldExpander->SetOutputDirection(grid->GetDirection());
  m_FieldExpander->UpdateLargestPossibleRegion();
  // Let the source field go as soon as it is resampled.
  m_FieldExpander->SetInput(nullptr);
  VelocityFieldPointer expanded = m_FieldExpander->GetOutput();
  expanded->DisconnectPipeline();
  return expanded;
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::PrepareMask(
  unsigned int movingLevel)
{
  if (!m_UseMask)
  {
    m_RegistrationFilter->m_UseMask = false;
    return;
  }
  // The mask follows the default schedule of the moving pyramid, whatever its actual one.
  const double exponent =
    static_cast<double>(m_MovingImagePyramid->GetNumberOfLevels()) - 1.0 - static_cast<double>(movingLevel);
  auto factor = static_cast<unsigned int>(std::pow(2.0, exponent));
  if (factor == 0)
  {
    factor = 1;
  }
  typename MaskShrinkerType::ShrinkFactorsType factors;
  factors.Fill(factor);
  if (m_MaskShrinker->GetShrinkFactors() != factors)
  {
    m_MaskShrinker->SetShrinkFactors(factors);
  }
  m_MaskShrinker->SetInput(m_MaskImage);
  m_MaskShrinker->Update();
  m_RegistrationFilter->m_UseMask   = true;
  m_RegistrationFilter->m_MaskImage = m_MaskShrinker->GetOutput();
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::VerifyPreconditions()
  ITKv5_CONST
{
  if (!this->GetFixedImage() || !this->GetMovingImage())
  {
    itkExceptionMacro(<< "Fixed and/or moving image not set");
  }
  Superclass::VerifyPreconditions();
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::GenerateData()
{
  const FixedImageConstPointer  fixedImage  = this->GetFixedImage();
  const MovingImageConstPointer movingImage = this->GetMovingImage();
  if (!fixedImage || !movingImage)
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
  VelocityFieldPointer arbitraryField = const_cast<VelocityFieldType *>(this->GetInput(0));
  if (m_InitialVelocityField && arbitraryField)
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
  else if (arbitraryField)
  {
    // Smooth away the detail the coarsest level cannot hold, then resample onto its grid.
    using SmootherType = RecursiveGaussianImageFilter<VelocityFieldType, VelocityFieldType>;
    auto smoother      = SmootherType::New();
    field              = arbitraryField;
    for (unsigned int d = 0; d < ImageDimension; ++d)
    {
      double sigma = 0.5 * static_cast<float>(m_FixedImagePyramid->GetSchedule()[fixedLevel][d]);
      sigma *= fixedImage->GetSpacing()[d] / arbitraryField->GetSpacing()[d];
      smoother->SetInput(field);
      smoother->SetSigma(sigma);
      smoother->SetDirection(d);
      smoother->Update();
      field = smoother->GetOutput();
      field->DisconnectPipeline();
    }
    field = this->ExpandField(field, m_FixedImagePyramid->GetOutput(fixedLevel));
  }

  this->PrepareMask(movingLevel);

  RegistrationType * filter    = m_RegistrationFilter;
  filter->m_RegularizationType = m_RegularizationType;
  if (m_RegularizationType == 1)
  {
    filter->m_HarmonicWeight = m_HarmonicWeight;
    filter->m_BendingWeight  = m_BendingWeight;
  }
  else if (m_RegularizationType == 0)
  {
    filter->SetSmoothVelocityField(m_SmoothVelocityField);
    filter->SetSmoothUpdateField(m_SmoothUpdateField);
    if (!m_UseWorldUnits)
    {
      filter->SetStandardDeviationsVoxelUnit(m_StandardDeviations);
      filter->SetUpdateFieldStandardDeviationsVoxelUnit(m_UpdateFieldStandardDeviations);
    }
  }
  filter->SetSimilarityCriteriaStandardDeviationsVoxelUnit(m_SimilarityCriteriaStandardDeviations);
  filter->SetSigmaI(m_SigmaI);
  filter->m_BoundaryCheck = m_BoundaryCheck;

  bool lastLevelAtFullResolution = false;
  while (!this->Halt())
  {
    const FixedImageType * fixedLevelImage = m_FixedImagePyramid->GetOutput(fixedLevel);
    if (field)
    {
      field = this->ExpandField(field, fixedLevelImage);
      filter->SetInput(field);
      this->PrepareMask(movingLevel);
    }
    else
    {
      filter->SetInput(nullptr);
    }

    filter->SetMovingImage(m_MovingImagePyramid->GetOutput(movingLevel));
    filter->SetFixedImage(fixedLevelImage);
    filter->SetNumberOfIterations(m_NumberOfIterations[m_CurrentLevel]);

    if (m_UseWorldUnits)
    {
      filter->SetStandardDeviationsWorldUnit(m_StandardDeviations);
      filter->SetUpdateFieldStandardDeviationsWorldUnit(m_UpdateFieldStandardDeviations);
      // Widen the window by the downsampling so that, in voxels of the level, it keeps its
      // full-resolution size.
      const auto & fullSize  = fixedImage->GetLargestPossibleRegion().GetSize();
      const auto & levelSize = m_FixedImagePyramid->GetOutput(movingLevel)->GetLargestPossibleRegion().GetSize();
      double       ratio     = 1.0;
      for (unsigned int d = 0; d < ImageDimension; ++d)
      {
        ratio = std::max(ratio, static_cast<double>(fullSize[d]) / static_cast<double>(levelSize[d]));
      }
      double window[ImageDimension];
      for (unsigned int d = 0; d < ImageDimension; ++d)
      {
        window[d] = ratio * m_SimilarityCriteriaStandardDeviations[d];
      }
      filter->SetSimilarityCriteriaStandardDeviationsWorldUnit(window);
    }

    lastLevelAtFullResolution = true;
    for (unsigned int d = 0; d < ImageDimension; ++d)
    {
      if (m_FixedImagePyramid->GetSchedule()[fixedLevel][d] > 1)
      {
        lastLevelAtFullResolution = false;
      }
    }

    filter->UpdateLargestPossibleRegion();
    field = filter->GetOutput();
    field->DisconnectPipeline();

    ++m_CurrentLevel;
    movingLevel = std::min(m_CurrentLevel, m_MovingImagePyramid->GetNumberOfLevels());
    fixedLevel  = std::min(m_CurrentLevel, m_FixedImagePyramid->GetNumberOfLevels());
    this->InvokeEvent(IterationEvent());

    // The level just run is no longer needed.
    if (movingLevel > 0)
    {
      m_MovingImagePyramid->GetOutput(movingLevel - 1)->ReleaseData();
    }
    if (fixedLevel > 0)
    {
      m_FixedImagePyramid->GetOutput(fixedLevel - 1)->ReleaseData();
    }
  }

  if (!lastLevelAtFullResolution)
  {
    field = this->ExpandField(field, fixedImage);
  }

  // The filter estimates the half-way field of the symmetric scheme: the whole
  // transformation is its exponential taken twice.
  using DoublerType = MultiplyByConstantImageFilter<VelocityFieldType, float, VelocityFieldType>;
  auto doubler      = DoublerType::New();
  doubler->SetInput(field);
  doubler->SetConstant(2.0f);
  doubler->UpdateLargestPossibleRegion();
  this->GraftOutput(doubler->GetOutput());

  m_FieldExpander->SetInput(nullptr);
  m_FieldExpander->GetOutput()->ReleaseData();
  filter->SetInput(nullptr);
  filter->GetOutput()->ReleaseData();
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();

  auto * moving = const_cast<MovingImageType *>(this->GetMovingImage());
  if (moving)
  {
    moving->SetRequestedRegionToLargestPossibleRegion();
  }
  auto * initialField = const_cast<VelocityFieldType *>(this->GetInput(0));
  if (initialField)
  {
    // Smoothed and resampled as a whole, on its own grid.
    initialField->SetRequestedRegionToLargestPossibleRegion();
  }
  auto * fixed = const_cast<FixedImageType *>(this->GetFixedImage());
  if (fixed)
  {
    fixed->SetRequestedRegion(this->GetOutput()->GetRequestedRegion());
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::GenerateOutputInformation()
{
  // The result is always resampled onto the fixed image's grid, whatever the grid of an
  // arbitrary initial field.
  if (!this->GetFixedImage())
  {
    Superclass::GenerateOutputInformation();
  }
  else
  {
    for (unsigned int i = 0; i < this->GetNumberOfIndexedOutputs(); ++i)
    {
      DataObject * output = this->GetOutput(i);
      if (output)
      {
        output->CopyInformation(this->GetFixedImage());
      }
    }
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::EnlargeOutputRequestedRegion(
  DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
  auto * field = dynamic_cast<VelocityFieldType *>(output);
  if (field)
  {
    field->SetRequestedRegionToLargestPossibleRegion();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType>
void
MultiResolutionLCCDeformableRegistration<TFixedImage, TMovingImage, TField, TRealType>::PrintSelf(std::ostream & os,
                                                                                                  Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "NumberOfLevels: " << m_NumberOfLevels << std::endl;
  os << indent << "CurrentLevel: " << m_CurrentLevel << std::endl;
  os << indent << "NumberOfIterations: [";
  for (std::size_t i = 0; i < m_NumberOfIterations.size(); ++i)
  {
    os << (i ? ", " : "") << m_NumberOfIterations[i];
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
  const auto printTriple = [&os](const char * label, const double * values)
  { os << label << "[" << values[0] << ", " << values[1] << ", " << values[2] << "]" << std::endl; };
  os << indent;
  printTriple("StandardDeviations: ", m_StandardDeviations);
  os << indent;
  printTriple("UpdateFieldStandardDeviations: ", m_UpdateFieldStandardDeviations);
  os << indent;
  printTriple("SimilarityCriteriaStandardDeviations: ", m_SimilarityCriteriaStandardDeviations);
  os << indent << "UseWorldUnits: " << (m_UseWorldUnits ? "on" : "off") << std::endl;
  os << indent << "SigmaI: " << m_SigmaI << std::endl;
  os << indent << "SmoothVelocityField: " << (m_SmoothVelocityField ? "on" : "off") << std::endl;
  os << indent << "SmoothUpdateField: " << (m_SmoothUpdateField ? "on" : "off") << std::endl;
  os << indent << "RegularizationType: " << m_RegularizationType << std::endl;
  os << indent << "HarmonicWeight: " << m_HarmonicWeight << std::endl;
  os << indent << "BendingWeight: " << m_BendingWeight << std::endl;
  os << indent << "UseMask: " << (m_UseMask ? "on" : "off") << std::endl;
  os << indent << "MaskImage: " << m_MaskImage.GetPointer() << std::endl;
  os << indent << "MaskShrinker: " << m_MaskShrinker.GetPointer() << std::endl;
  os << indent << "BoundaryCheck: " << (m_BoundaryCheck ? "on" : "off") << std::endl;
  os << indent << "InitialVelocityField: " << m_InitialVelocityField.GetPointer() << std::endl;
}
} // namespace itk

#endif
