#ifndef itkLCCFieldHelpers_hxx
#define itkLCCFieldHelpers_hxx

#include "itkLCCFieldHelpers.h"

#include "itkImageScanlineIterator.h"
#include "itkMath.h"
#include "itkMultiThreaderBase.h"
#include "itkNumericTraits.h"
#include "itkRecursiveGaussianImageFilter.h"

#include <mutex>
#include <type_traits>

namespace itk
{
namespace LCCFieldHelpersDetail
{
/** Splits the region into the multi-threader's default number of work units and runs body
 * on each piece. */
template<unsigned int VDimension, typename TBody>
void
ParallelizeRegion(const ImageRegion<VDimension> & region, TBody && body)
{
  if (region.GetNumberOfPixels() == 0)
  {
    return;
  }
  MultiThreaderBase::Pointer threader = MultiThreaderBase::New();
  threader->template ParallelizeImageRegion<VDimension>(region, std::forward<TBody>(body), nullptr);
}

template<typename TImageA, typename TImageB>
void
CheckOperands(const TImageA * a, const TImageB * b, const char * function)
{
  if (a == nullptr || b == nullptr)
  {
    itkGenericExceptionMacro(<< function << ": an operand is missing");
  }
  if (!b->GetBufferedRegion().IsInside(a->GetBufferedRegion()))
  {
    itkGenericExceptionMacro(<< function << ": the second operand is not buffered over the first operand's region "
                             << a->GetBufferedRegion() << " but over " << b->GetBufferedRegion());
  }
}

/** A new image of type TOutput with the regions and geometry of model, pixels not set. */
template<typename TOutput, typename TModel>
typename TOutput::Pointer
NewImageLike(const TModel * model)
{
  typename TOutput::Pointer result = TOutput::New();
  result->SetRegions(model->GetBufferedRegion());
  result->SetOrigin(model->GetOrigin());
  result->SetSpacing(model->GetSpacing());
  result->SetDirection(model->GetDirection());
  result->Allocate(false);
  return result;
}

/** result(x) = f(a(x), b(x)) over the result's buffered region, in parallel. */
template<typename TOutput, typename TImageA, typename TImageB, typename TFunction>
void
VoxelWise(TOutput * result, const TImageA * a, const TImageB * b, TFunction f)
{
  using RegionType = typename TOutput::RegionType;
  ParallelizeRegion(result->GetBufferedRegion(),
                    [result, a, b, f](const RegionType & region)
                    {
                      ImageScanlineConstIterator<TImageA> itA(a, region);
                      ImageScanlineConstIterator<TImageB> itB(b, region);
                      ImageScanlineIterator<TOutput>      itOut(result, region);
                      while (!itOut.IsAtEnd())
                      {
                        while (!itOut.IsAtEndOfLine())
                        {
                          itOut.Set(f(itA.Get(), itB.Get()));
                          ++itA;
                          ++itB;
                          ++itOut;
                        }
                        itA.NextLine();
                        itB.NextLine();
                        itOut.NextLine();
                      }
                    });
}

struct Add
{
  double
  operator()(double a, double b) const
  {
    return a + b;
  }
};

struct Subtract
{
  double
  operator()(double a, double b) const
  {
    return a - b;
  }
};

struct Multiply
{
  double
  operator()(double a, double b) const
  {
    return a * b;
  }
};

struct Divide
{
  double
  operator()(double a, double b) const
  {
    return a / b;
  }
};

/** Calls body with the functor of the operation code; codes other than 0, 1, 2 throw,
 * rather than leave the result's pixels unset. */
template<typename TBody>
void
DispatchOperation(int op, const char * function, TBody && body)
{
  switch (op)
  {
    case 0:
      body(Add{});
      break;
    case 1:
      body(Subtract{});
      break;
    case 2:
      body(Multiply{});
      break;
    default:
      itkGenericExceptionMacro(<< function << ": unknown operation code " << op
                               << " (0 addition, 1 subtraction, 2 multiplication)");
  }
}

template<typename TPixel>
constexpr unsigned int
NumberOfComponents()
{
  if constexpr (std::is_arithmetic<TPixel>::value)
  {
    return 1;
  }
  else
  {
    return TPixel::Dimension;
  }
}

/** Components i < n of a combined with the scalar b; the others stay those of a. */
template<typename TPixel, typename TFunction>
inline TPixel
CombineWithScalar(TPixel a, double b, unsigned int n, TFunction f)
{
  if constexpr (std::is_arithmetic<TPixel>::value)
  {
    (void)n;
    return static_cast<TPixel>(f(a, b));
  }
  else
  {
    for (unsigned int i = 0; i < n; ++i)
    {
      a[i] = f(a[i], b);
    }
    return a;
  }
}

/** Components i < n of a combined with those of b; the others stay those of a. */
template<typename TPixel, typename TFunction>
inline TPixel
CombineComponents(TPixel a, const TPixel & b, unsigned int n, TFunction f)
{
  for (unsigned int i = 0; i < n; ++i)
  {
    a[i] = f(a[i], b[i]);
  }
  return a;
}

template<typename TPixel>
void
CheckComponentCount(unsigned int n, const char * function)
{
  if (n > NumberOfComponents<TPixel>())
  {
    itkGenericExceptionMacro(<< function << ": " << n << " components requested of a pixel of "
                             << NumberOfComponents<TPixel>());
  }
}
} // end namespace LCCFieldHelpersDetail

template<typename TImageA, typename TImageB>
typename TImageA::Pointer
Operation(const SmartPointer<TImageA> & a, const SmartPointer<TImageB> & b, int op)
{
  using namespace LCCFieldHelpersDetail;
  using PixelType = typename TImageA::PixelType;
  CheckOperands(a.GetPointer(), b.GetPointer(), "Operation");
  typename TImageA::Pointer result;
  DispatchOperation(op,
                    "Operation",
                    [&](auto f)
                    {
                      result = NewImageLike<TImageA>(a.GetPointer());
                      VoxelWise(result.GetPointer(),
                                a.GetPointer(),
                                b.GetPointer(),
                                [f](const PixelType & pa, double pb)
                                { return CombineWithScalar(pa, pb, NumberOfComponents<PixelType>(), f); });
                    });
  return result;
}

template<typename TFieldA, typename TFieldB>
typename TFieldA::Pointer
OperationV(const SmartPointer<TFieldA> & a, const SmartPointer<TFieldB> & b, int op, unsigned int n)
{
  using namespace LCCFieldHelpersDetail;
  using PixelType = typename TFieldA::PixelType;
  CheckOperands(a.GetPointer(), b.GetPointer(), "OperationV");
  CheckComponentCount<PixelType>(n, "OperationV");
  typename TFieldA::Pointer result;
  DispatchOperation(op,
                    "OperationV",
                    [&](auto f)
                    {
                      result = NewImageLike<TFieldA>(a.GetPointer());
                      VoxelWise(result.GetPointer(),
                                a.GetPointer(),
                                b.GetPointer(),
                                [f, n](const PixelType & pa, const typename TFieldB::PixelType & pb)
                                { return CombineComponents(pa, pb, n, f); });
                    });
  return result;
}

template<typename TImageA, typename TImageB>
typename TImageA::Pointer
Division(const SmartPointer<TImageA> & a, const SmartPointer<TImageB> & b)
{
  using namespace LCCFieldHelpersDetail;
  CheckOperands(a.GetPointer(), b.GetPointer(), "Division");
  typename TImageA::Pointer result = NewImageLike<TImageA>(a.GetPointer());
  VoxelWise(result.GetPointer(), a.GetPointer(), b.GetPointer(), [](double pa, double pb) { return pa / pb; });
  return result;
}

template<typename TField, typename TScalarImage>
typename TField::Pointer
DivisionV(const SmartPointer<TField> & v, const SmartPointer<TScalarImage> & s, unsigned int n)
{
  using namespace LCCFieldHelpersDetail;
  using PixelType = typename TField::PixelType;
  CheckOperands(v.GetPointer(), s.GetPointer(), "DivisionV");
  CheckComponentCount<PixelType>(n, "DivisionV");
  typename TField::Pointer result = NewImageLike<TField>(v.GetPointer());
  VoxelWise(result.GetPointer(),
            v.GetPointer(),
            s.GetPointer(),
            [n](const PixelType & pv, double ps) { return CombineWithScalar(pv, ps, n, Divide{}); });
  return result;
}

template<typename TImage>
typename TImage::Pointer
Sqrt(const SmartPointer<TImage> & a)
{
  using namespace LCCFieldHelpersDetail;
  CheckOperands(a.GetPointer(), a.GetPointer(), "Sqrt");
  typename TImage::Pointer result = NewImageLike<TImage>(a.GetPointer());
  // The operand is read twice through the binary loop; only the first read is used.
  VoxelWise(result.GetPointer(),
            a.GetPointer(),
            a.GetPointer(),
            [](double pa, double) { return pa > 0.0 ? std::sqrt(pa) : 0.0; });
  return result;
}

template<typename TImage>
typename TImage::Pointer
SmoothGivenField(const SmartPointer<TImage> & image, const double * sigma)
{
  if (image.IsNull() || sigma == nullptr)
  {
    itkGenericExceptionMacro(<< "SmoothGivenField: the image or the standard deviations are missing");
  }
  using FilterType = RecursiveGaussianImageFilter<TImage, TImage>;

  // A pipeline-free view of the argument's buffer: the first pass reads it without running
  // whatever filter produced it, and, not being in place, never writes it.
  typename TImage::Pointer input = TImage::New();
  input->Graft(image);

  typename FilterType::Pointer smoother[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    smoother[d] = FilterType::New();
    smoother[d]->SetZeroOrder();
    smoother[d]->SetSigma(sigma[d]);
    smoother[d]->SetDirection(d);
    if (d == 0)
    {
      smoother[d]->SetInput(input);
    }
    else
    {
      // The later passes overwrite the previous pass's scratch result: one allocation in all.
      smoother[d]->SetInput(smoother[d - 1]->GetOutput());
      smoother[d]->InPlaceOn();
    }
  }
  smoother[2]->Update();
  typename TImage::Pointer result = smoother[2]->GetOutput();
  result->DisconnectPipeline();
  return result;
}

template<typename TImage>
typename TImage::Pointer
BoundarySmoothing(const SmartPointer<TImage> & image, bool flag)
{
  using namespace LCCFieldHelpersDetail;
  using PixelType  = typename TImage::PixelType;
  using RegionType = typename TImage::RegionType;
  if (!flag)
  {
    return image;
  }
  CheckOperands(image.GetPointer(), image.GetPointer(), "BoundarySmoothing");
  const TImage * const in     = image.GetPointer();
  const RegionType     region = in->GetBufferedRegion();

  // Intensity range and linear map onto [0, 1], computed as the library's intensity
  // rescaling computes them, without building the rescaled image.
  std::mutex lock;
  PixelType  minimum = NumericTraits<PixelType>::max();
  PixelType  maximum = NumericTraits<PixelType>::NonpositiveMin();
  ParallelizeRegion(region,
                    [in, &lock, &minimum, &maximum](const RegionType & piece)
                    {
                      PixelType localMinimum = NumericTraits<PixelType>::max();
                      PixelType localMaximum = NumericTraits<PixelType>::NonpositiveMin();
                      for (ImageScanlineConstIterator<TImage> it(in, piece); !it.IsAtEnd(); it.NextLine())
                      {
                        for (; !it.IsAtEndOfLine(); ++it)
                        {
                          const PixelType value = it.Get();
                          if (value > localMaximum)
                          {
                            localMaximum = value;
                          }
                          if (value < localMinimum)
                          {
                            localMinimum = value;
                          }
                        }
                      }
                      const std::lock_guard<std::mutex> guard(lock);
                      if (localMaximum > maximum)
                      {
                        maximum = localMaximum;
                      }
                      if (localMinimum < minimum)
                      {
                        minimum = localMinimum;
                      }
                    });
  constexpr double outputMinimum = 0.0;
  constexpr double outputMaximum = 1.0;
  double           scale         = 0.0;
  if (Math::NotAlmostEquals(minimum, maximum))
  {
    scale = (outputMaximum - outputMinimum) / (static_cast<double>(maximum) - static_cast<double>(minimum));
  }
  else if (Math::NotAlmostEquals(maximum, NumericTraits<PixelType>::ZeroValue()))
  {
    scale = (outputMaximum - outputMinimum) / static_cast<double>(maximum);
  }
  const double shift = outputMinimum - static_cast<double>(minimum) * scale;

  // Keep the voxels above 7% of the range and find the smallest of them. Among equal
  // minima (+0 and -0) the first in scan order wins, as in a serial loop: work units are
  // ranked by the buffer offset of their first voxel.
  typename TImage::Pointer result       = NewImageLike<TImage>(in);
  TImage * const           out          = result.GetPointer();
  PixelType                smallest     = 1e11;
  OffsetValueType          smallestRank = NumericTraits<OffsetValueType>::max();
  ParallelizeRegion(region,
                    [in, out, scale, shift, &lock, &smallest, &smallestRank](const RegionType & piece)
                    {
                      PixelType                          localSmallest = 1e11;
                      ImageScanlineConstIterator<TImage> itIn(in, piece);
                      ImageScanlineIterator<TImage>      itOut(out, piece);
                      for (; !itOut.IsAtEnd(); itIn.NextLine(), itOut.NextLine())
                      {
                        for (; !itOut.IsAtEndOfLine(); ++itIn, ++itOut)
                        {
                          // The library's clamp onto [0, 1] would not change the comparison.
                          const PixelType value = itIn.Get();
                          if (static_cast<double>(value) * scale + shift > 0.07)
                          {
                            itOut.Set(value);
                            if (value < localSmallest)
                            {
                              localSmallest = value;
                            }
                          }
                          else
                          {
                            itOut.Set(0.0);
                          }
                        }
                      }
                      const OffsetValueType             rank = in->ComputeOffset(piece.GetIndex());
                      const std::lock_guard<std::mutex> guard(lock);
                      if (localSmallest < smallest || (localSmallest == smallest && rank < smallestRank))
                      {
                        smallest     = localSmallest;
                        smallestRank = rank;
                      }
                    });

  // Exact zeros, whether below the level or zero in the image, take the smallest kept value.
  ParallelizeRegion(region,
                    [out, smallest](const RegionType & piece)
                    {
                      for (ImageScanlineIterator<TImage> it(out, piece); !it.IsAtEnd(); it.NextLine())
                      {
                        for (; !it.IsAtEndOfLine(); ++it)
                        {
                          if (it.Get() == 0.0)
                          {
                            it.Set(smallest);
                          }
                        }
                      }
                    });
  return result;
}
} // end namespace itk

#endif
