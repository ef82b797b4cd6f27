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

  /** One call's passes: the grid, the kernels, the bands of rows of the work units, and where
   * each pass keeps its rows. */
  struct BandLayout
  {
    SizeValueType              rowLength{ 0 };
    SizeValueType              rows{ 0 };
    SizeValueType              planes{ 0 };
    CoefficientList            kernel0;
    CoefficientList            kernel1;
    CoefficientList            kernel2;
    SizeValueType              radius0{ 0 };
    SizeValueType              radius1{ 0 };
    SizeValueType              radius2{ 0 };
    SizeValueType              units{ 0 };
    std::vector<SizeValueType> first;
    SizeValueType              unshared{ 0 };
    std::vector<SizeValueType> slotOfRow;
    SizeValueType              shared{ 0 };
    SizeValueType              stride{ 0 };
    SizeValueType              ringPlanes{ 0 };
    ScalarType *               sharedRows{ nullptr };
    ScalarType *               ownRows{ nullptr };
    ScalarType *               ring{ nullptr };
    ScalarType *               values{ nullptr };
    const ScalarType *         sum{ nullptr };

    /** Row y of plane z of a field's buffer, or null without one. */
    const ScalarType *
    InputRow(const ScalarType * buffer, SizeValueType z, SizeValueType y) const
    {
      return buffer ? buffer + (z * rows + y) * rowLength : nullptr;
    }

    /** The axis-0 result of row y of plane z, wherever it is kept. */
    const ScalarType *
    Axis0Row(SizeValueType z, SizeValueType y) const
    {
      return slotOfRow[y] == unshared ? ownRows + y * stride : sharedRows + (z * shared + slotOfRow[y]) * stride;
    }

    /** The axis-0 and axis-1 result of row y of plane z, in the ring. */
    ScalarType *
    RingRow(SizeValueType z, SizeValueType y) const
    {
      return ring + ((z % ringPlanes) * rows + y) * stride;
    }
  };

  /** A work unit's own scratch: each row is first copied with its border voxels repeated, so
   * every axis-0 tap reads a plain shifted row. */
  struct UnitBuffers
  {
    std::vector<ScalarType>         padded;
    std::vector<const ScalarType *> taps0;
    std::vector<const ScalarType *> sources;
    std::vector<ScalarType *>       outs;
  };

  /** Throws unless the field and the variances are given and the addend fits the field. */
  void
  CheckArguments(const FieldType * field, const double * variances, const FieldType * addend) const;

  /** The grid, kernels, bands and shared-row slots of a call, so that the stages share them. */
  BandLayout
  LayOutBands(const FieldType * field, const double * variances) const;

  /** Points the layout at the pass buffer and the fields, with rows on 64-byte boundaries. */
  void
  PlaceRows(FieldType * field, const FieldType * addend, BandLayout & layout);

  /** A unit's scratch for the layout's kernels, allocated once per unit and pass. */
  UnitBuffers
  BuffersOfUnit(const BandLayout & layout) const;

  /** target = row y of plane z of the field (plus the addend) smoothed along axis 0. */
  void
  SmoothInputRowAlongAxis0(const BandLayout & layout,
                           UnitBuffers &      buffers,
                           SizeValueType      z,
                           SizeValueType      y,
                           ScalarType *       target) const;

  /** Axis 0 of the shared rows of unit u's planes, done before any unit overwrites them. */
  void
  SmoothSharedRows(const BandLayout & layout, SizeValueType u) const;

  /** The sweep of unit u along axis 2: every plane of its band through all three passes. */
  void
  SweepBand(const BandLayout & layout, SizeValueType u) const;

  /** Axis 1 of lines rows of plane z from row y into the ring, from the axis-0 results. */
  void
  SmoothGroupAlongAxis1(const BandLayout & layout,
                        UnitBuffers &      buffers,
                        SizeValueType      z,
                        SizeValueType      y,
                        SizeValueType      lines) const;

  /** Axis 2 of row row of the planes [written, until), from the ring back into the field. */
  void
  WriteReadyPlanes(const BandLayout & layout,
                   UnitBuffers &      buffers,
                   SizeValueType      row,
                   SizeValueType      written,
                   SizeValueType      until) const;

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
