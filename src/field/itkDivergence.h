#ifndef itkDivergence_h
#define itkDivergence_h

/** \brief Divergence of a vector field, dv0/dx0 + dv1/dx1 + dv2/dx2.
 *
 * Each component is differentiated along its own image axis with a central difference
 * (zero-flux at the border), scaled by the spacing, so the result is in world units per
 * world unit. The direction cosines are not applied, as in the image library's Jacobian
 * determinant filter. The result is a new image on the field's grid; the field is not
 * modified. Errors of the library filters pass to the caller. */
template<typename TVectorField, typename TScalarImage>
typename TScalarImage::Pointer
Divergence(const TVectorField * field);

#include "field/zemSharedTypes.h"

extern template ScalarImage::Pointer
Divergence<VectorField, ScalarImage>(const VectorField * field);
extern template FloatScalarImage::Pointer
Divergence<FloatVectorField, FloatScalarImage>(const FloatVectorField * field);

#endif
