/*
 * Supplies the shared parts of an iterative velocity field filter built on the finite-difference
 * solver: its inputs, output grid, starting field, stop rule and Gaussian smoothing. Before
 * iterating, the output takes its grid and first values from the initial field, or from the fixed
 * image and zeros when there is none. Initialize then ties the exponentials and the smoother to
 * one scratch field, which works only because they take turns with it. During the iterations
 * derived filters call the smoothing methods, which act on the output or the update buffer through
 * SmoothGivenField, and Halt ends the run on a stop request or by the solver's own rule.
 */
#ifndef itkVelocityFieldRegistrationFilterBase_hxx
#define itkVelocityFieldRegistrationFilterBase_hxx

#include "registration/itkVelocityFieldRegistrationFilterBase.h"

#include "field/itkVelocityFieldExponential.h"

#include "itkFixedArray.h"

#include <algorithm>
#include <iostream>

namespace itk
{
// Starts with 10 iterations and deviations of 1 on every axis. Two exponentiators are created,
// differing only in the inverse switch, so that forward and inverse results each have an object
// and an output of their own.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::
  VelocityFieldRegistrationFilterBase()
{
  // The derived filters say which inputs the pipeline requires.
  this->SetNumberOfIterations(10);

  std::fill_n(m_StandardDeviations, ImageDimension, 1.0);
  std::fill_n(m_UpdateFieldStandardDeviations, ImageDimension, 1.0);

  m_Smoother = GaussianFieldSmoother<VelocityFieldType>::New();

  m_Exponentiator = ExponentiatorType::New();
  m_Exponentiator->ComputeInverseOff();
  m_InverseExponentiator = ExponentiatorType::New();
  m_InverseExponentiator->ComputeInverseOn();
}

// Input 0 is left to the optional velocity field. The const_cast is needed because the pipeline
// holds its inputs as non-const objects.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
void
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::SetFixedImage(
  const FixedImageType * image)
{
  this->ProcessObject::SetNthInput(1, const_cast<FixedImageType *>(image));
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
auto
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::GetFixedImage() const
  -> const FixedImageType *
{
  return dynamic_cast<const FixedImageType *>(this->ProcessObject::GetInput(1));
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
void
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::SetMovingImage(
  const MovingImageType * image)
{
  this->ProcessObject::SetNthInput(2, const_cast<MovingImageType *>(image));
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
auto
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::GetMovingImage() const
  -> const MovingImageType *
{
  return dynamic_cast<const MovingImageType *>(this->ProcessObject::GetInput(2));
}

// Input 0 is not counted, so an initial velocity field never makes up for a missing image.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
std::vector<SmartPointer<DataObject>>::size_type
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::GetNumberOfValidRequiredInputs()
  const
{
  std::vector<SmartPointer<DataObject>>::size_type number = 0;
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

template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
void
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::SetDeviations(
  double *       member,
  const double * values)
{
  // Setting the same values again leaves the modification time alone, so it does not cause the
  // pipeline to run again.
  if (AssignStandardDeviations(member, values, ImageDimension))
  {
    this->Modified();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
void
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::SetDeviations(
  double *       member,
  const double * values,
  bool           worldUnits)
{
  // The values go through the two-argument overload, so the units flag is dealt with in this
  // overload alone.
  this->SetDeviations(member, values);
  // One flag for every family: the last call decides the units of all of them.
  if (m_UseWorldUnits != worldUnits)
  {
    m_UseWorldUnits = worldUnits;
    this->Modified();
  }
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
void
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::SetDeprecatedDeviations(
  double * member,
  double   value)
{
  std::cout << "WARNING : Deprecated function" << std::endl;
  // The temporary array lives until the end of this full statement, long enough for the values to
  // be copied out of it. A value of 2 in three dimensions is stored as {2, 2, 2}.
  this->SetDeviations(member, FixedArray<double, ImageDimension>::Filled(value).GetDataPointer());
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
void
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::GenerateInputRequestedRegion()
{
  // The finite-difference base pads input 0 by the function's radius, which needs a
  // function; without one, the first iteration reports the missing function.
  if (this->GetDifferenceFunction())
  {
    Superclass::GenerateInputRequestedRegion();
  }
  else
  {
    // Names the grandparent class on purpose, to step over the finite-difference version that
    // would ask the missing function for its radius.
    ImageToImageFilter<TField, TField>::GenerateInputRequestedRegion();
  }

  // The moving image is warped, so all of it may be read.
  auto * moving = const_cast<MovingImageType *>(this->GetMovingImage());
  if (moving)
  {
    moving->SetRequestedRegionToLargestPossibleRegion();
  }

  // These requests come after the superclass call and replace the padded region it gave input 0.
  // The initial field is therefore read over exactly the region the output needs, without the
  // extra border.
  auto *                    input  = const_cast<VelocityFieldType *>(this->GetInput());
  auto *                    fixed  = const_cast<FixedImageType *>(this->GetFixedImage());
  const VelocityFieldType * output = this->GetOutput();
  if (input)
  {
    input->SetRequestedRegion(output->GetRequestedRegion());
  }
  if (fixed)
  {
    fixed->SetRequestedRegion(output->GetRequestedRegion());
  }
}

// An initial field takes precedence over the fixed image, so the result lies on the field's grid
// when one is given. With neither input present the outputs are left as they are, and the missing
// images are reported later.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
void
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::GenerateOutputInformation()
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

// Runs once the output is allocated, as FillBuffer writes into an existing buffer. The branch on
// input 0 is needed because the superclass copies from that input, which may be null here.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
void
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::CopyInputToOutput()
{
  if (this->GetInput())
  {
    Superclass::CopyInputToOutput();
    return;
  }
  typename VelocityFieldType::PixelType zero;
  zero.Fill(0.0);
  this->GetOutput()->FillBuffer(zero);
}

// The stop request is tested first, so it wins even when iterations remain. It takes effect
// between iterations: the one in progress is completed.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
bool
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::Halt()
{
  if (m_StopRegistrationFlag)
  {
    return true;
  }
  return Superclass::Halt();
}

// The flag is cleared on each start, so a stop from a former run does not end this one at once,
// and a request made before the start has no effect.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
void
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::Initialize()
{
  Superclass::Initialize();
  m_StopRegistrationFlag = false;
  // The squarings of the exponentials and the smoothing never run at the same time: one
  // scratch field serves them all, where each held one of its own. (Rule 0 leaves its
  // inverse exponentiator the library's filter, whose squarings take no scratch field.)
  using SquaringType   = VelocityFieldExponential<VelocityFieldType, VelocityFieldType>;
  auto * forward       = dynamic_cast<SquaringType *>(m_Exponentiator.GetPointer());
  // Reset before the type test, since the exponentiator can be exchanged between runs. Returning
  // early then leaves no link to the scratch field of the former one.
  m_SharedScratchField = nullptr;
  if (forward == nullptr)
  {
    return;
  }
  // A scratch field the exponentiator already holds is reused; otherwise an empty one is created,
  // with no memory until it is first allocated.
  typename VelocityFieldType::Pointer scratch = forward->GetScratchField();
  if (!scratch)
  {
    scratch = VelocityFieldType::New();
    forward->SetScratchField(scratch);
  }
  // The inverse exponentiator is tested on its own, as it may be of another type while the forward
  // one is not. It then takes no part in the sharing, but the smoother still does.
  if (auto * inverse = dynamic_cast<SquaringType *>(m_InverseExponentiator.GetPointer()))
  {
    inverse->SetScratchField(scratch);
  }
  m_Smoother->SetScratchField(scratch);
  m_SharedScratchField = scratch;
}

// Lends out the shared field as a flat array of scalars. For a region of 100 x 100 x 50 voxels
// with 3 components, scalars becomes 500000 * 3 = 1500000. The caller does not own the memory and
// must be done with it before the next exponential or smoothing, which writes over it.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
auto
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::IdleScratchMemory(
  SizeValueType & scalars) -> typename VelocityFieldType::PixelType::ValueType *
{
  // Set before the early return, so a null pointer always comes with a count of 0.
  scalars = 0;
  if (!m_SharedScratchField)
  {
    return nullptr;
  }
  const VelocityFieldType * v = this->GetOutput();
  m_SharedScratchField->CopyInformation(v);
  // The contents are not initialised, so the borrower must write a value before reading it.
  m_SharedScratchField->SetRegions(v->GetBufferedRegion());
  // Keeps the memory it holds for as many voxels.
  m_SharedScratchField->Allocate(false);
  scalars = v->GetBufferedRegion().GetNumberOfPixels() * VelocityFieldType::PixelType::Dimension;
  return m_SharedScratchField->GetBufferPointer()->GetDataPointer();
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
void
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::PostProcessOutput()
{
  Superclass::PostProcessOutput();
  m_Smoother->ReleaseScratch();
}

// Both images are checked before the function is touched, so it never receives one without the
// other.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
void
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::
  GiveImagesToRegistrationFunction(const char * functionTypeName)
{
  const FixedImageType *  fixed  = this->GetFixedImage();
  const MovingImageType * moving = this->GetMovingImage();
  if (!fixed || !moving)
  {
    itkExceptionMacro(<< "Fixed and/or moving image not set");
  }

  // The cast gives null for a missing function as well as for one of another type. This is where a
  // filter without a function, let through by GenerateInputRequestedRegion, raises its error.
  auto * f = dynamic_cast<PDEDeformableRegistrationFunctionType *>(this->GetDifferenceFunction().GetPointer());
  if (!f)
  {
    itkExceptionMacro(<< "FiniteDifferenceFunction not of type " << functionTypeName);
  }

  f->SetFixedImage(fixed);
  f->SetMovingImage(moving);
}

// Works directly on the output buffer, so the smoothed field is what the next iteration starts
// from. The regularisation type is 1 by default, and nothing is smoothed until it is set to 0.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
void
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::SmoothVelocityField()
{
  if (m_RegularizationType == 0 && this->GetSmoothVelocityField())
  {
    this->SmoothGivenField(this->GetOutput(), m_StandardDeviations);
  }
}

// Unlike the velocity field version, this one does not look at its switch, so calling it with the
// switch off still smooths when the type is 0.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
void
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::SmoothUpdateField()
{
  if (m_RegularizationType == 0)
  {
    this->SmoothGivenField(this->GetUpdateBuffer(), m_UpdateFieldStandardDeviations);
  }
}

// Variances are in voxels squared whatever the units flag says, so callers convert first: a
// deviation of 2 world units at spacing 0.5 is 4 voxels, hence a variance of 16. The kernel limits
// are passed on at each call, so a change made between iterations applies from the next smoothing
// on.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
void
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::SmoothFieldWithVariances(
  VelocityFieldType *       field,
  const double *            variances,
  const VelocityFieldType * addend)
{
  m_Smoother->SetMaximumError(m_MaximumError);
  m_Smoother->SetMaximumKernelWidth(m_MaximumKernelWidth);
  m_Smoother->SmoothInPlace(field, variances, addend);
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
void
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::PrintObjectOrNull(
  std::ostream &      os,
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

// Reads ImageDimension values from the pointer. The first is written ahead of the loop so that
// separators fall only between values, as in "[1, 1, 1]".
template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
void
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::PrintTriple(
  std::ostream & os,
  Indent         indent,
  const char *   label,
  const double * triple)
{
  os << indent << label << "[" << triple[0];
  for (unsigned int d = 1; d < ImageDimension; ++d)
  {
    os << ", " << triple[d];
  }
  os << "]" << std::endl;
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TExponentiator>
void
VelocityFieldRegistrationFilterBase<TFixedImage, TMovingImage, TField, TExponentiator>::PrintSelf(std::ostream & os,
                                                                                                  Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Smooth velocity field: " << (m_SmoothVelocityField ? "on" : "off") << std::endl;
  PrintTriple(os, indent, "Standard deviations: ", m_StandardDeviations);
  os << indent << "Smooth update field: " << (m_SmoothUpdateField ? "on" : "off") << std::endl;
  PrintTriple(os, indent, "Update field standard deviations: ", m_UpdateFieldStandardDeviations);
  // Called between the two triples and the remaining entries, so deviations listed by a derived
  // filter appear beside the ones they belong with. The base version prints nothing.
  this->PrintOtherStandardDeviations(os, indent);
  os << indent << "StopRegistrationFlag: " << m_StopRegistrationFlag << std::endl;
  os << indent << "MaximumError: " << m_MaximumError << std::endl;
  os << indent << "MaximumKernelWidth: " << m_MaximumKernelWidth << std::endl;
  PrintObjectOrNull(os, indent, "Exponentiator: ", m_Exponentiator);
  PrintObjectOrNull(os, indent, "InverseExponentiator: ", m_InverseExponentiator);
}
} // namespace itk

#endif
