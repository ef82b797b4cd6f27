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
 * line, and their buffers keep their memory between calls, so a run of calls on one grid
 * allocates once. The result does not depend on the number of work units.
 *
 * The three passes run in one sweep along axis 2, so that the field is read once and
 * written once: each work unit holds a band of rows of every plane; a plane's band is
 * smoothed along axes 0 and 1 into a ring of a few planes more than the axis-2 kernel has
 * taps, and once the ring holds every tap of a plane's axis-2 pass, that plane's band is
 * written back into the field. The rows that another band's axis-1 taps reach are smoothed along
 * axis 0 beforehand, in a pass of their own, since their own unit overwrites them.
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
   * With an addend (another field, buffered over the same region), field + addend is
   * smoothed instead, the sum formed voxel by voxel as the library's addition filter forms
   * it, inside the first pass rather than in a pass of its own. */
  void
  SmoothInPlace(FieldType * field, const double * variances, const FieldType * addend = nullptr);

  /** Work units of the passes: the bands of rows they are split into, one per thread of the
   * multi-threader until set (or when set to 0). */
  void
  SetNumberOfWorkUnits(ThreadIdType units);

  /** A field whose buffer the passes may go through (they need a small part of it): a
   * filter whose other scratch fields are idle while it smooths gives one of them, so that
   * one buffer serves both. Without one, or when it is too small, the smoother's own buffer
   * serves. Not null. */
  void
  SetScratchField(FieldType * scratch);

  /** Frees the scratch field's memory and the smoother's own. */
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
  /** Lines of an axis-1 or axis-2 pass smoothed together, sharing their taps' loads. */
  static constexpr SizeValueType LinesPerGroup = 4;

  /** target = the source row (plus the added row, when given) smoothed along axis 0. padded
   * holds the row and its border voxels repeated; taps0 points at its shifted copies. */
  void
  SmoothRowAlongAxis0(const ScalarType *         source,
                      const ScalarType *         added,
                      ScalarType *               padded,
                      const ScalarType * const * taps0,
                      const CoefficientList &    kernel0,
                      SizeValueType              rowLength,
                      ScalarType *               target) const;

  /** The buffer of the passes, of at least scalars values: the scratch field's when it holds
   * as many, else the smoother's own. */
  ScalarType *
  PassBuffer(const FieldType * field, SizeValueType scalars);

  /** targets[j][e] = the kernel's taps applied to sources[j + t][e], for j < lines and
   * e < length. */
  void
  Accumulate(ScalarType * const *       targets,
             SizeValueType              lines,
             const ScalarType * const * sources,
             const CoefficientList &    kernel,
             SizeValueType              length) const;

  /** i clamped to [0, n - 1]: the nearest voxel stands in for one beyond the border. */
  static SizeValueType
  Clamp(OffsetValueType i, SizeValueType n)
  {
    return static_cast<SizeValueType>(
      std::min<OffsetValueType>(std::max<OffsetValueType>(i, 0), static_cast<OffsetValueType>(n) - 1));
  }

  FieldPointer                 m_Scratch;
  std::vector<ScalarType>      m_Buffer;
  MultiThreaderBase::Pointer   m_Threader;
  ThreadIdType                 m_NumberOfWorkUnits{ 0 };
  double                       m_MaximumError{ 0.1 };
  unsigned int                 m_MaximumKernelWidth{ 30 };
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::GaussianFieldSmoother<VectorField>;

#endif
