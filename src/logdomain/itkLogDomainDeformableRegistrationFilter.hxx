#ifndef itkLogDomainDeformableRegistrationFilter_hxx
#define itkLogDomainDeformableRegistrationFilter_hxx

#include "itkLogDomainDeformableRegistrationFilter.h"

#include "itkGaussianOperator.h"
#include "itkImageRegionIterator.h"
#include "itkMath.h"
#include "itkVectorNeighborhoodOperatorImageFilter.h"

#include <algorithm>
#include <iostream>

namespace itk
{
template<typename TFixedImage, typename TMovingImage, typename TField>
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::LogDomainDeformableRegistrationFilter()
{
  // Input 0 (the initial field) is optional; inputs 1 and 2 are counted by
  // GetNumberOfValidRequiredInputs.
  this->SetNumberOfRequiredInputs(2);
  this->RemoveRequiredInputName("Primary");

  this->SetNumberOfIterations(10);

  for (unsigned int j = 0; j < ImageDimension; ++j)
  {
    m_StandardDeviations[j]            = 1.0;
    m_UpdateFieldStandardDeviations[j] = 1.0;
  }

  m_TempField = VelocityFieldType::New();

  m_Exponentiator = FieldExponentiatorType::New();
  m_Exponentiator->ComputeInverseOff();
  m_InverseExponentiator = FieldExponentiatorType::New();
  m_InverseExponentiator->ComputeInverseOn();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SetFixedImage(const FixedImageType * ptr)
{
  this->ProcessObject::SetNthInput(1, const_cast<FixedImageType *>(ptr));
}

template<typename TFixedImage, typename TMovingImage, typename TField>
auto
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::GetFixedImage() const
  -> const FixedImageType *
{
  return dynamic_cast<const FixedImageType *>(this->ProcessObject::GetInput(1));
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SetMovingImage(const MovingImageType * ptr)
{
  this->ProcessObject::SetNthInput(2, const_cast<MovingImageType *>(ptr));
}

template<typename TFixedImage, typename TMovingImage, typename TField>
auto
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::GetMovingImage() const
  -> const MovingImageType *
{
  return dynamic_cast<const MovingImageType *>(this->ProcessObject::GetInput(2));
}

template<typename TFixedImage, typename TMovingImage, typename TField>
std::vector<SmartPointer<DataObject>>::size_type
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::GetNumberOfValidRequiredInputs() const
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

template<typename TFixedImage, typename TMovingImage, typename TField>
bool
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::CopyTriple(const double * value,
                                                                                     double *       member)
{
  bool changed = false;
  for (unsigned int j = 0; j < ImageDimension; ++j)
  {
    if (Math::NotExactlyEquals(value[j], member[j]))
    {
      changed = true;
    }
  }
  if (changed)
  {
    std::copy_n(value, ImageDimension, member);
  }
  return changed;
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SetUseWorldUnits(bool value)
{
  if (m_UseWorldUnits != value)
  {
    m_UseWorldUnits = value;
    this->Modified();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SetTriple(const double * value,
                                                                                    double *       member,
                                                                                    bool           useWorldUnits)
{
  if (CopyTriple(value, member))
  {
    this->Modified();
  }
  this->SetUseWorldUnits(useWorldUnits);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SetStandardDeviations(const double * value)
{
  if (CopyTriple(value, m_StandardDeviations))
  {
    this->Modified();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SetStandardDeviations(double value)
{
  std::cout << "WARNING : Deprecated function" << std::endl;
  double triple[ImageDimension];
  std::fill_n(triple, ImageDimension, value);
  this->SetStandardDeviations(triple);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SetStandardDeviationsWorldUnit(double value)
{
  double triple[ImageDimension];
  std::fill_n(triple, ImageDimension, value);
  this->SetStandardDeviationsWorldUnit(triple);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SetStandardDeviationsWorldUnit(
  const double * value)
{
  this->SetTriple(value, m_StandardDeviations, true);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SetStandardDeviationsVoxelUnit(double value)
{
  double triple[ImageDimension];
  std::fill_n(triple, ImageDimension, value);
  this->SetStandardDeviationsVoxelUnit(triple);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SetStandardDeviationsVoxelUnit(
  const double * value)
{
  this->SetTriple(value, m_StandardDeviations, false);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SetUpdateFieldStandardDeviations(
  const double * value)
{
  if (CopyTriple(value, m_UpdateFieldStandardDeviations))
  {
    this->Modified();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SetUpdateFieldStandardDeviations(double value)
{
  std::cout << "WARNING : Deprecated function" << std::endl;
  double triple[ImageDimension];
  std::fill_n(triple, ImageDimension, value);
  this->SetUpdateFieldStandardDeviations(triple);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SetUpdateFieldStandardDeviationsWorldUnit(
  double value)
{
  double triple[ImageDimension];
  std::fill_n(triple, ImageDimension, value);
  this->SetUpdateFieldStandardDeviationsWorldUnit(triple);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SetUpdateFieldStandardDeviationsWorldUnit(
  const double * value)
{
  this->SetTriple(value, m_UpdateFieldStandardDeviations, true);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SetUpdateFieldStandardDeviationsVoxelUnit(
  double value)
{
  double triple[ImageDimension];
  std::fill_n(triple, ImageDimension, value);
  this->SetUpdateFieldStandardDeviationsVoxelUnit(triple);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SetUpdateFieldStandardDeviationsVoxelUnit(
  const double * value)
{
  this->SetTriple(value, m_UpdateFieldStandardDeviations, false);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
auto
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::GetDeformationField()
  -> DeformationFieldType *
{
  m_Exponentiator->SetInput(this->GetOutput());
  m_Exponentiator->GetOutput()->SetRequestedRegion(this->GetOutput()->GetRequestedRegion());
  m_Exponentiator->Update();
  return m_Exponentiator->GetOutput();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
auto
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::GetInverseDisplacementField()
  -> DeformationFieldType *
{
  m_InverseExponentiator->SetInput(this->GetOutput());
  m_InverseExponentiator->GetOutput()->SetRequestedRegion(this->GetOutput()->GetRequestedRegion());
  m_InverseExponentiator->Update();
  return m_InverseExponentiator->GetOutput();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::GenerateInputRequestedRegion()
{
  // The finite-difference base pads input 0 by the function's radius, which needs a
  // function; without one, InitializeIteration reports the missing function.
  if (this->GetDifferenceFunction())
  {
    Superclass::GenerateInputRequestedRegion();
  }
  else
  {
    ImageToImageFilter<TField, TField>::GenerateInputRequestedRegion();
  }

  // The moving image is warped, so all of it is read.
  auto * movingPtr = const_cast<MovingImageType *>(this->GetMovingImage());
  if (movingPtr)
  {
    movingPtr->SetRequestedRegionToLargestPossibleRegion();
  }

  auto *                    inputPtr  = const_cast<VelocityFieldType *>(this->GetInput());
  const VelocityFieldType * outputPtr = this->GetOutput();
  auto *                    fixedPtr  = const_cast<FixedImageType *>(this->GetFixedImage());
  if (inputPtr)
  {
    inputPtr->SetRequestedRegion(outputPtr->GetRequestedRegion());
  }
  if (fixedPtr)
  {
    fixedPtr->SetRequestedRegion(outputPtr->GetRequestedRegion());
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::GenerateOutputInformation()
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

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::ApplyUpdate(const TimeStepType & dt)
{
  this->Superclass::ApplyUpdate(dt);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::CopyInputToOutput()
{
  if (this->GetInput())
  {
    this->Superclass::CopyInputToOutput();
    return;
  }

  typename VelocityFieldType::PixelType zero;
  zero.Fill(0.0);
  VelocityFieldType * output = this->GetOutput();
  output->FillBuffer(zero);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
bool
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::Halt()
{
  if (m_StopRegistrationFlag)
  {
    return true;
  }

  const IdentifierType numberOfIterations = this->GetNumberOfIterations();
  const IdentifierType elapsed            = this->GetElapsedIterations();
  if (numberOfIterations != 0)
  {
    this->UpdateProgress(static_cast<float>(elapsed) / static_cast<float>(numberOfIterations));
  }

  if (elapsed >= numberOfIterations)
  {
    return true;
  }
  if (elapsed == 0)
  {
    return false;
  }
  // GetRMSChange is virtual: the derived filters report their own function's value.
  return this->GetMaximumRMSError() > this->GetRMSChange();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::Initialize()
{
  this->Superclass::Initialize();
  m_StopRegistrationFlag = false;
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::InitializeIteration()
{
  const MovingImageType * movingPtr = this->GetMovingImage();
  const FixedImageType *  fixedPtr  = this->GetFixedImage();
  if (!movingPtr || !fixedPtr)
  {
    itkExceptionMacro(<< "Fixed and/or moving image not set");
  }

  auto * f = dynamic_cast<PDEDeformableRegistrationFunctionType *>(this->GetDifferenceFunction().GetPointer());
  if (!f)
  {
    itkExceptionMacro(<< "FiniteDifferenceFunction not of type LogDomainDeformableRegistrationFilterFunction");
  }

  f->SetFixedImage(fixedPtr);
  f->SetMovingImage(movingPtr);

  // Calls the function's own InitializeIteration.
  this->Superclass::InitializeIteration();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::PostProcessOutput()
{
  this->Superclass::PostProcessOutput();
  m_TempField->Initialize();
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SmoothVelocityField()
{
  if (m_RegularizationType == 0 && this->GetSmoothVelocityField())
  {
    this->SmoothGivenField(this->GetOutput(), m_StandardDeviations);
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SmoothUpdateField()
{
  if (m_RegularizationType == 0)
  {
    this->SmoothGivenField(this->GetUpdateBuffer(), m_UpdateFieldStandardDeviations);
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::SmoothGivenField(
  VelocityFieldType * field,
  const double *      StandardDeviations)
{
  // The scratch buffer keeps its memory between calls, so this allocates only on the
  // first call of a run. Every voxel of it is overwritten by the first pass.
  m_TempField->SetOrigin(field->GetOrigin());
  m_TempField->SetSpacing(field->GetSpacing());
  m_TempField->SetDirection(field->GetDirection());
  m_TempField->SetLargestPossibleRegion(field->GetLargestPossibleRegion());
  m_TempField->SetRequestedRegion(field->GetRequestedRegion());
  m_TempField->SetBufferedRegion(field->GetBufferedRegion());
  m_TempField->Allocate();

  using ScalarType   = typename VelocityFieldType::PixelType::ValueType;
  using OperatorType = GaussianOperator<ScalarType, ImageDimension>;
  using SmootherType = VectorNeighborhoodOperatorImageFilter<VelocityFieldType, VelocityFieldType>;

  OperatorType oper;
  auto         smoother = SmootherType::New();
  smoother->GraftOutput(m_TempField);

  const typename VelocityFieldType::SpacingType spacing = field->GetSpacing();
  for (unsigned int j = 0; j < ImageDimension; ++j)
  {
    double variance = Math::sqr(StandardDeviations[j]);
    if (m_UseWorldUnits)
    {
      variance /= Math::sqr(spacing[j]);
    }
    oper.SetDirection(j);
    oper.SetVariance(variance);
    oper.SetMaximumError(m_MaximumError);
    oper.SetMaximumKernelWidth(m_MaximumKernelWidth);
    oper.CreateDirectional();

    smoother->SetOperator(oper);
    smoother->SetInput(field);
    smoother->Update();

    if (j + 1 < ImageDimension)
    {
      // The field takes the smoothed data and the smoother writes the next pass into the
      // field's former buffer.
      typename VelocityFieldType::PixelContainerPointer smoothed = smoother->GetOutput()->GetPixelContainer();
      smoother->GraftOutput(field);
      field->SetPixelContainer(smoothed);
      smoother->Modified();
    }
  }

  VelocityFieldType * result = smoother->GetOutput();
  m_TempField->SetPixelContainer(field->GetPixelContainer());
  field->SetPixelContainer(result->GetPixelContainer());
  field->SetRequestedRegion(result->GetRequestedRegion());
  field->SetBufferedRegion(result->GetBufferedRegion());
  field->SetLargestPossibleRegion(result->GetLargestPossibleRegion());
  field->CopyInformation(result);
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::PrintObjectOrNull(std::ostream &      os,
                                                                                            Indent              indent,
                                                                                            const char *        label,
                                                                                            const LightObject * object)
{
  os << indent << label;
  if (object)
  {
    object->Print(os, Indent(0));
  }
  else
  {
    os << "(null)" << std::endl;
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField>
void
LogDomainDeformableRegistrationFilter<TFixedImage, TMovingImage, TField>::PrintSelf(std::ostream & os,
                                                                                    Indent         indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Smooth velocity field: " << (m_SmoothVelocityField ? "on" : "off") << std::endl;
  os << indent << "Standard deviations: [" << m_StandardDeviations[0];
  for (unsigned int j = 1; j < ImageDimension; ++j)
  {
    os << ", " << m_StandardDeviations[j];
  }
  os << "]" << std::endl;
  os << indent << "Smooth update field: " << (m_SmoothUpdateField ? "on" : "off") << std::endl;
  os << indent << "Update field standard deviations: [" << m_UpdateFieldStandardDeviations[0];
  for (unsigned int j = 1; j < ImageDimension; ++j)
  {
    os << ", " << m_UpdateFieldStandardDeviations[j];
  }
  os << "]" << std::endl;
  os << indent << "StopRegistrationFlag: " << m_StopRegistrationFlag << std::endl;
  os << indent << "MaximumError: " << m_MaximumError << std::endl;
  os << indent << "MaximumKernelWidth: " << m_MaximumKernelWidth << std::endl;
  this->PrintObjectOrNull(os, indent, "Exponentiator: ", m_Exponentiator);
  this->PrintObjectOrNull(os, indent, "InverseExponentiator: ", m_InverseExponentiator);
  os << indent << "RegularizationType: " << m_RegularizationType << std::endl;
  os << indent << "HarmonicWeight: " << m_HarmonicWeight << std::endl;
  os << indent << "BendingWeight: " << m_BendingWeight << std::endl;
  os << indent << "UseWorldUnits: " << (m_UseWorldUnits ? "on" : "off") << std::endl;
}
} // namespace itk

#endif
