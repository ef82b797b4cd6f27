/*
 * Computes the logarithm of the Jacobian determinant of a velocity field's exponential and writes
 * it as an image. Control enters at run, which tries the output place, reads and checks the field
 * and the optional mask, and calls computeLogJacobian. There the field is scaled, its largest
 * vector inside the mask and the smallest spacing fix a StepPlan, and logJacobianMap divides the
 * field by the plan's divisor and composes that small step up to the whole flow. Past its checks
 * the mask influences only the step count; the map covers the whole grid. Failures travel as
 * exceptions to run, which returns status 1.
 */
#include "ferrowLogJacobian.h"

#include "field/itkDivergence.h"
#include "field/itkDivideByConstantImageFilter.h"
#include "framework/zemImageDataCheck.h"
#include "framework/zemImageIO.h"
#include "framework/zemStagedOutputs.h"

#include "itkAddImageFilter.h"
#include "itkExpImageFilter.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionIterator.h"
#include "itkImageToImageFilterCommon.h"
#include "itkLogImageFilter.h"
#include "itkMultiThreaderBase.h"
#include "itkWarpImageFilter.h"
#include "itkWarpVectorImageFilter.h"
#include "itksys/SystemTools.hxx"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace ferrow
{
namespace
{
using RegionType = FloatVectorField::RegionType;

/** The gist of a library error on one line: its first line without the "ITK ERROR: Class(0x...): "
 * prefix, and the system's reason when the library gives one on the next line. */
std::string
shortReason(const itk::ExceptionObject & error)
{
  std::string                  text      = error.GetDescription();
  // The prefix ends at the first "): ", so "ITK ERROR: Reader(0x12): bad header" is cut down to
  // "bad header". Text without the prefix is left as it is.
  const std::string::size_type prefixEnd = text.find("): ");
  if (text.compare(0, 11, "ITK ERROR: ") == 0 && prefixEnd != std::string::npos)
  {
    text.erase(0, prefixEnd + 3);
  }
  const std::string::size_type start = text.find_first_not_of(" \t\n");
  // When nothing but blanks is left, the whole text is erased, and the fallback on the last line
  // takes over.
  text.erase(0, start == std::string::npos ? text.size() : start);
  if (text.compare(0, 26, "Could not create IO object") == 0)
  {
    return "no registered image format handles this file name";
  }
  // Without a newline, find gives npos, and the minimum turns that into the end of the text.
  const std::string::size_type lineEnd     = std::min(text.find('\n'), text.size());
  std::string                  reason      = text.substr(0, lineEnd);
  const std::string            reasonLabel = "\nReason: ";
  // The label starts with the newline itself, so it matches only directly after the first line.
  // With a single-line text lineEnd equals the size, which compare accepts and finds unequal.
  if (text.compare(lineEnd, reasonLabel.size(), reasonLabel) == 0)
  {
    const std::string::size_type from = lineEnd + reasonLabel.size();
    reason += " (" + text.substr(from, std::min(text.find('\n', from), text.size()) - from) + ")";
  }
  // The callers put their own full stop after the reason, so trailing ones are removed here to
  // avoid two in a row.
  while (!reason.empty() && (reason.back() == ' ' || reason.back() == '.'))
  {
    reason.pop_back();
  }
  return reason.empty() ? "the image library gave no reason" : reason;
}

// Checks run from cheap to costly: the path, the raw header, the parsed header, the amount of
// data, and the voxels last. Each failure leaves as a std::runtime_error that starts with the same
// words, where "what" names the role of the file. The pixel type of TImage decides how many
// components the file must have.
template<typename TImage>
typename TImage::Pointer
readImageFile(const std::string & path, const char * what)
{
  const std::string failure = std::string("Could not read the ") + what + " \"" + path + "\": ";
  if (!itksys::SystemTools::FileExists(path))
  {
    throw std::runtime_error(failure + "no such file.");
  }
  if (itksys::SystemTools::FileIsDirectory(path))
  {
    throw std::runtime_error(failure + "it is a folder.");
  }
  const std::string headerFault = zem::imageHeaderFault(path);
  if (!headerFault.empty())
  {
    throw std::runtime_error(failure + headerFault + ".");
  }
  using ReaderType = itk::ImageFileReader<TImage>;
  auto reader      = ReaderType::New();
  reader->SetFileName(path);
  // The library's own complaints would add lines to the one message of a failure.
  const zem::QuietErrorStream quiet;
  try
  {
    // Reads the header only, so the dimension, component and size checks below can refuse the file
    // before its voxels are loaded.
    reader->UpdateOutputInformation();
  }
  catch (const itk::ExceptionObject & error)
  {
    throw std::runtime_error(failure + shortReason(error) + ".");
  }
  // The reader would silently spread a scalar over three components, or mix three into one.
  const itk::ImageIOBase * io         = reader->GetImageIO();
  // The length is 1 for a scalar pixel and 3 for a vector of three components, so one comparison
  // serves both the mask and the field.
  const unsigned int       components = itk::NumericTraits<typename TImage::PixelType>::GetLength();
  const std::string        infoFault  = zem::imageInformationFault(io);
  if (!infoFault.empty())
  {
    throw std::runtime_error(failure + infoFault + ".");
  }
  if (io->GetNumberOfDimensions() != 3)
  {
    throw std::runtime_error(failure + "it is a " + std::to_string(io->GetNumberOfDimensions()) +
                             "-D image, not a 3-D one.");
  }
  if (io->GetNumberOfComponents() != components)
  {
    throw std::runtime_error(failure + "it holds " + std::to_string(io->GetNumberOfComponents()) +
                             " component(s) per voxel instead of " + std::to_string(components) + ".");
  }
  // Before the voxels are allocated: a header alone may announce gigabytes.
  if (!zem::imageDataIsComplete(io, path))
  {
    throw std::runtime_error(failure + "it holds less data than its header announces.");
  }
  try
  {
    reader->Update();
  }
  catch (const itk::ExceptionObject & error)
  {
    throw std::runtime_error(failure + shortReason(error) + ".");
  }
  // The library's readers leave the voxels of a cut file unset without a word.
  if (!zem::imageDataIsComplete(io, path))
  {
    throw std::runtime_error(failure + "it holds less data than its header announces.");
  }
  typename TImage::Pointer image = reader->GetOutput();
  // Cuts the image loose from the reader, which goes away on return; later filters that update
  // this image then do not reach back to the file.
  image->DisconnectPipeline();
  return image;
}

/** Runs body(subregion) over the whole region, split across the library's threads. */
template<typename TBody>
void
parallelOverRegion(const RegionType & region, TBody body)
{
  // The body runs concurrently on disjoint subregions, so it may write its own voxels freely but
  // must lock whatever else it shares. The call returns after all subregions are done, which is
  // why the callers' bodies may capture local variables by reference.
  auto threader = itk::MultiThreaderBase::New();
  threader->template ParallelizeImageRegion<3>(region, body, nullptr);
}
} // namespace

FloatVectorField::Pointer
readVelocityField(const std::string & path)
{
  return readImageFile<FloatVectorField>(path, "velocity field");
}

FloatScalarImage::Pointer
readMask(const std::string & path)
{
  if (path == "null")
  {
    // A null mask means that every voxel counts; run and largestSquaredNorm test for it before
    // they use the mask.
    return nullptr;
  }
  return readImageFile<FloatScalarImage>(path, "mask");
}

void
checkMaskGrid(const FloatVectorField * field, const FloatScalarImage * mask)
{
  // Origin and spacing may differ by a fraction of the field's spacing along the same axis,
  // direction entries by an absolute amount. With a tolerance of 1e-6 and a spacing of 2, origins
  // up to 2e-6 apart still match. A NaN fails the comparison and so counts as a different grid.
  const double tolerance          = itk::ImageToImageFilterCommon::GetGlobalDefaultCoordinateTolerance();
  const double directionTolerance = itk::ImageToImageFilterCommon::GetGlobalDefaultDirectionTolerance();
  // The regions have to be equal in start index as well as size, because the mask is read with the
  // field's own subregions.
  bool         same               = field->GetLargestPossibleRegion() == mask->GetLargestPossibleRegion();
  for (unsigned int i = 0; i < 3 && same; ++i)
  {
    const double scale = field->GetSpacing()[i];
    same               = std::abs(field->GetOrigin()[i] - mask->GetOrigin()[i]) <= tolerance * scale &&
           std::abs(field->GetSpacing()[i] - mask->GetSpacing()[i]) <= tolerance * scale;
    for (unsigned int j = 0; j < 3 && same; ++j)
    {
      same = std::abs(field->GetDirection()[i][j] - mask->GetDirection()[i][j]) <= directionTolerance;
    }
  }
  if (!same)
  {
    throw std::runtime_error("The mask does not lie on the velocity field's voxel grid (size, origin, spacing and "
                             "direction must be the same).");
  }
}

FloatVectorField::Pointer
scaleField(const FloatVectorField * field, float factor)
{
  const RegionType region = field->GetLargestPossibleRegion();
  auto             scaled = FloatVectorField::New();
  scaled->SetRegions(region);
  scaled->SetSpacing(field->GetSpacing());
  scaled->SetOrigin(field->GetOrigin());
  scaled->SetDirection(field->GetDirection());
  scaled->Allocate();

  parallelOverRegion(region,
                     [field, factor, &scaled](const RegionType & part)
                     {
                       itk::ImageRegionConstIterator<FloatVectorField> in(field, part);
                       itk::ImageRegionIterator<FloatVectorField>      out(scaled, part);
                       for (; !in.IsAtEnd(); ++in, ++out)
                       {
                         FloatVectorField::PixelType v = in.Get();
                         for (unsigned int i = 0; i < 3; ++i)
                         {
                           // The product is rounded to single precision. One that overflows to
                           // infinity makes planSteps throw if its voxel takes part in the largest
                           // norm.
                           v[i] *= factor;
                         }
                         out.Set(v);
                       }
                     });
  return scaled;
}

double
smallestSpacing(const FloatVectorField * field)
{
  double h = field->GetSpacing()[0];
  for (unsigned int i = 1; i < 3; ++i)
  {
    if (field->GetSpacing()[i] < h)
    {
      h = field->GetSpacing()[i];
    }
  }
  return h;
}

float
largestSquaredNorm(const FloatVectorField * field, const FloatScalarImage * mask)
{
  // Field and mask are walked in parallel over the same subregion, so their grids must agree
  // before the loop starts.
  if (mask != nullptr)
  {
    checkMaskGrid(field, mask);
  }
  // Starting from 0 gives the result for a zero field and for a mask that selects nothing.
  float      largest = 0.0f;
  std::mutex largestMutex;
  parallelOverRegion(field->GetRequestedRegion(),
                     [field, mask, &largest, &largestMutex](const RegionType & part)
                     {
                       // Each subregion keeps its own maximum and takes the lock once at its end,
                       // not at every voxel.
                       float                                           local = 0.0f;
                       itk::ImageRegionConstIterator<FloatVectorField> it(field, part);
                       itk::ImageRegionConstIterator<FloatScalarImage> inMask;
                       if (mask != nullptr)
                       {
                         inMask = itk::ImageRegionConstIterator<FloatScalarImage>(mask, part);
                       }
                       for (; !it.IsAtEnd(); ++it)
                       {
                         if (mask != nullptr)
                         {
                           // The same rule as in countInside: strictly above 0 is inside, while 0,
                           // negative values and NaN are outside.
                           const bool inside = inMask.Get() > 0.0f;
                           // Advances before the test can skip the voxel; after the continue, the
                           // mask would fall behind the field.
                           ++inMask;
                           if (!inside)
                           {
                             continue;
                           }
                         }
                         // Squared in double from the widened components, kept in single precision.
                         const FloatVectorField::PixelType & v     = it.Get();
                         double                              norm2 = 0.0;
                         for (unsigned int i = 0; i < 3; ++i)
                         {
                           norm2 += static_cast<double>(v[i]) * static_cast<double>(v[i]);
                         }
                         const float n2 = static_cast<float>(norm2);
                         // A NaN is never greater and would pass unnoticed here, which is why run
                         // counts the vectors that are not finite beforehand.
                         if (n2 > local)
                         {
                           local = n2;
                         }
                       }
                       const std::lock_guard<std::mutex> lock(largestMutex);
                       if (local > largest)
                       {
                         largest = local;
                       }
                     });
  return largest;
}

std::size_t
countNonFinite(const FloatVectorField * field)
{
  std::size_t count = 0;
  for (itk::ImageRegionConstIterator<FloatVectorField> it(field, field->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    const FloatVectorField::PixelType & v = it.Get();
    // A vector counts once, however many of its components are not finite.
    count += (std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2])) ? 0 : 1;
  }
  return count;
}

