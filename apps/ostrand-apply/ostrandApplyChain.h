#ifndef ostrandApplyChain_h
#define ostrandApplyChain_h

#include "field/zemSharedTypes.h"

#include "itkCompositeTransform.h"

#include <string>
#include <vector>

namespace apply
{
enum class ElementKind
{
  Velocity,     // stationary velocity field v: exp(v), exp(-v) inverted
  Displacement, // displacement field u: x + u(x), its fixed-point inverse inverted
  Linear        // matrix plus offset, its inverse matrix inverted
};

/** One element of the chain as typed, "path[,velocity|displacement|linear][,inverse]". */
struct ChainElement
{
  std::string text; // as typed, for messages
  std::string path;
  ElementKind kind{ ElementKind::Velocity };
  bool        inverse{};
};

/** Splits the keywords off the end of the text (a path may hold commas) and, without a
 * kind, takes a file that an image format reads as a velocity field and any other file
 * as a linear transformation. Throws std::runtime_error naming -t and the text. */
ChainElement
parseChainElement(const std::string & text);

/** The same elements in reverse order, each inverted: the chain that undoes the chain. */
std::vector<ChainElement>
invertChain(const std::vector<ChainElement> & chain);

/** How well the fixed-point inverse w of a displacement field u inverts it: |w(y) +
 * u(y + w(y))| over the voxels y whose image y + w(y) lies inside the field. */
struct InverseResidual
{
  double      maximum{};    // millimetres
  double      mean{};       // millimetres
  double      voxel{ 1.0 }; // smallest spacing of the field, to express the residual in voxels
  std::size_t count{};      // voxels measured
};

InverseResidual
measureInverseResidual(const VectorField * field, const VectorField * inverse);

using ChainTransform = itk::CompositeTransform<double, 3>;

/** Reads every element and builds the transformation that maps a point p to T1(T2(...Tn(p))),
 * T1 the element given first. The fixed-point inverse of each inverted displacement field
 * is measured and reported on standard output. Throws std::runtime_error naming -t and
 * the element. */
ChainTransform::Pointer
loadChain(const std::vector<ChainElement> & chain);
} // namespace apply

#endif
