#ifndef itkLCCFieldHelpers_h
#define itkLCCFieldHelpers_h

/** \file
 * \brief Whole-image arithmetic of the LCC criterion: the voxel-wise operations, the
 * separable Gaussian smoothing of its moments and their boundary treatment. */

#include "lcc/itkBoundaryLevels.h"
#include "lcc/itkLaneSmoothing.h"
#include "lcc/itkVoxelWiseOperations.h"

#endif
