#ifndef zemSharedTypes_h
#define zemSharedTypes_h

#include "itkImage.h"
#include "itkVector.h"

/** The image types the whole system works with. Every template of the core library is
 * instantiated for these only. Vector fields hold world-unit vectors: a displacement
 * field u maps a point x to x + u(x). */
using ScalarImage = itk::Image<double, 3>;
using VectorField = itk::Image<itk::Vector<double, 3>, 3>;

/** Single-precision counterparts, used by the log-Jacobian program. */
using FloatScalarImage = itk::Image<float, 3>;
using FloatVectorField = itk::Image<itk::Vector<float, 3>, 3>;

#endif
