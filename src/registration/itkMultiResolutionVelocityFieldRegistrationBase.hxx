/*
 * Runs a registration filter from coarse to fine over two image pyramids, carrying the velocity
 * field from each level to the next. GenerateData is the centre: it builds both pyramids, prepares
 * an optional initial field, then for each level resamples the field onto that level's grid, runs
 * the filter and takes its output as the next starting field. Halt decides before each level
 * whether to go on, from the level counter and the stop flag, which StopRegistration may set
 * during a run. The number of levels, the iteration counts and the pyramids must agree, so levels
 * are set before iteration counts. After the loop the field is brought to the fixed image's grid
 * if needed and grafted onto the output.
 */
#ifndef itkMultiResolutionVelocityFieldRegistrationBase_hxx
#define itkMultiResolutionVelocityFieldRegistrationBase_hxx

#include "registration/itkMultiResolutionVelocityFieldRegistrationBase.h"

#include "itkRecursiveGaussianImageFilter.h"
#include "field/itkSeparableGaussianPyramidImageFilter.h"

#include <algorithm>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace itk
{
// Leaves the object ready to run once the two images and a registration filter are set;
// GenerateData refuses to start without that filter, which is not created here. The pyramids and
// the iteration vector are all sized from m_NumberOfLevels, and SetNumberOfLevels keeps them in
// step afterwards.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  MultiResolutionVelocityFieldRegistrationBase()
{
  // Input 0 (the initial field) is optional; inputs 1 and 2 are counted by
  // GetNumberOfValidRequiredInputs.
  this->SetNumberOfRequiredInputs(2);
  // Input 0 bears the name "Primary". While that name counts as required, the pipeline's check
  // before a run would reject a registration started without an initial field.
  this->RemoveRequiredInputName("Primary");

  // The library's pyramids, smoothed faster to the same bits.
  m_FixedImagePyramid = SeparableGaussianPyramidImageFilter<FixedImageType, FixedImageType>::New();
  m_FixedImagePyramid->SetNumberOfLevels(m_NumberOfLevels);
  m_MovingImagePyramid = SeparableGaussianPyramidImageFilter<MovingImageType, MovingImageType>::New();
  m_MovingImagePyramid->SetNumberOfLevels(m_NumberOfLevels);
  m_FieldExpander = FieldExpanderType::New();
  m_NumberOfIterations.assign(m_NumberOfLevels, 10);
  m_Exponentiator = ExponentiatorType::New();

  std::fill_n(m_StandardDeviations, ImageDimension, 1.0);
  std::fill_n(m_UpdateFieldStandardDeviations, ImageDimension, 1.0);
}

// The pipeline stores inputs as non-const data objects, hence the const_cast. Index 1 leaves input
// 0 free for the initial field.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
void
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  SetFixedImage(const FixedImageType * image)
{
  this->ProcessObject::SetNthInput(1, const_cast<FixedImageType *>(image));
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
void
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  SetMovingImage(const MovingImageType * image)
{
  this->ProcessObject::SetNthInput(2, const_cast<MovingImageType *>(image));
}

// The cast yields null both when the input is missing and when it holds another type, so callers
// need one null test for both cases.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
auto
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  GetFixedImage() const -> const FixedImageType *
{
  return dynamic_cast<const FixedImageType *>(this->ProcessObject::GetInput(1));
}

template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
auto
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  GetMovingImage() const -> const MovingImageType *
{
  return dynamic_cast<const MovingImageType *>(this->ProcessObject::GetInput(2));
}

// Counts by image rather than by input slot, so an initial field at input 0 cannot stand in for a
// missing image: with input 0 and the fixed image alone the result is 1, below the 2 required.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
ProcessObject::DataObjectPointerArraySizeType
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  GetNumberOfValidRequiredInputs() const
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

// Does nothing when the number is unchanged, so the object is not marked modified and the next
// update need not run again. Otherwise the iteration vector and both pyramids are resized
// together, because GenerateData uses one level counter to index them all.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
void
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  SetNumberOfLevels(unsigned int number)
{
  if (m_NumberOfLevels == number)
  {
    return;
  }
  this->Modified();
  m_NumberOfLevels = number;
  // Kept levels retain their counts and added levels get 0 iterations: going from 3 levels to 5
  // turns {10, 10, 10} into {10, 10, 10, 0, 0}. Going down drops the counts at the end, which
  // belong to the finest levels.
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

// The array must hold at least m_NumberOfLevels entries, coarsest level first, since both the
// comparison and the copy read that many without a bound of their own. It is copied, so the caller
// may free it afterwards.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
void
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  SetNumberOfIterations(const unsigned int * counts)
{
  if (!std::equal(m_NumberOfIterations.begin(), m_NumberOfIterations.end(), counts))
  {
    this->Modified();
    std::copy_n(counts, m_NumberOfLevels, m_NumberOfIterations.begin());
  }
}

// Two flags are needed: the filter's ends the level now running, and the driver's keeps Halt from
// starting the next one. The field reached so far is not lost, as GenerateData still expands it
// and grafts it onto the output. A request made before a run is forgotten, because GenerateData
// clears the driver's flag.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
void
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  StopRegistration()
{
  if (m_RegistrationFilter)
  {
    m_RegistrationFilter->StopRegistration();
  }
  m_StopRegistrationFlag = true;
}

// Shared by the deviation setters: stored is the member array to overwrite. The object is marked
// modified only on a real change, either of a value or of the units.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
void
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  SetDeviations(double * stored, const double * values, bool worldUnits)
{
  if (AssignStandardDeviations(stored, values, ImageDimension))
  {
    this->Modified();
  }
  // One units flag covers both deviation arrays, so setting one of them in voxels also makes the
  // other count as voxels.
  if (m_UseWorldUnits != worldUnits)
  {
    m_UseWorldUnits = worldUnits;
    this->Modified();
  }
}

// Tested before each level, and also reports progress. With 3 levels the successive calls report
// 0, 1/3, 2/3 and 1, the last one ending the loop. Progress is sent before the stop flag is looked
// at, so a stopped run still reports the levels it finished.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
bool
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::Halt()
{
  // Comes first because the progress below divides by the number of levels.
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

// Resamples a field onto the whole grid of another image. Only the grid's size, start index,
// origin, spacing and direction are read, never its pixels, so an image whose pixel data has been
// released can still serve as the grid.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
auto
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  ExpandField(VelocityFieldType * field, const ImageBase<ImageDimension> * grid) -> VelocityFieldPointer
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
  // Detaching makes the expander create a new output for its next run. Without it, the next call
  // would write over the field returned here, which may by then be its own input.
  VelocityFieldPointer expanded = m_FieldExpander->GetOutput();
  expanded->DisconnectPipeline();
  return expanded;
}

// Gives the largest shrink factor over the axes, never less than 1. For a fixed image of 256 x 256
// x 100 and a level of 64 x 64 x 50 the axes give 4, 4 and 2, so the result is 4. The fixed
// pyramid must have computed its output sizes before this is called.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
double
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  GetDownsamplingRatio(unsigned int level) const
{
  const auto & fullSize  = this->GetFixedImage()->GetLargestPossibleRegion().GetSize();
  const auto & levelSize = m_FixedImagePyramid->GetOutput(level)->GetLargestPossibleRegion().GetSize();
  double       ratio     = 1.0;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    ratio = std::max(ratio, static_cast<double>(fullSize[d]) / static_cast<double>(levelSize[d]));
  }
  return ratio;
}

// Does nothing here. GenerateData calls it once per run, after handing over the regularisation
// settings and before the first level, so what is set at this point can replace those settings.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
void
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  ConfigureRegistrationFilter(unsigned int)
{
}

// Grafting shares the field's buffer with the output instead of copying it, and takes over its
// grid and regions.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
void
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  GraftLastField(VelocityFieldType * field)
{
  this->GraftOutput(field);
}

// Checks everything that can be refused before any costly work starts. Pyramids come next, then
// the initial field, the filter settings, the loop over the levels and the final expansion; the
// order matters because images may be released once their pyramid is built.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
void
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  GenerateData()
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
  // An initial field can come from m_InitialVelocityField, used as given, or from input 0, which
  // is smoothed first. Nothing ranks one above the other, so having both is an error.
  VelocityFieldPointer arbitraryField = const_cast<VelocityFieldType *>(this->GetInput(0));
  if (m_InitialVelocityField && arbitraryField)
  {
    itkExceptionMacro(<< "Only one initial velocity can be given. SetInitialVelocityField should not be used in "
                         "cunjunction with SetArbitraryInitialVelocityField or SetInput.");
  }

  // Both pyramids are computed in full here, because the releases below may free the pixels they
  // are built from.
  m_MovingImagePyramid->SetInput(movingImage);
  m_MovingImagePyramid->UpdateLargestPossibleRegion();
  m_FixedImagePyramid->SetInput(fixedImage);
  m_FixedImagePyramid->UpdateLargestPossibleRegion();
  if (m_ReleaseFixedImageData)
  {
    // From here on only the fixed image's grid is used.
    const_cast<FixedImageType *>(fixedImage.GetPointer())->ReleaseData();
  }
  if (m_ReleaseMovingImageData)
  {
    // A moving image marked so (a copy made for the registration alone) serves the pyramid only.
    const_cast<MovingImageType *>(movingImage.GetPointer())->ReleaseData();
  }

  // Run state starts afresh, so a filter updated twice does not begin at the last level of the
  // former run, already stopped or still holding its final field.
  m_CurrentLevel           = 0;
  m_StopRegistrationFlag   = false;
  m_FinalDisplacementField = nullptr;
  unsigned int movingLevel = std::min(m_CurrentLevel, m_MovingImagePyramid->GetNumberOfLevels());
  unsigned int fixedLevel  = std::min(m_CurrentLevel, m_FixedImagePyramid->GetNumberOfLevels());

  VelocityFieldPointer field;
  if (m_InitialVelocityField)
  {
    field = m_InitialVelocityField;
  }
  else if (arbitraryField)
  {
    // Smooth away the detail the coarsest level cannot hold (and allow for a spacing that
    // differs from the fixed image's), then resample onto its grid.
    using SmootherType = RecursiveGaussianImageFilter<VelocityFieldType, VelocityFieldType>;
    auto smoother      = SmootherType::New();
    field              = arbitraryField;
    for (unsigned int d = 0; d < ImageDimension; ++d)
    {
      // Sigma is half the level's shrink factor, scaled by the ratio of the two spacings. A factor
      // of 4 with fixed spacing 1 and field spacing 2 gives 0.5 * 4 * 1 / 2 = 1.
      double sigma = 0.5 * static_cast<float>(m_FixedImagePyramid->GetSchedule()[fixedLevel][d]);
      sigma *= fixedImage->GetSpacing()[d] / arbitraryField->GetSpacing()[d];
      smoother->SetInput(field);
      smoother->SetSigma(sigma);
      smoother->SetDirection(d);
      smoother->Update();
      field = smoother->GetOutput();
      // The one smoother handles every axis in turn, so its result becomes its next input.
      // Detaching the result first keeps the filter from having its own output as input.
      field->DisconnectPipeline();
    }
    field = this->ExpandField(field, m_FixedImagePyramid->GetOutput(fixedLevel));
  }

  RegistrationType * filter    = m_RegistrationFilter;
  // The type and the weights are plain members of the filter, and writing them does not mark it
  // modified, unlike the setters used below.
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
    // Deviations in voxels do not depend on a level's spacing, so they can be handed over once,
    // ahead of the loop.
    if (!m_UseWorldUnits)
    {
      filter->SetStandardDeviationsVoxelUnit(m_StandardDeviations);
      filter->SetUpdateFieldStandardDeviationsVoxelUnit(m_UpdateFieldStandardDeviations);
    }
  }
  this->ConfigureRegistrationFilter(movingLevel);

  // Each level's input field is this driver's own (expanded from the last level's): the
  // filter starts in its buffer instead of copying it into one more.
  filter->InPlaceOn();

  // Stays false when no level runs, which sends that case to the expansion after the loop.
  bool lastLevelAtFullResolution = false;
  while (!this->Halt())
  {
    const FixedImageType * fixedLevelImage = m_FixedImagePyramid->GetOutput(fixedLevel);
    // The field is null only at the first level of a run without an initial field. The filter then
    // receives a null input and starts by itself.
    if (field)
    {
      field = this->ExpandField(field, fixedLevelImage);
    }
    filter->SetInput(field);
    filter->SetMovingImage(m_MovingImagePyramid->GetOutput(movingLevel));
    filter->SetFixedImage(fixedLevelImage);
    // Indexed by the driver's own counter, as the vector holds one entry per driver level.
    filter->SetNumberOfIterations(m_NumberOfIterations[m_CurrentLevel]);
    this->ConfigureLevel(movingLevel);

    // Worked out again at each level, so after the loop it describes the last level that ran, even
    // when a stop came early. Shrink factors {1, 1, 1} give true; {2, 2, 1} give false, since one
    // reduced axis already means another grid.
    lastLevelAtFullResolution = true;
    for (unsigned int d = 0; d < ImageDimension; ++d)
    {
      if (m_FixedImagePyramid->GetSchedule()[fixedLevel][d] > 1)
      {
        lastLevelAtFullResolution = false;
      }
    }

    filter->UpdateLargestPossibleRegion();
    // Detached so that the filter creates a new output at the next level; the field kept here then
    // becomes the source of the next expansion.
    field = filter->GetOutput();
    field->DisconnectPipeline();

    // Counted before the event is sent, so observers see the number of finished levels. An
    // observer may call StopRegistration here, and Halt takes notice before another level starts.
    ++m_CurrentLevel;
    // After the last of 3 levels both indices become 3, one past the last pyramid output. The
    // releases below subtract 1 and so still reach the level just run, and Halt ends the loop
    // before 3 is used as an index.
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
    // The level's buffers below the allocator's mapping threshold stay resident in its heap
    // once freed, and the next level's larger ones do not fit in them: give their pages
    // back to the system.
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  }

  // A last level with all shrink factors at 1 already lies on the fixed image's grid, so
  // resampling would only cost time and memory.
  if (!lastLevelAtFullResolution)
  {
    // Also when no level ran: without any field the expander reports its missing input.
    field = this->ExpandField(field, fixedImage);
  }
  this->GraftLastField(field);

  // The helpers outlive the run, so their references and buffers are dropped here. The grafted
  // result is unaffected, because every field taken from them was detached from its filter first.
  m_FieldExpander->SetInput(nullptr);
  m_FieldExpander->GetOutput()->ReleaseData();
  filter->SetInput(nullptr);
  filter->GetOutput()->ReleaseData();
}

