/*
 * Implements voxel-wise arithmetic on scalar images and vector fields as one parallel loop,
 * VoxelWise, fed with small functors. Each public function first checks its operands, then
 * allocates a result shaped like the first operand and fills it through that loop. Operation codes
 * are turned into a functor type once per call, outside the loop, so no voxel pays for the choice.
 * Whether a pixel is a number or a vector is settled at compile time by the pixel type.
 */
#ifndef itkVoxelWiseOperations_hxx
#define itkVoxelWiseOperations_hxx

#include "lcc/itkVoxelWiseOperations.h"

#include "field/itkPassPieces.h"
#include "itkImageScanlineIterator.h"
#include "itkNumericTraits.h"

#include <cmath>
#include <type_traits>

namespace itk
{
namespace LCCFieldHelpersDetail
{
// The second operand may be buffered over more than the first, but not less: a over 0 to 9 with b
// over 0 to 19 passes, the reverse throws. Testing here, before the loop, keeps its iterators from
// being set on a region that b does not hold.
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
  // The result's largest region also becomes the model's buffered region, even where the model
  // buffers only a part of its own largest region.
  result->SetRegions(model->GetBufferedRegion());
  result->SetOrigin(model->GetOrigin());
  result->SetSpacing(model->GetSpacing());
  result->SetDirection(model->GetDirection());
  // Memory is left uninitialised, so the caller must write every voxel; VoxelWise does so by
  // covering the whole buffered region.
  result->Allocate(false);
  return result;
}

/** result(x) = f(a(x), b(x)) over the result's buffered region, in parallel. */
template<typename TOutput, typename TImageA, typename TImageB, typename TFunction>
void
VoxelWise(TOutput * result, const TImageA * a, const TImageB * b, TFunction f)
{
  using RegionType = typename TOutput::RegionType;
  // The functor is copied into the loop body and called from several threads at once, so it must
  // not change state shared between calls.
  ParallelizeRegion(result->GetBufferedRegion(),
                    [result, a, b, f](const RegionType & region)
                    {
                      ImageScanlineConstIterator<TImageA> itA(a, region);
                      ImageScanlineConstIterator<TImageB> itB(b, region);
                      ImageScanlineIterator<TOutput>      itOut(result, region);
                      // All three iterators walk the same region in step, so testing the output
                      // iterator alone is enough.
                      while (!itOut.IsAtEnd())
                      {
                        while (!itOut.IsAtEndOfLine())
                        {
                          itOut.Set(f(itA.Get(), itB.Get()));
                          ++itA;
                          ++itB;
                          ++itOut;
                        }
                        // Incrementing a scanline iterator does not carry it over the end of a
                        // line; each of the three has to be moved on explicitly.
                        itA.NextLine();
                        itB.NextLine();
                        itOut.NextLine();
                      }
                    });
}

// Like the functors after it, works in double whatever the pixel type; the result is converted to
// the pixel type when it is stored.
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

// Has no operation code, so DispatchOperation cannot select it; Division does its own quotient and
// DivisionV passes this functor directly.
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
  // The body is a generic callable, compiled once for each functor type, so the loop inside it
  // calls the operation directly.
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

// The test must be made at compile time, because a plain number type has no Dimension member to
// name in the other branch.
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
  // For a plain number n plays no part: the single value is always combined.
  if constexpr (std::is_arithmetic<TPixel>::value)
  {
    (void)n;
    return static_cast<TPixel>(f(a, b));
  }
  else
  {
    // The pixel came in by value, so components from n on keep their values: (6, 4, 2) divided by
    // 2 with n = 2 gives (3, 2, 2).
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
  // Does not test n against the pixel's size; callers run CheckComponentCount first.
  for (unsigned int i = 0; i < n; ++i)
  {
    a[i] = f(a[i], b[i]);
  }
  return a;
}

// Called once per operation, before the loop, because indexing a pixel beyond its last component
// would go out of bounds. n equal to the component count is allowed, and n = 0 gives a plain copy
// of the first operand.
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
                      // Allocating inside the body means that an unknown operation code throws
                      // before memory is taken.
                      result = NewImageLike<TImageA>(a.GetPointer());
                      // Reading the second operand as a double requires b to have scalar pixels,
                      // while a may have either kind.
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
  // Both checks come before the dispatch, so a bad argument is reported even if the operation code
  // is wrong as well.
  CheckComponentCount<PixelType>(n, "OperationV");
  typename TFieldA::Pointer result;
  DispatchOperation(op,
                    "OperationV",
                    [&](auto f)
                    {
                      result = NewImageLike<TFieldA>(a.GetPointer());
                      // CombineComponents takes both pixels as one template type, so the two
                      // fields must share their pixel type for this to compile.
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
  // Both pixels are converted to double before dividing, so integer pixels would not be divided as
  // integers.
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
  // Reuses the path for a vector with a scalar: each of the first n components is divided by the
  // same s(x).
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
  // The image is passed as both operands, so this comes down to the test for a missing image.
  CheckOperands(a.GetPointer(), a.GetPointer(), "Sqrt");
  typename TImage::Pointer result = NewImageLike<TImage>(a.GetPointer());
  // The operand is read twice through the binary loop; only the first read is used.
  VoxelWise(result.GetPointer(),
            a.GetPointer(),
            a.GetPointer(),
            [](double pa, double) { return pa > 0.0 ? std::sqrt(pa) : 0.0; });
  return result;
}
} // end namespace itk

#endif
