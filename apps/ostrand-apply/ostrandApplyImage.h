#ifndef ostrandApplyImage_h
#define ostrandApplyImage_h

#include "ostrandApplyCommandLine.h"

#include "field/zemSharedTypes.h"

#include "itkTransform.h"

#include <functional>
#include <string>

namespace apply
{
/** Writes what was computed to the given path; throws std::runtime_error when it cannot. */
using Writer = std::function<void(const std::string & path)>;

/** Reads the input image of param (scalar or multi-component, 3-D or a 4-D series of 3-D
 * volumes), samples every component of every volume on the reference grid through the
 * transform, which maps reference points into the input, and returns the writer of the
 * result in the input's component type. Throws std::runtime_error naming --input and the
 * path. */
Writer
resampleInputImage(const Param & param, const ScalarImage * reference, const itk::Transform<double, 3, 3> * transform);

} // namespace apply

#endif
