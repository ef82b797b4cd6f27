#ifndef ostrandApplyTestSupport_h
#define ostrandApplyTestSupport_h

// Runs the application program and writes and reads the small synthetic inputs and
// outputs of its end-to-end tests.

#include "ostrandTestRun.h"

#include "framework/zemImageIO.h"
#include "zemPhantom.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkTransformFileWriter.h"

#include <cmath>
#include <iomanip>
#include <sstream>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace zemtest
{
inline RunResult
RunApplyIn(const std::string & folder, const std::vector<std::string> & args)
{
  return RunProgramIn(OSTRAND_APPLY_EXE, folder, args);
}

/** Writes an image of any pixel type; the format follows the extension. */
template<typename TImage>
void
WriteAny(const TImage * image, const std::string & path)
{
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetInput(image);
  writer->SetFileName(path);
  writer->Update();
}

template<typename TImage>
typename TImage::Pointer
ReadAny(const std::string & path)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(path);
  reader->Update();
  return reader->GetOutput();
}

inline void
WriteTransform(const itk::TransformBaseTemplate<double> * transform, const std::string & path)
{
  auto writer = itk::TransformFileWriterTemplate<double>::New();
  writer->SetFileName(path);
  writer->AddTransform(transform);
  writer->Update();
}

/** A vector field file, held past the transform that reads it. */
inline VectorField::ConstPointer
ReadField(const std::string & path)
{
  return zem::readDisplacementField<double>(path)->GetParametersAsVectorField();
}

/** Every file of a folder with its bytes: what a failed run must leave as it was. */
inline std::map<std::string, std::string>
FolderContents(const std::string & folder)
{
  std::map<std::string, std::string> contents;
  for (const auto & entry : std::filesystem::recursive_directory_iterator(folder))
  {
    contents[entry.path().string()] = entry.is_regular_file() ? ReadFile(entry.path().string()) : "<folder>";
  }
  return contents;
}

/** The largest displacement length over the voxels at least margin voxels inside. */
inline double
MaxNorm(const VectorField * field, unsigned int margin)
{
  return MaxFieldError(
    field, [](const VectorField::PointType &) { return Vec(0.0, 0.0, 0.0); }, margin);
}

/** The largest |a - b| over two fields on the same grid. */
inline double
MaxDifference(const VectorField * a, const VectorField * b)
{
  return MaxFieldError(a,
                       [b](const VectorField::PointType & p)
                       {
                         VectorField::IndexType index;
                         b->TransformPhysicalPointToIndex(p, index);
                         return b->GetPixel(index);
                       });
}

/** Root mean square of a - b over the voxels at least margin voxels inside. */
inline double
RmsDifference(const ScalarImage * a, const ScalarImage * b, unsigned int margin)
{
  ScalarImage::RegionType inner = a->GetLargestPossibleRegion();
  inner.ShrinkByRadius(margin);
  double      sum   = 0.0;
  std::size_t count = 0;
  for (itk::ImageRegionConstIteratorWithIndex<ScalarImage> it(a, inner); !it.IsAtEnd(); ++it)
  {
    const double d = it.Get() - b->GetPixel(it.GetIndex());
    sum += d * d;
    ++count;
  }
  return std::sqrt(sum / static_cast<double>(count));
}

/** A measured figure for the test report, in full precision. */
inline std::string
Figure(double value)
{
  std::ostringstream text;
  text << std::setprecision(6) << value;
  return text.str();
}

/** The number that follows label in text, or NaN. */
inline double
NumberAfter(const std::string & text, const std::string & label)
{
  const std::string::size_type at = text.find(label);
  return at == std::string::npos ? std::nan("") : std::stod(text.substr(at + label.size()));
}

/** The grid of the application tests: small, anisotropic, with a rotated direction. */
inline Grid
ApplyGrid(unsigned int size = 24)
{
  Grid g    = PhantomGrid(size);
  g.spacing = { { 1.0, 1.25, 0.75 } };
  g.rotated = true;
  return g;
}
} // namespace zemtest

#endif
