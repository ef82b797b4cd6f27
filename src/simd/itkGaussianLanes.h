#ifndef itkGaussianLanes_h
#define itkGaussianLanes_h

#include <cstddef>

namespace itk
{
namespace simd
{
/** The coefficients of the image library's zero-order recursive Gaussian along one axis
 * (its m_N0 to m_BM4), read from the filter by the caller. */
struct GaussianCoefficients
{
  double N0, N1, N2, N3, D1, D2, D3, D4, M1, M2, M3, M4, BN1, BN2, BN3, BN4, BM1, BM2, BM3, BM4;
};

/** Lines filtered together: independent recursions hide each other's latency, and along
 * the planes' axis, where every sample of a bundle is a separate read from memory, a
 * sample of 256 neighbouring bytes keeps more of those reads in flight than one of 128. */
constexpr unsigned int GaussianLanes = 32;

/** One bundle of GaussianLanes lines: sample i of lane l is data[i * dataStride + l] and
 * goes to dest[i * destStride + l]; causal and anti are scratch arrays of ln *
 * GaussianLanes doubles. */
struct LaneRun
{
  const double * data;
  std::size_t    dataStride;
  double *       dest;
  std::size_t    destStride;
  double *       causal;
  double *       anti;
  std::size_t    ln;
};

/** The library's causal and anti-causal recursions (FilterDataArray) on every lane of the
 * run: each lane sees the library's operations in its order, a product and the sum it
 * feeds possibly fused. dest may be data itself. ln must be at least four. */
void
FilterLanes(const GaussianCoefficients & k, const LaneRun & run);

/** FilterLanes for one of a sequence of runs read from memory: while it filters run, it
 * asks for the rows of the next one (next: its data, with run's stride and length; null
 * for none), which then come while this run is computed rather than a few samples ahead
 * of their use. The same values as FilterLanes. */
void
FilterLanesBeforeNext(const GaussianCoefficients & k, const LaneRun & run, const double * next);

/** FilterLanes for a run whose rows are in the cache: where the target has registers for
 * it, the recursions' history stays in them instead of being read back, which frees the
 * load ports. The same values as FilterLanes. */
void
FilterLanesInCache(const GaussianCoefficients & k, const LaneRun & run);

/** Row groups along axis 0: the lines of up to GaussianLanes neighbouring rows of a plane
 * of nc-component pixels (row l at plane + l * rowLen, n0 pixels), one bundle per
 * component, sample i of component c of row l at bundles[(c * n0 + i) * GaussianLanes + l].
 * The bundles' lanes past the last of the rows are zero. */
struct RowGroup
{
  double *     plane;
  std::size_t  rowLen;
  unsigned int nc;
  std::size_t  n0;
  unsigned int rows;
  double *     bundles;
};

/** Copies a row group from its plane into its bundles (toBundles) or back; the copy back
 * writes the rows' samples and nothing else. */
void
CopyRowGroup(const RowGroup & g, bool toBundles);
} // namespace simd
} // namespace itk

#endif
