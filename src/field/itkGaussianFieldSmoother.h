#ifndef itkGaussianFieldSmoother_h
#define itkGaussianFieldSmoother_h

#include "itkMultiThreaderBase.h"
#include "itkObject.h"
#include "itkObjectFactory.h"

#include <algorithm>
#include <vector>

namespace itk
{
/** \class GaussianFieldSmoother
 * \brief Smooths a vector field in place with one discrete Gaussian pass per axis.
 *
 * The values are those of VectorNeighborhoodOperatorImageFilter run with a
 * GaussianOperator along axes 0, 1 and 2 in turn, up to fused multiply-adds: the same
 * coefficients, the taps summed in the same order from a zero start, and the nearest voxel of the buffered
 * region standing in for voxels outside it. The passes run on buffer pointers, line by
 * line, and the scratch field keeps its memory between calls, so a run of calls on one
 * grid allocates once. The result does not depend on the number of work units.
 *
 * The axis-0 and axis-1 passes run plane by plane into the scratch field, each plane's
 * first pass kept in cache for its second; the axis-2 pass writes back into the field,
 * which keeps its buffer.
 */
template<typename TField>
class ITK_TEMPLATE_EXPORT GaussianFieldSmoother : public Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(GaussianFieldSmoother);

  using Self         = GaussianFieldSmoother;
  using Superclass   = Object;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(GaussianFieldSmoother, Object);

  using FieldType       = TField;
  using FieldPointer    = typename FieldType::Pointer;
  using PixelType       = typename FieldType::PixelType;
  using ScalarType      = typename PixelType::ValueType;
  using CoefficientList = std::vector<ScalarType>;

  static constexpr unsigned int ImageDimension = FieldType::ImageDimension;

  /** Maximum truncation error and width (voxels) of the kernels, as the operator's. */
  itkSetMacro(MaximumError, double);
  itkGetConstMacro(MaximumError, double);
  itkSetMacro(MaximumKernelWidth, unsigned int);
  itkGetConstMacro(MaximumKernelWidth, unsigned int);

  /** Smooths field over its buffered region, axis d with variance variances[d] in voxels^2.
   * With an addend (buffered over the same region), field + addend is smoothed instead, the
   * sum formed voxel by voxel as the library's addition filter forms it, inside the first
   * pass rather than in a pass of its own. */
  void
  SmoothInPlace(FieldType * field, const double * variances, const FieldType * addend = nullptr);

  /** Work units of the passes (the multi-threader's default until set). */
  void
  SetNumberOfWorkUnits(ThreadIdType units);

  /** The field whose buffer the passes go through; by default one of the smoother's own.
   * A filter whose other scratch fields are idle while it smooths gives one of them, so
   * that one buffer serves both. Not null. */
  void
  SetScratchField(FieldType * scratch);

  /** Frees the scratch field's memory. */
  void
  ReleaseScratch();

  /** The operator's coefficients for one axis, from the tap at -radius to the one at +radius. */
  CoefficientList
  Coefficients(unsigned int direction, double variance) const;

protected:
  GaussianFieldSmoother();
  ~GaussianFieldSmoother() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

private:
  /** The axis-0 and axis-1 passes from in (plus addend, when given) to out, plane by plane. */
  void
  SmoothPlanes(const ScalarType *      in,
               const ScalarType *      addend,
               ScalarType *            out,
               const SizeValueType *   size,
               const CoefficientList & kernel0,
               const CoefficientList & kernel1);

  /** The axis-2 pass from in to out. */
  void
  SmoothAxis2(const ScalarType * in, ScalarType * out, const SizeValueType * size, const CoefficientList & kernel);

  /** target[e] = the kernel's taps applied to sources[t][e], for e < length. */
  void
  Accumulate(ScalarType * target, const ScalarType * const * sources, const CoefficientList & kernel, SizeValueType length) const;

  /** Work units for pieces independent pieces of work. */
  SizeValueType
  NumberOfUnits(SizeValueType pieces) const;

  /** i clamped to [0, n - 1]: the nearest voxel stands in for one beyond the border. */
  static SizeValueType
  Clamp(OffsetValueType i, SizeValueType n)
  {
    return static_cast<SizeValueType>(
      std::min<OffsetValueType>(std::max<OffsetValueType>(i, 0), static_cast<OffsetValueType>(n) - 1));
  }

  FieldPointer                 m_Scratch;
  MultiThreaderBase::Pointer   m_Threader;
  double                       m_MaximumError{ 0.1 };
  unsigned int                 m_MaximumKernelWidth{ 30 };
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::GaussianFieldSmoother<VectorField>;

#endif
