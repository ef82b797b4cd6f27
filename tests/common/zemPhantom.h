#ifndef zemPhantom_h
#define zemPhantom_h

// A smooth textured phantom, a known smooth diffeomorphic displacement and the moving
// image that this displacement maps onto the phantom, for registration tests.
//
// Convention of the system: a displacement field u maps a fixed-grid point x to x + u(x)
// in the moving image, so a perfect registration of (fixed = phantom, moving) finds u
// with moving(x + u(x)) = phantom(x). Everything is evaluated analytically at the
// voxel's physical point: no resampling error enters the images.

#include "zemTestImages.h"

#include "itkImageRegionConstIteratorWithIndex.h"

#include <algorithm>
#include <cmath>

namespace zemtest
{
/** Normalised coordinates of a grid: q = (p - centre) / radius, about [-1, 1] inside. */
struct PhantomFrame
{
  ScalarImage::PointType centre;
  double                 radius{ 1.0 };
  double                 voxel{ 1.0 }; // smallest spacing: displacements are given in voxels of it

  explicit PhantomFrame(const Grid & g)
  {
    // The two opposite corner voxels of the grid, read from a 2-voxel grid with the same
    // corners, origin and direction.
    Grid corners = g;
    for (unsigned int d = 0; d < 3; ++d)
    {
      corners.size[d]    = 2;
      corners.spacing[d] = g.spacing[d] * (g.size[d] > 1 ? g.size[d] - 1 : 1);
    }
    auto                   image = MakeScalar(corners, [](const ScalarImage::PointType &) { return 0.0; });
    ScalarImage::IndexType first;
    ScalarImage::IndexType last;
    first.Fill(0);
    last.Fill(1);
    ScalarImage::PointType p0;
    ScalarImage::PointType p1;
    image->TransformIndexToPhysicalPoint(first, p0);
    image->TransformIndexToPhysicalPoint(last, p1);
    double halfExtent = std::abs(p1[0] - p0[0]);
    for (unsigned int d = 0; d < 3; ++d)
    {
      centre[d]  = 0.5 * (p0[d] + p1[d]);
      halfExtent = std::min(halfExtent, 0.5 * std::abs(p1[d] - p0[d]));
    }
    radius = halfExtent;
    voxel  = *std::min_element(g.spacing.begin(), g.spacing.end());
  }

