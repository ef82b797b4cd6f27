/*
 * Provides the double, three-dimensional instantiation that the header declares extern.
 */
#include "transform/zemDisplacementFieldTransform.hxx"

template class zem::DisplacementFieldTransform<double, 3>;
