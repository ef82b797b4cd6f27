#ifndef itkLCCTermsKernels_h
#define itkLCCTermsKernels_h

#include <cstddef>
#include <cstdint>

namespace itk
{
namespace simd
{
/** The boundary treatment of one smoothed moment: a value v stays where v * scale + shift
 * exceeds 0.07 and v is not zero, and becomes smallest elsewhere. */
struct MomentLevels
{
  double scale;
  double shift;
  double smallest;
};

/** The derivative taps (below, at and above the voxel) along each index axis, and the
 * direction matrix that turns index axes into physical ones. */
struct GradientTermsGeometry
{
  double coefficients[3][3];
  double direction[3][3];
};

/** One line of the gradient terms: the offsets of the neighbours below and above along y
 * and z (0 where the line lies on the grid's border: the voxel stands in for its missing
 * neighbour), and whether the line's first and last voxels lie on the grid's borders
 * along x. */
struct GradientTermsLine
{
  std::ptrdiff_t below[3];
  std::ptrdiff_t above[3];
  bool           startsAtBorder;
  bool           endsAtBorder;
};

/** The gradient terms of count voxels of one line from the warped images F and M (both at
 * the line's first voxel): each gradient as the single-precision gradient filter forms it
 * (central differences summed in double, rounded to single precision, rotated to physical
 * axes and rounded again), then G_F F, G_M M and G_M F - G_F M into the vectors of three
 * doubles at T1, T2 and T3. Nothing is fused, so every target gives the same values. */
void
GradientTermsOfLine(const GradientTermsGeometry & geometry,
                    const GradientTermsLine &     line,
                    const double *                F,
                    const double *                M,
                    double *                      T1,
                    double *                      T2,
                    double *                      T3,
                    std::size_t                   count);

/** The products F F and M M of count voxels of the warped images, in place: the first two
 * moments before their smoothing, as the warp forms them. */
void
SquaresOfVoxels(double * F, double * M, std::size_t count);

/** The local moments and gradient terms of count voxels of one line centred on the local
 * means mF = G(F) and mM = G(M) (all at the line's first voxel): A - mF^2, B - mM^2 and
 * C - mF mM into A, B and C, and T1 - mF grad mF, T2 - mM grad mM and
 * T3 - (mF grad mM - mM grad mF) into T1, T2 and T3, the gradients of the means formed as
 * GradientTermsOfLine forms those of F and M (smoothing and differencing commute, so that
 * grad mF stands for G(grad F)). Nothing is fused, so every target gives the same values. */
void
CentredTermsOfLine(const GradientTermsGeometry & geometry,
                   const GradientTermsLine &     line,
                   const double *                meanF,
                   const double *                meanM,
                   double *                      A,
                   double *                      B,
                   double *                      C,
                   double *                      T1,
                   double *                      T2,
                   double *                      T3,
                   std::size_t                   count);

/** The normaliser D = sqrt(a) sqrt(b) of count voxels, a and b the moments A and B after
 * their boundary treatment when levels is not null (levels[0] for A, levels[1] for B),
 * the square root of a value that is not positive (or NaN) taken as zero. D may be
 * neither A nor B. */
void
NormaliserOfVoxels(const double * A, const double * B, double * D, std::size_t count, const MomentLevels * levels);

/** The last pass over count voxels: rho = c / d into C and the force p + q into the vectors
 * T1, with p = T3 / d and q = T1 / a - T2 / b component by component, a, b, c and d the
 * moments A, B, C and the normaliser D after their boundary treatment when levels is not
 * null (levels[0] to levels[3]). A zero denominator gives the infinity or NaN of the
 * division. */
void
ForceOfVoxels(const double *       A,
              const double *       B,
              double *             C,
              const double *       D,
              double *             T1,
              const double *       T2,
              const double *       T3,
              std::size_t          count,
              const MomentLevels * levels);

/** The sums of one line of the update: rho^2 and the squared update over the voxels kept,
 * added in scan order, and how many were kept. */
struct UpdateSums
{
  double        criterion{ 0.0 };
  double        change{ 0.0 };
  std::uint64_t kept{ 0 };
};

/** The updates of count voxels, force f and rho r: u = f / (sigmaI / r^2 + |f|^2) into the
 * vectors at out. A voxel whose mask byte is 0 (mask may be null), and one whose r^2 or
 * |u|^2 is not finite, gets the zero update and is left out of the sums. */
void
UpdateOfVoxels(const double *        force,
               const double *        rho,
               const unsigned char * mask,
               double                sigmaI,
               double *              out,
               std::size_t           count,
               UpdateSums &          sums);
} // namespace simd
} // namespace itk

#endif
