#ifndef itkLCCDeformableRegistrationFilter_hxx
#define itkLCCDeformableRegistrationFilter_hxx

#include "itkLCCDeformableRegistrationFilter.h"

#include "itkGaussianOperator.h"
#include "itkImageRegionIterator.h"
#include "itkMath.h"
#include "itkVectorNeighborhoodOperatorImageFilter.h"

#include <iostream>

namespace itk
{
template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::LCCDeformableRegistrationFilter()
{
  // Input 0, the initial field, is optional; the images are checked when the run starts.
  this->SetNumberOfIndexedInputs(2);
  this->RemoveRequiredInputName("Primary");
  this->SetNumberOfIterations(10);

  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    m_StandardDeviations[d]                           = 1.0;
    m_UpdateFieldStandardDeviations[d]                = 1.0;
    m_SimilarityCriteriaStandardDeviations[d]         = 10.0;
    m_SimilarityCriteriaStandardDeviationsInVoxels[d] = 10.0;
  }

  m_TempField = DeformationFieldType::New();

  m_Exponentiator = ExponentiatorType::New();
  m_Exponentiator->ComputeInverseOff();
  m_InverseExponentiator = ExponentiatorType::New();
  m_InverseExponentiator->ComputeInverseOn();
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SetFixedImage(
  const FixedImageType * image)
{
  this->ProcessObject::SetNthInput(1, const_cast<FixedImageType *>(image));
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
auto
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::GetFixedImage() const
  -> const FixedImageType *
{
  return dynamic_cast<const FixedImageType *>(this->ProcessObject::GetInput(1));
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SetMovingImage(
  const MovingImageType * image)
{
  this->ProcessObject::SetNthInput(2, const_cast<MovingImageType *>(image));
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
auto
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::GetMovingImage() const
  -> const MovingImageType *
{
  return dynamic_cast<const MovingImageType *>(this->ProcessObject::GetInput(2));
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
std::vector<SmartPointer<DataObject>>::size_type
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::GetNumberOfValidRequiredInputs() const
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

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
bool
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::AssignTriple(double *       triple,
                                                                                             const double * value)
{
  bool differs = false;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    differs = differs || Math::NotExactlyEquals(triple[d], value[d]);
  }
  if (differs)
  {
    for (unsigned int d = 0; d < ImageDimension; ++d)
    {
      triple[d] = value[d];
    }
  }
  return differs;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SetTripleInUnits(double *       triple,
                                                                                                 const double * value,
                                                                                                 bool worldUnits)
{
  if (AssignTriple(triple, value))
  {
    this->Modified();
  }
  // One flag for the three families: the last call decides the units of all of them.
  if (m_UseWorldUnits != worldUnits)
  {
    m_UseWorldUnits = worldUnits;
    this->Modified();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SetTripleDeprecated(double * triple,
                                                                                                    double   value)
{
  std::cout << "WARNING : Deprecated function" << std::endl;
  const double values[ImageDimension] = { value, value, value };
  if (AssignTriple(triple, values))
  {
    this->Modified();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SetStandardDeviations(
  const double * value)
{
  if (AssignTriple(m_StandardDeviations, value))
  {
    this->Modified();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SetStandardDeviations(double value)
{
  this->SetTripleDeprecated(m_StandardDeviations, value);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SetStandardDeviationsWorldUnit(
  double value)
{
  const double values[ImageDimension] = { value, value, value };
  this->SetStandardDeviationsWorldUnit(values);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SetStandardDeviationsWorldUnit(
  const double * value)
{
  this->SetTripleInUnits(m_StandardDeviations, value, true);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SetStandardDeviationsVoxelUnit(
  double value)
{
  const double values[ImageDimension] = { value, value, value };
  this->SetStandardDeviationsVoxelUnit(values);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SetStandardDeviationsVoxelUnit(
  const double * value)
{
  this->SetTripleInUnits(m_StandardDeviations, value, false);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SetUpdateFieldStandardDeviations(
  const double * value)
{
  if (AssignTriple(m_UpdateFieldStandardDeviations, value))
  {
    this->Modified();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SetUpdateFieldStandardDeviations(
  double value)
{
  this->SetTripleDeprecated(m_UpdateFieldStandardDeviations, value);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::
  SetUpdateFieldStandardDeviationsWorldUnit(double value)
{
  const double values[ImageDimension] = { value, value, value };
  this->SetUpdateFieldStandardDeviationsWorldUnit(values);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::
  SetUpdateFieldStandardDeviationsWorldUnit(const double * value)
{
  this->SetTripleInUnits(m_UpdateFieldStandardDeviations, value, true);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::
  SetUpdateFieldStandardDeviationsVoxelUnit(double value)
{
  const double values[ImageDimension] = { value, value, value };
  this->SetUpdateFieldStandardDeviationsVoxelUnit(values);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::
  SetUpdateFieldStandardDeviationsVoxelUnit(const double * value)
{
  this->SetTripleInUnits(m_UpdateFieldStandardDeviations, value, false);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SetSimilarityCriteriaStandardDeviations(
  const double * value)
{
  if (AssignTriple(m_SimilarityCriteriaStandardDeviations, value))
  {
    this->Modified();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SetSimilarityCriteriaStandardDeviations(
  double value)
{
  this->SetTripleDeprecated(m_SimilarityCriteriaStandardDeviations, value);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::
  SetSimilarityCriteriaStandardDeviationsWorldUnit(double value)
{
  const double values[ImageDimension] = { value, value, value };
  this->SetSimilarityCriteriaStandardDeviationsWorldUnit(values);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::
  SetSimilarityCriteriaStandardDeviationsWorldUnit(const double * value)
{
  this->SetTripleInUnits(m_SimilarityCriteriaStandardDeviations, value, true);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::
  SetSimilarityCriteriaStandardDeviationsVoxelUnit(double value)
{
  const double values[ImageDimension] = { value, value, value };
  this->SetSimilarityCriteriaStandardDeviationsVoxelUnit(values);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::
  SetSimilarityCriteriaStandardDeviationsVoxelUnit(const double * value)
{
  this->SetTripleInUnits(m_SimilarityCriteriaStandardDeviations, value, false);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
const double *
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::
  GetSimilarityCriteriaStandardDeviations() const
{
  const FixedImageType * fixed = this->GetFixedImage();
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    m_SimilarityCriteriaStandardDeviationsInVoxels[d] = m_SimilarityCriteriaStandardDeviations[d];
    if (m_UseWorldUnits && fixed)
    {
      m_SimilarityCriteriaStandardDeviationsInVoxels[d] /= fixed->GetSpacing()[d];
    }
  }
  return m_SimilarityCriteriaStandardDeviationsInVoxels;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SmoothVelocityField()
{
  if (m_RegularizationType == 0 && this->GetSmoothVelocityField())
  {
    this->SmoothGivenField(this->GetOutput(), m_StandardDeviations);
  }
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SmoothUpdateField()
{
  // The caller checks m_SmoothUpdateField.
  if (m_RegularizationType == 0)
  {
    this->SmoothGivenField(this->GetUpdateBuffer(), m_UpdateFieldStandardDeviations);
  }
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::SmoothGivenField(
  DeformationFieldType * field,
  const double *         sd)
{
  using VectorType            = typename DeformationFieldType::PixelType;
  using ScalarType            = typename VectorType::ValueType;
  using OperatorType          = GaussianOperator<ScalarType, ImageDimension>;
  using SmootherType          = VectorNeighborhoodOperatorImageFilter<DeformationFieldType, DeformationFieldType>;
  using PixelContainerPointer = typename DeformationFieldType::PixelContainerPointer;

  m_TempField->SetOrigin(field->GetOrigin());
  m_TempField->SetSpacing(field->GetSpacing());
  m_TempField->SetDirection(field->GetDirection());
  m_TempField->SetLargestPossibleRegion(field->GetLargestPossibleRegion());
  m_TempField->SetRequestedRegion(field->GetRequestedRegion());
  m_TempField->SetBufferedRegion(field->GetBufferedRegion());
  m_TempField->Allocate();

  // Two buffers only: each pass writes into the one the previous pass read from.
  auto smoother = SmootherType::New();
  smoother->GraftOutput(m_TempField);

  const typename DeformationFieldType::SpacingType & spacing = field->GetSpacing();
  OperatorType                                       oper;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    const double sdInVoxels = m_UseWorldUnits ? sd[d] / spacing[d] : sd[d];
    oper.SetDirection(d);
    oper.SetVariance(sdInVoxels * sdInVoxels);
    oper.SetMaximumError(m_MaximumError);
    oper.SetMaximumKernelWidth(m_MaximumKernelWidth);
    oper.CreateDirectional();

    smoother->SetOperator(oper);
    smoother->SetInput(field);
    smoother->Update();

    if (d + 1 < ImageDimension)
    {
      // The field takes the last result; the smoother writes the next pass into the
      // field's previous buffer.
      const PixelContainerPointer swap = smoother->GetOutput()->GetPixelContainer();
      smoother->GraftOutput(field);
      field->SetPixelContainer(swap);
      smoother->Modified();
    }
  }

  const DeformationFieldType * result = smoother->GetOutput();
  m_TempField->SetPixelContainer(field->GetPixelContainer());
  field->SetPixelContainer(const_cast<DeformationFieldType *>(result)->GetPixelContainer());
  field->SetRequestedRegion(result->GetRequestedRegion());
  field->SetBufferedRegion(result->GetBufferedRegion());
  field->SetLargestPossibleRegion(result->GetLargestPossibleRegion());
  field->CopyInformation(result);
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::PrintSelf(std::ostream & os,
                                                                                          Indent         indent) const
{
  Superclass::PrintSelf(os, indent);
  const auto printTriple = [&os, indent](const char * label, const double * triple)
  {
    os << indent << label << "[" << triple[0];
    for (unsigned int d = 1; d < ImageDimension; ++d)
    {
      os << ", " << triple[d];
    }
    os << "]" << std::endl;
  };
  const auto printFilter = [&os, indent](const char * label, const ExponentiatorType * filter)
  {
    os << indent << label;
    if (filter)
    {
      filter->Print(os, Indent(0));
    }
    else
    {
      os << "(null)" << std::endl;
    }
  };
  os << indent << "Smooth velocity field: " << (m_SmoothVelocityField ? "on" : "off") << std::endl;
  printTriple("Standard deviations: ", m_StandardDeviations);
  os << indent << "Smooth update field: " << (m_SmoothUpdateField ? "on" : "off") << std::endl;
  printTriple("Update field standard deviations: ", m_UpdateFieldStandardDeviations);
  printTriple("Similarity Criteria standard deviations: ", m_SimilarityCriteriaStandardDeviations);
  os << indent << "StopRegistrationFlag: " << m_StopRegistrationFlag << std::endl;
  os << indent << "MaximumError: " << m_MaximumError << std::endl;
  os << indent << "MaximumKernelWidth: " << m_MaximumKernelWidth << std::endl;
  printFilter("Exponentiator: ", m_Exponentiator);
  printFilter("InverseExponentiator: ", m_InverseExponentiator);
  os << indent << "SigmaI: " << m_SigmaI << std::endl;
  os << indent << "UseWorldUnits: " << (m_UseWorldUnits ? "on" : "off") << std::endl;
  os << indent << "UseMask: " << (m_UseMask ? "on" : "off") << std::endl;
  os << indent << "MaskImage: " << m_MaskImage.GetPointer() << std::endl;
  os << indent << "RegularizationType: " << m_RegularizationType << std::endl;
  os << indent << "HarmonicWeight: " << m_HarmonicWeight << std::endl;
  os << indent << "BendingWeight: " << m_BendingWeight << std::endl;
  os << indent << "BoundaryCheck: " << (m_BoundaryCheck ? "on" : "off") << std::endl;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();

  // The moving image is warped, so all of it may be read.
  auto * moving = const_cast<MovingImageType *>(this->GetMovingImage());
  if (moving)
  {
    moving->SetRequestedRegionToLargestPossibleRegion();
  }

  auto *                       input  = const_cast<DeformationFieldType *>(this->GetInput());
  auto *                       fixed  = const_cast<FixedImageType *>(this->GetFixedImage());
  const DeformationFieldType * output = this->GetOutput();
  if (input)
  {
    input->SetRequestedRegion(output->GetRequestedRegion());
  }
  if (fixed)
  {
    fixed->SetRequestedRegion(output->GetRequestedRegion());
  }
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::GenerateOutputInformation()
{
  if (this->GetInput(0))
  {
    Superclass::GenerateOutputInformation();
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

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::CopyInputToOutput()
{
  if (this->GetInput())
  {
    Superclass::CopyInputToOutput();
    return;
  }
  DeformationFieldType *                   output = this->GetOutput();
  typename DeformationFieldType::PixelType zero;
  zero.Fill(0.0);
  ImageRegionIterator<DeformationFieldType> out(output, output->GetRequestedRegion());
  for (; !out.IsAtEnd(); ++out)
  {
    out.Set(zero);
  }
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
bool
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::Halt()
{
  if (m_StopRegistrationFlag)
  {
    return true;
  }
  return Superclass::Halt();
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::Initialize()
{
  Superclass::Initialize();
  m_StopRegistrationFlag = false;
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::InitializeIteration()
{
  const FixedImageType *  fixed  = this->GetFixedImage();
  const MovingImageType * moving = this->GetMovingImage();
  if (!fixed || !moving)
  {
    itkExceptionMacro(<< "Fixed and/or moving image not set");
  }

  auto * f = dynamic_cast<PDEDeformableRegistrationFunctionType *>(this->GetDifferenceFunction().GetPointer());
  if (!f)
  {
    itkExceptionMacro(<< "FiniteDifferenceFunction not of type LCCDeformableRegistrationFilterFunction");
  }

  f->SetMovingImage(moving);
  f->SetFixedImage(fixed);

  Superclass::InitializeIteration();
}

template<typename TFixedImage, typename TMovingImage, typename TDisplacementField>
void
LCCDeformableRegistrationFilter<TFixedImage, TMovingImage, TDisplacementField>::PostProcessOutput()
{
  Superclass::PostProcessOutput();
  m_TempField->Initialize();
}
} // namespace itk

#endif
