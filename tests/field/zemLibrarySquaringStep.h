#ifndef zemLibrarySquaringStep_h
#define zemLibrarySquaringStep_h

#include "field/itkDisplacementFieldSquaring.h"
#include "field/zemSharedTypes.h"

#include "itkAddImageFilter.h"
#include "itkMultiplyImageFilter.h"
#include "itkVectorLinearInterpolateNearestNeighborExtrapolateImageFunction.h"
#include "itkWarpVectorImageFilter.h"

#include "hwy/targets.h"

#include <cstdint>
#include <string>
#include <vector>

#include <initializer_list>

namespace zemtest
{
/** One step of the library's scaling and squaring, u + u o (Id + u), by its vector warp
 * (linear interpolation, the nearest voxel outside) and its adder. */
inline VectorField::Pointer
LibrarySquaringStep(VectorField * u)
{
  using InterpolatorType = itk::VectorLinearInterpolateNearestNeighborExtrapolateImageFunction<VectorField, double>;
  auto warper            = itk::WarpVectorImageFilter<VectorField, VectorField, VectorField>::New();
  warper->SetInterpolator(InterpolatorType::New());
  warper->SetOutputOrigin(u->GetOrigin());
  warper->SetOutputSpacing(u->GetSpacing());
  warper->SetOutputDirection(u->GetDirection());
  warper->SetInput(u);
  warper->SetDisplacementField(u);
  auto adder = itk::AddImageFilter<VectorField, VectorField, VectorField>::New();
  adder->SetInput1(u);
  adder->SetInput2(warper->GetOutput());
  adder->Update();
  VectorField::Pointer result = adder->GetOutput();
  result->DisconnectPipeline();
  return result;
}

/** The same step on u = v times each of the constants in turn, as the library's
 * multiplier forms each product. */
inline VectorField::Pointer
LibraryScaledSquaringStep(const VectorField * v, std::initializer_list<double> constants)
{
  VectorField::Pointer u = VectorField::New();
  u->Graft(v);
  for (const double constant : constants)
  {
    auto multiplier = itk::MultiplyImageFilter<VectorField, itk::Image<double, 3>, VectorField>::New();
    multiplier->SetInput1(u);
    multiplier->SetConstant2(constant);
    multiplier->Update();
    u = multiplier->GetOutput();
    u->DisconnectPipeline();
  }
  return LibrarySquaringStep(u);
}

/** The library's step on u formed from v as the squaring forms it. */
inline VectorField::Pointer
LibrarySquaring(const VectorField *                                                         v,
                itk::DisplacementFieldSquaring<VectorField, VectorField>::SourceScaling scaling,
                double                                                                      factor,
                double                                                                      scale)
{
  using Scaling = itk::DisplacementFieldSquaring<VectorField, VectorField>::SourceScaling;
  switch (scaling)
  {
    case Scaling::FactorThenScale:
      return LibraryScaledSquaringStep(v, { factor, scale });
    case Scaling::Scale:
      return LibraryScaledSquaringStep(v, { scale });
    default:
      return LibraryScaledSquaringStep(v, {});
  }
}

/** A way the squaring runs: its voxel code alone (target 0), or its line kernel on one
 * target of the SIMD library. */
struct SquaringWay
{
  std::int64_t target;
  std::string  name;
};

/** The voxel code, then the kernel on every target compiled and run by this processor. */
inline std::vector<SquaringWay>
SquaringWays()
{
  std::vector<SquaringWay> ways{ { 0, "voxel code" } };
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets())
  {
    ways.push_back({ target, hwy::TargetName(target) });
  }
  return ways;
}

/** The squaring's own pass into a new field on v's grid, on workUnits work units, the way
 * given; the library's own choice of target is in place again afterwards. */
inline VectorField::Pointer
KernelSquaring(const VectorField *                                                         v,
               itk::DisplacementFieldSquaring<VectorField, VectorField>::SourceScaling scaling,
               double                                                                      factor,
               double                                                                      scale,
               itk::ThreadIdType                                                           workUnits,
               const SquaringWay &                                                         way)
{
  auto destination = VectorField::New();
  destination->CopyInformation(v);
  destination->SetRegions(v->GetBufferedRegion());
  destination->Allocate();
  auto threader = itk::MultiThreaderBase::New();
  if (way.target != 0)
  {
    hwy::SetSupportedTargetsForTest(way.target);
  }
  itk::DisplacementFieldSquaring<VectorField, VectorField>::Square(
    v, scaling, factor, scale, destination, threader, workUnits, way.target != 0);
  hwy::SetSupportedTargetsForTest(0);
  return destination;
}
} // namespace zemtest

#endif
