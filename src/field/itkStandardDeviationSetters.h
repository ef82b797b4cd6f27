#ifndef itkStandardDeviationSetters_h
#define itkStandardDeviationSetters_h

#include "itkFixedArray.h"

namespace itk
{
/** Copies the first `dimension` values into `stored` when one of them differs (exact
 * comparison); returns whether it did. */
bool
AssignStandardDeviations(double * stored, const double * values, unsigned int dimension);
} // namespace itk

/** The world-unit and voxel-unit setters of a family of Gaussian standard deviations,
 * Set<name>WorldUnit and Set<name>VoxelUnit, each taking one value for every axis or an
 * array of ImageDimension values. They store the values in `member` and set the class's
 * units flag through its SetDeviations(member, values, worldUnits), so that all the
 * families of a class share one flag. */
#define itkSetStandardDeviationsInUnitsMacro(name, member)                                                             \
  virtual void Set##name##WorldUnit(double value)                                                                      \
  {                                                                                                                    \
    this->Set##name##WorldUnit(::itk::FixedArray<double, ImageDimension>::Filled(value).GetDataPointer());             \
  }                                                                                                                    \
  virtual void Set##name##WorldUnit(const double * values)                                                             \
  {                                                                                                                    \
    this->SetDeviations(member, values, true);                                                                         \
  }                                                                                                                    \
  virtual void Set##name##VoxelUnit(double value)                                                                      \
  {                                                                                                                    \
    this->Set##name##VoxelUnit(::itk::FixedArray<double, ImageDimension>::Filled(value).GetDataPointer());             \
  }                                                                                                                    \
  virtual void Set##name##VoxelUnit(const double * values)                                                             \
  {                                                                                                                    \
    this->SetDeviations(member, values, false);                                                                        \
  }                                                                                                                    \
  ITK_MACROEND_NOOP_STATEMENT

/** The same, after the two plain forms: Set<name>(const double *) leaves the units flag
 * alone (SetDeviations(member, values)), and the deprecated Set<name>(double) warns on
 * standard output first (SetDeprecatedDeviations(member, value)). */
#define itkSetStandardDeviationsMacro(name, member)                                                                    \
  virtual void Set##name(const double * values)                                                                        \
  {                                                                                                                    \
    this->SetDeviations(member, values);                                                                               \
  }                                                                                                                    \
  virtual void Set##name(double value)                                                                                 \
  {                                                                                                                    \
    this->SetDeprecatedDeviations(member, value);                                                                      \
  }                                                                                                                    \
  itkSetStandardDeviationsInUnitsMacro(name, member)

#endif
