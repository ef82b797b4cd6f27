#ifndef zemGridChanges_h
#define zemGridChanges_h

// The grids the symmetric filters (log-domain demons and LCC) must refuse for the moving
// image, and those within their tolerance of 1e-10 that they accept.

#include "zemTestImages.h"

#include <functional>
#include <vector>

namespace zemtest
{
struct MovingGridChange
{
  const char *                       name;
  std::function<void(Grid &)>        grid;  // change of the moving image's grid, or none
  std::function<void(ScalarImage *)> image; // change of the moving image once made, or none
  const char *                       error; // the refusal's text; null: accepted
};

inline const std::vector<MovingGridChange> &
MovingGridChanges()
{
  static const std::vector<MovingGridChange> changes = {
    { "one more slice",
      [](Grid & g) { g.size[2] += 1; },
      nullptr,
      "Registering images that have diffent sizes is not supported yet." },
    { "other start index",
      nullptr,
      [](ScalarImage * m)
      {
        auto                                 region  = m->GetLargestPossibleRegion();
        region.SetIndex(0, 1);
        m->SetRegions(region);
      },
      "Registering images that have diffent sizes is not supported yet." },
    { "spacings 1e-9 apart",
      [](Grid & g) { g.spacing[0] += 1e-9; },
      nullptr,
      "Registering images that have diffent spacing is not supported yet." },
    { "spacings 1e-11 apart", [](Grid & g) { g.spacing[2] += 1e-11; }, nullptr, nullptr },
    { "origins 1e-9 apart",
      [](Grid & g) { g.origin[1] += 1e-9; },
      nullptr,
      "Registering images that have diffent origins is not supported yet." },
    { "origins 1e-11 apart", [](Grid & g) { g.origin[2] += 1e-11; }, nullptr, nullptr },
  };
  return changes;
}

/** The moving image of a change: make on the changed grid, then the change of the image. */
inline ScalarImage::Pointer
MovingImageOf(const MovingGridChange & change, Grid g, const std::function<ScalarImage::Pointer(const Grid &)> & make)
{
  if (change.grid)
  {
    change.grid(g);
  }
  ScalarImage::Pointer moving = make(g);
  if (change.image)
  {
    change.image(moving);
  }
  return moving;
}
} // namespace zemtest

#endif