  void
  Normalise(const ScalarImage::PointType & p, double q[3]) const
  {
    for (unsigned int d = 0; d < 3; ++d)
    {
      q[d] = (p[d] - centre[d]) / radius;
    }
  }
};

/** Phantom intensity: a background of 100, three smooth blobs and a sinusoidal texture
 * with wavelengths of about a third of the grid, so every region has gradients. With
 * `detail` non-zero, a finer texture of that amplitude (wavelengths of about a quarter of
 * the grid) is added: local-correlation criteria, blind to locally linear intensity
 * changes, need that curvature to see a displacement. */
inline double
PhantomValue(const PhantomFrame & frame, const ScalarImage::PointType & p, double detail = 0.0)
{
  double q[3];
  frame.Normalise(p, q);
  const auto blob = [&q](double a, double b, double c, double s)
  {
    const double r2 = (q[0] - a) * (q[0] - a) + (q[1] - b) * (q[1] - b) + (q[2] - c) * (q[2] - c);
    return std::exp(-r2 / (2.0 * s * s));
  };
  const double pi = 3.14159265358979323846;
  return 100.0 + 60.0 * blob(-0.3, 0.2, 0.1, 0.3) + 45.0 * blob(0.35, -0.25, -0.2, 0.25) -
         35.0 * blob(0.1, 0.4, -0.35, 0.2) +
         20.0 * std::sin(3.0 * pi * q[0] + 0.4) * std::sin(2.5 * pi * q[1] - 0.3) * std::cos(2.0 * pi * q[2] + 0.2) +
         12.0 * std::cos(2.0 * pi * (q[0] + q[1]) - 0.5) + 10.0 * std::sin(2.5 * pi * (q[1] - q[2]) + 0.7) +
         detail * std::sin(4.5 * pi * q[0] + 0.2) * std::cos(4.0 * pi * q[1] + 0.5) * std::sin(3.5 * pi * q[2] + 1.1);
}

/** Known displacement at p, in world units: smooth, vanishing at the grid's border,
 * at most `amplitude` voxels long and with spatial derivatives well below 1, so that
 * x -> x + u(x) is a diffeomorphism of the grid onto itself. */
inline VectorField::PixelType
KnownDisplacementAt(const PhantomFrame & frame, const ScalarImage::PointType & p, double amplitude)
{
  double q[3];
  frame.Normalise(p, q);
  const double pi       = 3.14159265358979323846;
  double       envelope = 1.0;
  for (double c : q)
  {
    envelope *= std::abs(c) < 1.0 ? std::cos(0.5 * pi * c) : 0.0;
  }
  // Each component at most amplitude / sqrt(3), so that the length is at most amplitude.
  const double a = amplitude * frame.voxel * envelope / std::sqrt(3.0);
  return Vec(a * std::sin(pi * q[1] + 0.9), a * std::cos(pi * q[2] - 0.4), a * std::sin(pi * q[0] + 1.3));
}

/** Smooth multiplicative intensity bias, 1 + bias * b(x) with |b| <= 1 (bias 0.2: ±20 %). */
inline double
BiasAt(const PhantomFrame & frame, const ScalarImage::PointType & p, double bias)
{
  double q[3];
  frame.Normalise(p, q);
  const double b = std::sin(0.6 * q[0] + 0.5 * q[1] - 0.4 * q[2] + 0.3);
  return 1.0 + bias * b;
}

/** The fixed image: the phantom sampled on the grid. */
inline ScalarImage::Pointer
MakePhantom(const Grid & g, double detail = 0.0)
{
  const PhantomFrame frame(g);
  return MakeScalar(g, [&frame, detail](const ScalarImage::PointType & p) { return PhantomValue(frame, p, detail); });
}

/** The known displacement u sampled on the grid. */
inline VectorField::Pointer
MakeKnownDisplacement(const Grid & g, double amplitude = 2.0)
{
  const PhantomFrame frame(g);
  return MakeField(
    g, [&frame, amplitude](const VectorField::PointType & p) { return KnownDisplacementAt(frame, p, amplitude); });
}

/** The moving image: moving(x + u(x)) = phantom(x), times the optional bias. At a grid
 * point y the preimage x with x + u(x) = y is found by fixed-point iteration, which
 * converges because u is a contraction. */
inline ScalarImage::Pointer
MakeWarpedPhantom(const Grid & g, double amplitude = 2.0, double bias = 0.0, double detail = 0.0)
{
  const PhantomFrame frame(g);
  return MakeScalar(g,
                    [&frame, amplitude, bias, detail](const ScalarImage::PointType & y)
                    {
                      ScalarImage::PointType x = y;
                      for (int k = 0; k < 100; ++k)
                      {
                        const VectorField::PixelType u      = KnownDisplacementAt(frame, x, amplitude);
                        double                       change = 0.0;
                        for (unsigned int d = 0; d < 3; ++d)
                        {
                          const double next = y[d] - u[d];
                          change            = std::max(change, std::abs(next - x[d]));
                          x[d]              = next;
                        }
                        if (change < 1e-13)
                        {
                          break;
                        }
                      }
                      return PhantomValue(frame, x, detail) * BiasAt(frame, y, bias);
                    });
}

/** Root mean square of |a(x) - b(x)| over the voxels at least `margin` voxels away from
 * every face of a's largest possible region. Both fields must share that region. */
inline double
RmsDistance(const VectorField * a, const VectorField * b, unsigned int margin = 4)
{
  VectorField::RegionType region = a->GetLargestPossibleRegion();
  for (unsigned int d = 0; d < 3; ++d)
  {
    region.SetIndex(d, region.GetIndex(d) + static_cast<VectorField::IndexValueType>(margin));
    region.SetSize(d, region.GetSize(d) > 2 * margin ? region.GetSize(d) - 2 * margin : 0);
  }
  if (region.GetNumberOfPixels() == 0)
  {
    return 0.0;
  }
  itk::ImageRegionConstIteratorWithIndex<VectorField> it(a, region);
  double                                              sum = 0.0;
  for (; !it.IsAtEnd(); ++it)
  {
    const VectorField::PixelType diff = it.Get() - b->GetPixel(it.GetIndex());
    sum += diff.GetSquaredNorm();
  }
  return std::sqrt(sum / static_cast<double>(region.GetNumberOfPixels()));
}

/** What a registration of the phantom pair on g leaves of the known displacement of the
 * given amplitude: the RMS distance of displacement to it, relative to that of no
 * displacement (1: nothing recovered, 0: all of it). */
inline double
RemainingOfKnownDisplacement(const VectorField * displacement, const Grid & g, double amplitude = 2.0)
{
  const auto known = MakeKnownDisplacement(g, amplitude);
  const auto zero  = MakeField(g, [](const VectorField::PointType &) { return Vec(0.0, 0.0, 0.0); });
  return RmsDistance(displacement, known) / RmsDistance(zero, known);
}

/** Largest |a(x) - b(x)| over a's largest possible region (b must cover it). */
inline double
MaxDistance(const VectorField * a, const VectorField * b)
{
  double                                              worst = 0.0;
  itk::ImageRegionConstIteratorWithIndex<VectorField> it(a, a->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    worst = std::max(worst, (it.Get() - b->GetPixel(it.GetIndex())).GetNorm());
  }
  return worst;
}

/** A new field a + w * b on a's grid (w = 0 gives a copy of a). */
inline VectorField::Pointer
ScaledSum(const VectorField * a, const VectorField * b, double w)
{
  auto out = VectorField::New();
  out->CopyInformation(a);
  out->SetRegions(a->GetLargestPossibleRegion());
  out->Allocate();
  itk::ImageRegionConstIteratorWithIndex<VectorField> it(a, a->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    out->SetPixel(it.GetIndex(), it.Get() + b->GetPixel(it.GetIndex()) * w);
  }
  return out;
}

/** Grid of the standard phantom pair: 40 voxels a side, unit spacing. */
inline Grid
PhantomGrid(unsigned int size = 40)
{
  Grid g;
  g.size   = { { size, size, size } };
  g.origin = { { -3.0, 2.0, 5.0 } };
  return g;
}
} // namespace zemtest

#endif
