#ifndef itkLCCFieldHelpers_hxx
#define itkLCCFieldHelpers_hxx

#include "lcc/itkLCCFieldHelpers.h"

#include "lcc/itkBoundaryLevels.hxx"
#include "lcc/itkLaneSmoothing.hxx"
#include "lcc/itkVoxelWiseOperations.hxx"

#endif