// Notes which images may be freed early, for GenerateData to act on once the pyramids are built.
// The flags must be read before the superclass call, which turns them off on the inputs for the
// duration of the run.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
void
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  CacheInputReleaseDataFlags()
{
  const FixedImageType * fixed = this->GetFixedImage();
  m_ReleaseFixedImageData      = fixed != nullptr && fixed->ShouldIReleaseData();
  const MovingImageType * moving = this->GetMovingImage();
  m_ReleaseMovingImageData       = moving != nullptr && moving->ShouldIReleaseData();
  Superclass::CacheInputReleaseDataFlags();
}

// The moving image is requested whole, since a displacement can point anywhere in it. The fixed
// image follows the output's requested region, which EnlargeOutputRequestedRegion has already
// widened to the whole grid.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
void
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();

  auto * moving = const_cast<MovingImageType *>(this->GetMovingImage());
  if (moving)
  {
    moving->SetRequestedRegionToLargestPossibleRegion();
  }
  auto * fixed = const_cast<FixedImageType *>(this->GetFixedImage());
  if (fixed)
  {
    fixed->SetRequestedRegion(this->GetOutput()->GetRequestedRegion());
  }
}

// Gives every output the fixed image's grid, whatever grid an initial field at input 0 has. Empty
// output slots are skipped.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
void
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  CopyFixedImageInformation()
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

// The levels are computed over whole images, so a partial request is widened to the full field.
// Outputs of another type keep the region the superclass chose.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
void
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  EnlargeOutputRequestedRegion(DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
  auto * field = dynamic_cast<VelocityFieldType *>(output);
  if (field)
  {
    field->SetRequestedRegionToLargestPossibleRegion();
  }
}

// The filter, pyramids and expander are shown by address only, while the exponentiator is printed
// in full. Iteration counts appear as "[10, 10, 10]", or "[]" when there are no levels.
template<typename TFixedImage, typename TMovingImage, typename TField, typename TRealType, typename TRegistrationFilter>
void
MultiResolutionVelocityFieldRegistrationBase<TFixedImage, TMovingImage, TField, TRealType, TRegistrationFilter>::
  PrintSelf(std::ostream & os, Indent indent) const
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
}
} // namespace itk

#endif