std::size_t
countInside(const FloatScalarImage * mask)
{
  std::size_t count = 0;
  for (itk::ImageRegionConstIterator<FloatScalarImage> it(mask, mask->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    count += it.Get() > 0.0f ? 1 : 0;
  }
  return count;
}

StepPlan
planSteps(float m2, double h, bool forwardEuler)
{
  // The squared ratio of the largest vector to the smallest spacing, which measures the
  // displacement in voxels at its worst.
  const float q = static_cast<float>(static_cast<double>(m2) / (h * h));
  if (!std::isfinite(q))
  {
    throw std::runtime_error("The velocity field's largest norm relative to its smallest spacing is not finite.");
  }
  StepPlan plan;
  // Squaring truncates log2(m/h) + 2.5. With m = 4 and h = 1, q is 16, the sum is 2 + 2.5 = 4.5,
  // so N = 4 and the divisor is 16, which leaves a largest step of 0.25 spacings. Whenever N is
  // above 0, the largest step lies between about 0.18 and 0.35 spacings. The bound holds for the
  // voxels that went into m2; vectors outside the mask may exceed it.
  if (!forwardEuler)
  {
    // log2(m/h) + 2.5 from the single-precision logarithm of q = (m/h)^2.
    const double steps = 0.5 * static_cast<double>(std::log(q)) / 0.6931471805599453 + 2.0 + 0.5;
    // A zero field gives log(0) = -infinity, and a negative count means no squaring at all.
    plan.numberOfSteps = steps > 0.0 ? static_cast<unsigned int>(steps) : 0u;
    // 2^N exactly; a 32-bit shift would overflow from N = 31 on.
    plan.divisor = std::ldexp(1.0f, static_cast<int>(plan.numberOfSteps));
  }
  else
  {
    // Twice the ratio, rounded half up, keeps a step near half a spacing. A ratio of 3.3 gives
    // 6.6, hence 7 steps of about 0.47 spacings; a ratio of 0.2 gives 0.4 and rounds to no step.
    const float  twiceRatio = 2.0f * std::sqrt(q);
    const double steps      = std::floor(static_cast<double>(twiceRatio) + 0.5);
    // Tested while still a double, because converting a value beyond the range of unsigned int is
    // undefined.
    if (steps > static_cast<double>(std::numeric_limits<unsigned int>::max()))
    {
      throw std::runtime_error("The velocity field is too large for its grid spacing: forward Euler would need more "
                               "steps than can be counted.");
    }
    plan.numberOfSteps = static_cast<unsigned int>(steps);
    plan.divisor       = static_cast<float>(plan.numberOfSteps);
  }
  return plan;
}

FloatScalarImage::Pointer
logJacobianMap(const FloatVectorField * field, const StepPlan & plan, bool forwardEuler)
{
  using DividerType     = itk::DivideByConstantImageFilter<FloatVectorField, float, FloatVectorField>;
  using ScalarWarpType  = itk::WarpImageFilter<FloatScalarImage, FloatScalarImage, FloatVectorField>;
  using VectorWarpType  = itk::WarpVectorImageFilter<FloatVectorField, FloatVectorField, FloatVectorField>;
  using ExpType         = itk::ExpImageFilter<FloatScalarImage, FloatScalarImage>;
  using LogType         = itk::LogImageFilter<FloatScalarImage, FloatScalarImage>;
  using ScalarAdderType = itk::AddImageFilter<FloatScalarImage, FloatScalarImage, FloatScalarImage>;
  using VectorAdderType = itk::AddImageFilter<FloatVectorField, FloatVectorField, FloatVectorField>;

  // The step field w = f / d; a zero divisor is refused here.
  auto divider = DividerType::New();
  divider->SetInput(field);
  divider->SetConstant(plan.divisor);
  divider->Update();
  FloatVectorField::Pointer step = divider->GetOutput();
  // The step field has to outlive the divider, which is released on the next line.
  step->DisconnectPipeline();
  divider = nullptr;

  // First-order log-Jacobian of one step.
  const FloatScalarImage::Pointer initialMap = Divergence<FloatVectorField, FloatScalarImage>(step);
  // Both names start on the same image. Later sums are new images assigned to map, so initialMap
  // keeps the one-step values that the Euler branch samples again and again.
  FloatScalarImage::Pointer       map        = initialMap;
  // With no squaring the divisor is 1, so the result is the divergence of the undivided field.
  if (plan.numberOfSteps == 0)
  {
    return map;
  }

  // Created once, re-fed at every step.
  auto scalarWarp = ScalarWarpType::New();
  scalarWarp->SetOutputOrigin(step->GetOrigin());
  scalarWarp->SetOutputSpacing(step->GetSpacing());
  scalarWarp->SetOutputDirection(step->GetDirection());
  // Suits the squaring branch, which warps a Jacobian; the Euler branch warps a logarithm and
  // replaces the value by 0.
  scalarWarp->SetEdgePaddingValue(1.0f);
  auto vectorWarp = VectorWarpType::New();
  vectorWarp->SetOutputOrigin(field->GetOrigin());
  vectorWarp->SetOutputSpacing(field->GetSpacing());
  vectorWarp->SetOutputDirection(field->GetDirection());
  auto exp         = ExpType::New();
  auto log         = LogType::New();
  auto scalarAdder = ScalarAdderType::New();
  auto vectorAdder = VectorAdderType::New();

  // displacement + input(x + displacement(x)), a new field out of the pipeline.
  const auto composeStep = [&vectorWarp, &vectorAdder](const FloatVectorField::Pointer & input,
                                                       const FloatVectorField::Pointer & displacement,
                                                       const FloatVectorField::Pointer & base)
  {
    // The warp samples input at x + displacement(x), and base is added to that. Callers may pass
    // one field in several roles, since none of the arguments is written to.
    vectorWarp->SetInput(input);
    vectorWarp->SetDisplacementField(displacement);
    vectorWarp->GetOutput()->SetRequestedRegion(input->GetRequestedRegion());
    vectorWarp->Update();
    vectorAdder->SetInput1(base);
    vectorAdder->SetInput2(vectorWarp->GetOutput());
    vectorAdder->Update();
    FloatVectorField::Pointer sum = vectorAdder->GetOutput();
    // Detaching makes the filter allocate a new output next time. Without it, the next call would
    // write into the field the caller still holds.
    sum->DisconnectPipeline();
    return sum;
  };
  const auto accumulate = [&scalarAdder, &map](itk::ImageSource<FloatScalarImage> * term)
  {
    // The term needs no update of its own: the adder's Update pulls it through the filters before
    // it, here the warp and, when squaring, the logarithm.
    scalarAdder->SetInput1(term->GetOutput());
    scalarAdder->SetInput2(map);
    scalarAdder->Update();
    map = scalarAdder->GetOutput();
    // The sum becomes an input of this same adder in the next call, so it must no longer be the
    // adder's own output.
    map->DisconnectPipeline();
  };

  if (!forwardEuler)
  {
    // Squaring: L <- L + log(J(x + w(x))) with J = exp(L), then w <- w + w(x + w(x)).
    // Padding J with 1 outside the image adds nothing there.
    exp->SetInput(map);
    // The logarithms are added up, but it is the Jacobian that gets interpolated, so the map is
    // exponentiated before each warp.
    exp->Update();
    FloatScalarImage::Pointer jacobian = exp->GetOutput();
    jacobian->DisconnectPipeline();
    // Each pass doubles the part of the flow that map describes. With N = 2, map starts at the
    // step f/4, the pass k = 0 brings it to f/2 and k = 1 to f.
    for (unsigned int k = 0; k < plan.numberOfSteps; ++k)
    {
      scalarWarp->SetInput(jacobian);
      scalarWarp->SetDisplacementField(step);
      log->SetInput(scalarWarp->GetOutput());
      accumulate(log);
      if (k + 1 == plan.numberOfSteps)
      {
        break; // the last step field and exponential would not be used
      }
      // Comes after the accumulation, because map and step have to describe the same part of the
      // flow when they are combined; here the step catches up with the doubled map.
      step = composeStep(step, step, step);
      exp->SetInput(map);
      exp->Update();
      jacobian = exp->GetOutput();
      jacobian->DisconnectPipeline();
    }
  }
  else
  {
    // Euler steps along the flow: x_{k+1} = x_k + w(x_k), with D = x_k - x, and
    // L = sum over k = 0 .. N-1 of L0(x_k). Outside the image a step adds nothing.
    scalarWarp->SetEdgePaddingValue(0.0f);
    // The displacement after the first Euler step is the step field itself, as x_1 = x + w(x).
    FloatVectorField::Pointer displacement = step;
    // Starts at 1 because map already holds the term for k = 0. With N = 3, the loop adds L0(x_1)
    // and L0(x_2) and moves the positions on once in between.
    for (unsigned int k = 1; k < plan.numberOfSteps; ++k)
    {
      scalarWarp->SetOutputOrigin(step->GetOrigin());
      scalarWarp->SetOutputSpacing(step->GetSpacing());
      scalarWarp->SetOutputDirection(step->GetDirection());
      scalarWarp->SetInput(initialMap);
      scalarWarp->SetDisplacementField(displacement);
      scalarWarp->UpdateLargestPossibleRegion();
      // Adds the one-step map read at the current positions; unlike squaring, the sum itself is
      // never warped.
      accumulate(scalarWarp);
      if (k + 1 == plan.numberOfSteps)
      {
        break; // the next position would not be used
      }
      // D becomes D + w(x + D): the fixed step field is sampled at the positions reached so far,
      // and the step itself does not change.
      displacement = composeStep(step, displacement, displacement);
    }
  }
  return map;
}

FloatScalarImage::Pointer
computeLogJacobian(const FloatVectorField * velocity,
                   const FloatScalarImage * mask,
                   float                    scalingFactor,
                   bool                     forwardEuler)
{
  // Scaling comes before planning, so the step count fits the field that is really exponentiated.
  // A negative factor gives the map of the inverse flow.
  const FloatVectorField::Pointer scaled = scaleField(velocity, scalingFactor);
  const float                     m2     = largestSquaredNorm(scaled, mask);
  const double                    h      = smallestSpacing(scaled);
  const StepPlan                  plan   = planSteps(m2, h, forwardEuler);
  // The limit is applied here and not in planSteps or logJacobianMap, so a direct call of those
  // two is not bounded by it. A largest vector of 600 on a spacing of 1 asks for 1200 steps and is
  // refused, while exactly 1000 pass.
  if (forwardEuler && plan.numberOfSteps > maximumEulerSteps)
  {
    std::ostringstream message;
    message << "Forward Euler would take " << plan.numberOfSteps << " steps (twice the largest vector, "
            << std::sqrt(m2) << ", over the smallest spacing, " << h << "); at most " << maximumEulerSteps
            << " are taken: scale the field down with -s or use scaling and squaring (-z 0).";
    throw std::runtime_error(message.str());
  }
  return logJacobianMap(scaled, plan, forwardEuler);
}

void
writeMap(const FloatScalarImage * map, const std::string & path)
{
  auto writer = itk::ImageFileWriter<FloatScalarImage>::New();
  writer->SetInput(map);
  writer->SetFileName(path);
  const zem::QuietErrorStream quiet;
  try
  {
    writer->Update();
  }
  catch (const itk::ExceptionObject & error)
  {
    throw std::runtime_error("Could not write the map \"" + path + "\": " + shortReason(error) + ".");
  }
  // A write that raised no exception is still checked against the map, and a fault found this way
  // gives the same kind of message.
  const std::string fault = zem::writtenImageFault(map, path);
  if (!fault.empty())
  {
    throw std::runtime_error("Could not write the map \"" + path + "\": " + fault + ".");
  }
}

namespace
{
// The map goes to a temporary name next to the output and is renamed into place once
// complete; a trial write of a tiny map first finds a format that cannot hold it, or a
// place that cannot take it, before the computation.
void
checkOutputPath(const Param & param)
{
  namespace fs = std::filesystem;
  std::error_code error;
  for (const std::string & input : { param.inputVelocityFieldPath, param.maskImagePath })
  {
    // Compares the files themselves, so two spellings of one path are recognised. The overload
    // with an error code returns false for a path that does not exist, such as "null" or an output
    // still to be created, instead of throwing.
    if (fs::equivalent(input, param.outputImagePath, error))
    {
      throw std::runtime_error("The map \"" + param.outputImagePath + "\" would overwrite the input \"" + input +
                               "\".");
    }
  }
  const std::string target = zem::resolveOutputPath(param.outputImagePath);
  if (fs::exists(target, error) && !fs::is_regular_file(target, error))
  {
    throw std::runtime_error("Could not write the map \"" + param.outputImagePath + "\": it is not a regular file.");
  }
  // Nothing commits this trial, so the tiny map is not put in place under the output's name.
  zem::StagedOutputs         trial;
  auto                       tiny = FloatScalarImage::New();
  FloatScalarImage::SizeType size;
  size.Fill(2);
  tiny->SetRegions(size);
  // Eight voxels, set to 0 so that defined values are written.
  tiny->Allocate(true);
  const std::string staged = trial.Stage(param.outputImagePath, "the map " + param.outputImagePath);
  try
  {
    writeMap(tiny, staged);
  }
  catch (const std::exception & e)
  {
    std::string message = e.what();
    // The message names the temporary file; each occurrence is replaced by the path the user gave.
    for (std::string::size_type at = message.find(staged); at != std::string::npos; at = message.find(staged))
    {
      message.replace(at, staged.size(), param.outputImagePath);
    }
    throw std::runtime_error(message);
  }
}
} // namespace

int
run(const Param & param)
{
  // Declared outside the try block, so it is still alive while an error is being reported.
  zem::StagedOutputs outputs;
  try
  {
    // Comes first, so that an output that cannot be written is reported before any input is
    // loaded.
    checkOutputPath(param);
    const FloatVectorField::Pointer velocity = readVelocityField(param.inputVelocityFieldPath);
    const std::size_t               broken   = countNonFinite(velocity);
    if (broken > 0)
    {
      throw std::runtime_error("The velocity field \"" + param.inputVelocityFieldPath + "\" holds " +
                               std::to_string(broken) + " vectors that are not finite.");
    }
    const FloatScalarImage::Pointer mask = readMask(param.maskImagePath);
    if (mask)
    {
      // largestSquaredNorm repeats this check, but only after the field has been scaled; here a
      // wrong mask stops the run early.
      checkMaskGrid(velocity, mask);
      // Without a selected voxel the largest norm would be 0, and the step plan would ignore how
      // large the field is.
      if (countInside(mask) == 0)
      {
        throw std::runtime_error("The mask \"" + param.maskImagePath + "\" holds no voxel above 0.");
      }
    }
    const FloatScalarImage::Pointer map =
      computeLogJacobian(velocity, mask, param.scalingFactor, param.numericalScheme);
    std::size_t notFinite = 0;
    for (itk::ImageRegionConstIterator<FloatScalarImage> it(map, map->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
    {
      notFinite += std::isfinite(it.Get()) ? 0 : 1;
    }
    if (notFinite > 0)
    {
      // A Jacobian that single precision rounds to 0 (or overflows): a field far too large
      // for its grid.
      throw std::runtime_error("The log-Jacobian map is not finite in " + std::to_string(notFinite) +
                               " voxels: the field is too large for its grid to be exponentiated in single "
                               "precision.");
    }
    writeMap(map, outputs.Stage(param.outputImagePath, "the map " + param.outputImagePath));
    // Reached only when writeMap has returned normally; an exception before this point skips the
    // commit.
    outputs.Commit();
  }
  catch (const itk::ExceptionObject & error)
  {
    // This handler has to precede the one for std::exception, its base class. The description
    // leaves out the source location that what() would put in front.
    std::cerr << "Error: " << error.GetDescription() << std::endl;
    return 1;
  }
  catch (const std::exception & error)
  {
    std::cerr << "Error: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
} // namespace ferrow
