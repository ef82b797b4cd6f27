#ifndef ostrandApplyPoints_h
#define ostrandApplyPoints_h

#include "itkTransform.h"

#include <string>

namespace apply
{
/** The CSV text of path with the first three columns of every row, a physical point
 * x,y,z, replaced by transform(point); other columns, a header row and blank lines are
 * kept as they are. Throws std::runtime_error naming --points and the path when the file
 * cannot be read or a row does not start with three numbers. */
std::string
mapPoints(const std::string & path, const itk::Transform<double, 3, 3> * transform);
} // namespace apply

#endif
