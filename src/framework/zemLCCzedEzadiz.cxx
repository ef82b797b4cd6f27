/*
 * Compiles the registration method once, for scalar images in double precision.
 */
#include "framework/zemLCCzedEzadiz.hxx"

template class zem::LCCzedEzadiz<ScalarImage, ScalarImage, double>;
