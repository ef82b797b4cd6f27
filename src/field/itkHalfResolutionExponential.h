#ifndef itkHalfResolutionExponential_h
#define itkHalfResolutionExponential_h

#include "field/itkExponentialDeformationFieldImageFilter.h"

#include "itkImageToImageFilter.h"

namespace itk
{
/** \class HalfResolutionExponential
 * \brief Displacement field of exp(v) (or exp(-v)) on v's grid, computed on a grid of twice
 * the spacing and interpolated back.
 *
 * v is sampled at every second voxel of each axis (the coarse grid: same origin and
 * directions, spacing doubled, floor(n / 2) + 1 samples, the last one taken at the grid's
 * last voxel when n is even), exponentiated there by ExponentialDeformationFieldImageFilter
 * (its automatic count, with the SquaringMargin given, counts in coarse voxels), and
 * interpolated linearly back onto v's grid: a voxel of even index takes its coarse sample,
 * one of odd index the mean of its two neighbours along that axis. For a field smooth over
 * several voxels this costs an eighth of the squarings and their memory, and differs from
 * the full-resolution exponential by the interpolation's error. The output is on v's
 * buffered region and keeps its buffer from one update to the next; the coarse fields are
 * freed at the end of each update.
 */
template<typename TField>
class ITK_TEMPLATE_EXPORT HalfResolutionExponential : public ImageToImageFilter<TField, TField>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(HalfResolutionExponential);

  using Self         = HalfResolutionExponential;
  using Superclass   = ImageToImageFilter<TField, TField>;
  using Pointer      = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(HalfResolutionExponential, ImageToImageFilter);

  using FieldType                              = TField;
  using FieldPointer                           = typename FieldType::Pointer;
  using RegionType                             = typename FieldType::RegionType;
  static constexpr unsigned int ImageDimension = FieldType::ImageDimension;
  using ExponentiatorType                      = ExponentialDeformationFieldImageFilter<FieldType, FieldType>;

  /** exp(-v) instead of exp(v). Off by default. */
  itkSetMacro(ComputeInverse, bool);
  itkGetConstMacro(ComputeInverse, bool);
  itkBooleanMacro(ComputeInverse);

  /** The squaring margin of the coarse exponential (see VelocityFieldExponential); 3 by
   * default. */
  itkSetMacro(SquaringMargin, unsigned int);
  itkGetConstMacro(SquaringMargin, unsigned int);

  /** The coarse grid's number of voxels along an axis of n voxels. */
  static SizeValueType
  CoarseLength(SizeValueType n)
  {
    return n / 2 + 1;
  }

  /** Frees every buffer the filter keeps, the output's included. */
  void
  ReleaseBuffers();

protected:
  HalfResolutionExponential();
  ~HalfResolutionExponential() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** The whole input: every voxel of the coarse grid reads one of it. */
  void
  GenerateInputRequestedRegion() override;

  /** The output on the input's buffered region. */
  void
  EnlargeOutputRequestedRegion(DataObject * output) override;

  void
  GenerateData() override;

private:
  /** v at every second voxel into m_Coarse. */
  void
  Decimate(const FieldType * input);

  /** The coarse exponential interpolated onto the input's grid, into m_Result. */
  void
  Interpolate(const FieldType * coarse, const FieldType * input);

  bool                                m_ComputeInverse{ false };
  unsigned int                        m_SquaringMargin{ 3 };
  FieldPointer                        m_Coarse;
  typename ExponentiatorType::Pointer m_Exponentiator;
  // Grafted onto the output at each update: the output's buffer lasts across updates.
  FieldPointer m_Result;
};
} // namespace itk

#include "field/zemSharedTypes.h"

extern template class itk::HalfResolutionExponential<VectorField>;

#endif
