// Writes a synthetic registration pair with a known deformation into a folder:
//   fixed.mha                    a smooth texture at two scales inside a head-sized
//                                ellipsoid, exactly 0 outside it (single precision)
//   moving.mha                   the fixed image deformed by a smooth field of a few mm and
//                                multiplied by a smooth intensity bias of up to +-20 %
//   true_displacement_field.mha  the displacement u of the fixed grid, in mm, with
//                                moving(x + u(x)) = bias(x + u(x)) fixed(x)
// The deformation is analytic: moving(y) = bias(y) fixed(y + g(y)) for a sum of a few
// sinusoids g, and u solves u(x) = -g(x + u(x)), exactly to rounding, by fixed-point
// iteration on the formula rather than on a sampled field.
//
// usage: benchPair -o DIR [-s 181x217x181] [-p 1.0] [--seed N]

#include "framework/zemFileFormats.h"
#include "field/zemSharedTypes.h"

#include "itkImageFileWriter.h"
#include "itkImageScanlineIterator.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMultiThreaderBase.h"
#include "itkSmoothingRecursiveGaussianImageFilter.h"
#include "itkStatisticsImageFilter.h"

#include <tclap/CmdLine.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace
{
using RegionType = ScalarImage::RegionType;
using IndexType  = ScalarImage::IndexType;
using Vector3    = itk::Vector<double, 3>;

constexpr double pi = 3.14159265358979323846;

/** One sinusoidal mode of the deformation: amplitude (mm) times sin(k . (y - centre) + phase). */
struct Mode
{
  double amplitude[3];
  double direction[3];
  double wavelength; // mm
  double phase;
};

// Wavelengths of 45 to 70 mm and amplitudes of about 1 mm per mode: largest displacement of
// about 3 mm, largest gradient well below 1, so the map is invertible.
constexpr Mode modes[] = { { { 1.3, -0.65, 0.5 }, { 1.0, 0.3, 0.2 }, 70.0, 0.3 },
                           { { -0.4, 1.2, 0.55 }, { 0.2, 1.0, -0.4 }, 60.0, 1.1 },
                           { { 0.5, 0.3, -1.1 }, { -0.3, 0.2, 1.0 }, 55.0, 2.0 },
                           { { 0.55, 0.55, 0.55 }, { 0.6, -0.6, 0.5 }, 45.0, -0.7 } };

struct Geometry
{
  double spacing;
  double centre[3];
  double extent[3];

  Vector3
  Point(const IndexType & index) const
  {
    Vector3 p;
    for (unsigned int d = 0; d < 3; ++d)
    {
      p[d] = spacing * static_cast<double>(index[d]);
    }
    return p;
  }
};

/** g(y), the displacement that pulls the fixed image onto the moving grid. */
Vector3
PullField(const Geometry & geometry, const Vector3 & y)
{
  Vector3 g;
  g.Fill(0.0);
  for (const Mode & mode : modes)
  {
    const double norm     = std::sqrt(mode.direction[0] * mode.direction[0] + mode.direction[1] * mode.direction[1] +
                                  mode.direction[2] * mode.direction[2]);
    double       argument = mode.phase;
    for (unsigned int d = 0; d < 3; ++d)
    {
      argument += 2.0 * pi / mode.wavelength * mode.direction[d] / norm * (y[d] - geometry.centre[d]);
    }
    const double s = std::sin(argument);
    for (unsigned int d = 0; d < 3; ++d)
    {
      g[d] += mode.amplitude[d] * s;
    }
  }
  return g;
}

/** Multiplicative bias of the moving image, within [0.8, 1.2], varying over the whole image. */
double
Bias(const Geometry & geometry, const Vector3 & y)
{
  double t[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    t[d] = (y[d] - geometry.centre[d]) / geometry.extent[d];
  }
  return 1.0 + 0.2 * std::sin(pi * t[0] + 0.4) * std::cos(0.8 * pi * t[1] - 0.3) * std::cos(0.7 * pi * t[2] + 0.2);
}

/** Uniform in [-1, 1), a function of the voxel and the seed only (whatever the threads). */
double
Noise(std::uint64_t voxel, std::uint64_t seed)
{
  std::uint64_t z = voxel * 0x9E3779B97F4A7C15ULL + seed * 0xD1B54A32D192ED03ULL + 0x632BE59BD9B4E019ULL;
  z               = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z               = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z               = z ^ (z >> 31);
  return static_cast<double>(z >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

template<typename TImage>
typename TImage::Pointer
NewImage(const RegionType & region, double spacing)
{
  auto image = TImage::New();
  image->SetRegions(region);
  image->SetSpacing(spacing);
  image->Allocate(false);
  return image;
}

/** body(index, out iterator) for every voxel of image, in parallel. */
template<typename TImage, typename TBody>
void
ForEachVoxel(TImage * image, TBody body)
{
  itk::MultiThreaderBase::New()->ParallelizeImageRegion<3>(
    image->GetBufferedRegion(),
    [image, &body](const RegionType & piece)
    {
      for (itk::ImageScanlineIterator<TImage> it(image, piece); !it.IsAtEnd(); it.NextLine())
      {
        for (; !it.IsAtEndOfLine(); ++it)
        {
          body(it.GetIndex(), it);
        }
      }
    },
    nullptr);
}

/** White noise smoothed at sigma mm and scaled to unit standard deviation. */
ScalarImage::Pointer
Texture(const RegionType & region, double spacing, double sigma, std::uint64_t seed)
{
  auto                noise = NewImage<ScalarImage>(region, spacing);
  const ScalarImage * grid  = noise.GetPointer();
  ForEachVoxel(noise.GetPointer(),
               [grid, seed](const IndexType & index, itk::ImageScanlineIterator<ScalarImage> & it)
               { it.Set(Noise(static_cast<std::uint64_t>(grid->ComputeOffset(index)), seed)); });

  using SmootherType = itk::SmoothingRecursiveGaussianImageFilter<ScalarImage, ScalarImage>;
  auto smoother      = SmootherType::New();
  smoother->SetInput(noise);
  smoother->SetSigma(sigma);
  smoother->Update();
  ScalarImage::Pointer smooth = smoother->GetOutput();
  smooth->DisconnectPipeline();

  auto statistics = itk::StatisticsImageFilter<ScalarImage>::New();
  statistics->SetInput(smooth);
  statistics->Update();
  const double mean  = statistics->GetMean();
  const double scale = 1.0 / std::max(statistics->GetSigma(), 1e-30);
  ForEachVoxel(smooth.GetPointer(),
               [mean, scale](const IndexType &, itk::ImageScanlineIterator<ScalarImage> & it)
               { it.Set((it.Get() - mean) * scale); });
  return smooth;
}

template<typename TImage>
void
Write(const TImage * image, const std::string & path)
{
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetInput(image);
  writer->SetFileName(path);
  writer->UseCompressionOff();
  writer->Update();
}

bool
ParseSize(const std::string & text, IndexType & size)
{
  std::istringstream in(text);
  char               x1 = 0;
  char               x2 = 0;
  if (!(in >> size[0] >> x1 >> size[1] >> x2 >> size[2]) || x1 != 'x' || x2 != 'x' || !in.eof())
  {
    return false;
  }
  return size[0] > 0 && size[1] > 0 && size[2] > 0;
}
} // namespace

int
main(int argc, char ** argv)
{
  zem::registerImageFormats();

  std::string   folder;
  std::string   sizeText;
  double        spacing = 1.0;
  std::uint64_t seed    = 1;
  try
  {
    TCLAP::CmdLine                 cmd("Synthetic registration pair with a known deformation", ' ', "1.0");
    TCLAP::ValueArg<std::string>   folderArg("o", "output-folder", "Folder of the three files", true, "", "path", cmd);
    TCLAP::ValueArg<std::string>   sizeArg("s", "size", "Grid size in voxels", false, "181x217x181", "NxNxN", cmd);
    TCLAP::ValueArg<double>        spacingArg("p", "spacing", "Voxel size in mm", false, 1.0, "mm", cmd);
    TCLAP::ValueArg<unsigned long> seedArg("", "seed", "Seed of the texture", false, 1, "integer", cmd);
    cmd.parse(argc, argv);
    folder   = folderArg.getValue();
    sizeText = sizeArg.getValue();
    spacing  = spacingArg.getValue();
    seed     = seedArg.getValue();
  }
  catch (const TCLAP::ArgException & e)
  {
    std::cerr << "Error: " << e.error() << " for argument " << e.argId() << std::endl;
    return 1;
  }
  IndexType sizeIndex;
  if (!ParseSize(sizeText, sizeIndex) || !(spacing > 0.0))
  {
    std::cerr << "Error: the size must read like 181x217x181 and the spacing must be positive" << std::endl;
    return 1;
  }

  RegionType region;
  Geometry   geometry{};
  geometry.spacing = spacing;
  for (unsigned int d = 0; d < 3; ++d)
  {
    region.SetSize(d, static_cast<itk::SizeValueType>(sizeIndex[d]));
    geometry.extent[d] = spacing * static_cast<double>(sizeIndex[d]);
    geometry.centre[d] = 0.5 * spacing * static_cast<double>(sizeIndex[d] - 1);
  }

  try
  {
    // Fixed image: texture at 2 mm and 6 mm inside an ellipsoid with a soft 1.5 mm edge.
    const ScalarImage::Pointer fine   = Texture(region, spacing, 2.0, seed);
    const ScalarImage::Pointer coarse = Texture(region, spacing, 6.0, seed + 1000);
    auto                       fixed  = NewImage<ScalarImage>(region, spacing);
    const double radius[3] = { 0.42 * geometry.extent[0], 0.42 * geometry.extent[1], 0.42 * geometry.extent[2] };
    const double shortest  = std::min({ radius[0], radius[1], radius[2] });
    ForEachVoxel(fixed.GetPointer(),
                 [&](const IndexType & index, itk::ImageScanlineIterator<ScalarImage> & it)
                 {
                   const Vector3 p  = geometry.Point(index);
                   double        r2 = 0.0;
                   for (unsigned int d = 0; d < 3; ++d)
                   {
                     const double t = (p[d] - geometry.centre[d]) / radius[d];
                     r2 += t * t;
                   }
                   // Distance to the surface, in mm, measured along the shortest axis.
                   const double outside = (std::sqrt(r2) - 1.0) * shortest;
                   if (outside > 6.0)
                   {
                     it.Set(0.0);
                     return;
                   }
                   const double weight = 0.5 * (1.0 - std::tanh(outside / 1.5));
                   const double value  = 100.0 + 25.0 * fine->GetPixel(index) + 35.0 * coarse->GetPixel(index);
                   it.Set(weight * std::max(value, 0.0));
                 });

    // Moving image: moving(y) = bias(y) fixed(y + g(y)), fixed read by linear interpolation.
    auto interpolator = itk::LinearInterpolateImageFunction<ScalarImage, double>::New();
    interpolator->SetInputImage(fixed);
    auto moving = NewImage<FloatScalarImage>(region, spacing);
    ForEachVoxel(moving.GetPointer(),
                 [&](const IndexType & index, itk::ImageScanlineIterator<FloatScalarImage> & it)
                 {
                   const Vector3                   y = geometry.Point(index);
                   const Vector3                   g = PullField(geometry, y);
                   itk::ContinuousIndex<double, 3> source;
                   for (unsigned int d = 0; d < 3; ++d)
                   {
                     source[d] = (y[d] + g[d]) / spacing;
                   }
                   const double value =
                     interpolator->IsInsideBuffer(source) ? interpolator->EvaluateAtContinuousIndex(source) : 0.0;
                   it.Set(static_cast<float>(Bias(geometry, y) * value));
                 });

    // True field: x + u(x) = y with y + g(y) = x, so u(x) = -g(x + u(x)).
    auto       field = NewImage<VectorField>(region, spacing);
    std::mutex lock;
    double     largest       = 0.0;
    double     worstResidual = 0.0;
    itk::MultiThreaderBase::New()->ParallelizeImageRegion<3>(
      region,
      [&](const RegionType & piece)
      {
        double localLargest  = 0.0;
        double localResidual = 0.0;
        for (itk::ImageScanlineIterator<VectorField> it(field, piece); !it.IsAtEnd(); it.NextLine())
        {
          for (; !it.IsAtEndOfLine(); ++it)
          {
            const Vector3 x = geometry.Point(it.GetIndex());
            Vector3       u = -PullField(geometry, x);
            // A contraction: the largest gradient of g is well below 1.
            for (unsigned int k = 0; k < 100; ++k)
            {
              const Vector3 next = -PullField(geometry, x + u);
              const double  step = (next - u).GetNorm();
              u                  = next;
              if (step < 1e-12)
              {
                break;
              }
            }
            localResidual = std::max(localResidual, (u + PullField(geometry, x + u)).GetNorm());
            localLargest  = std::max(localLargest, u.GetNorm());
            it.Set(u);
          }
        }
        const std::lock_guard<std::mutex> guard(lock);
        largest       = std::max(largest, localLargest);
        worstResidual = std::max(worstResidual, localResidual);
      },
      nullptr);

    auto fixedFloat = NewImage<FloatScalarImage>(region, spacing);
    ForEachVoxel(fixedFloat.GetPointer(),
                 [&fixed](const IndexType & index, itk::ImageScanlineIterator<FloatScalarImage> & it)
                 { it.Set(static_cast<float>(fixed->GetPixel(index))); });

    Write(fixedFloat.GetPointer(), folder + "/fixed.mha");
    Write(moving.GetPointer(), folder + "/moving.mha");
    Write(field.GetPointer(), folder + "/true_displacement_field.mha");
    std::cout << "size " << sizeIndex[0] << "x" << sizeIndex[1] << "x" << sizeIndex[2] << std::endl;
    std::cout << "spacing_mm " << spacing << std::endl;
    std::cout << "largest_displacement_mm " << largest << std::endl;
    std::cout << "inversion_residual_mm " << worstResidual << std::endl;
  }
  catch (const itk::ExceptionObject & e)
  {
    std::cerr << "Error: " << e.GetDescription() << std::endl;
    return 1;
  }
  return 0;
}
