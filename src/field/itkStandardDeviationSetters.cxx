/*
 * Lets a caller tell a real change from a repeated assignment: when all values match exactly, the
 * stored array is left untouched.
 */
#include "field/itkStandardDeviationSetters.h"

#include "itkMath.h"

#include <algorithm>

namespace itk
{
bool
AssignStandardDeviations(double * stored, const double * values, unsigned int dimension)
{
  bool differs = false;
  for (unsigned int d = 0; d < dimension; ++d)
  {
    differs = differs || Math::NotExactlyEquals(stored[d], values[d]);
  }
  if (differs)
  {
    std::copy_n(values, dimension, stored);
  }
  return differs;
}
} // namespace itk
