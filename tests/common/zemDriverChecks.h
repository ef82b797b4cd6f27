#ifndef zemDriverChecks_h
#define zemDriverChecks_h

// Checks that hold for both multi-resolution drivers (log-domain and LCC): the refused
// configurations and the number of levels.

#include "zemTestImages.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace zemtest
{
/** Each broken configuration is reported before any work, with its text; make returns a
 * driver that would run, field is a field on the fixed grid. With imagesChecked false a
 * missing image is left out: the pipeline's own check of the required inputs reports it
 * first, in the library's words. */
template<typename TDriver>
void
ExpectConfigurationErrors(const std::function<typename TDriver::Pointer()> & make,
                          VectorField *                                      field,
                          bool                                               imagesChecked)
{
  struct Case
  {
    const char *                   name;
    std::function<void(TDriver *)> breakIt;
    const char *                   error;
  };
  const Case cases[] = {
    { "no moving image", [](TDriver * d) { d->SetMovingImage(nullptr); }, "Fixed and/or moving image not set" },
    { "no fixed image", [](TDriver * d) { d->SetFixedImage(nullptr); }, "Fixed and/or moving image not set" },
    { "no moving pyramid",
      [](TDriver * d) { d->SetMovingImagePyramid(nullptr); },
      "Fixed and/or moving pyramid not set" },
    { "no fixed pyramid",
      [](TDriver * d) { d->SetFixedImagePyramid(nullptr); },
      "Fixed and/or moving pyramid not set" },
    { "no filter", [](TDriver * d) { d->SetRegistrationFilter(nullptr); }, "Registration filter not set" },
    { "two initial fields",
      [field](TDriver * d)
      {
        d->SetInitialVelocityField(field);
        d->SetArbitraryInitialVelocityField(field);
      },
      "Only one initial velocity can be given. SetInitialVelocityField should not be used in cunjunction with "
      "SetArbitraryInitialVelocityField or SetInput." },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    if (!imagesChecked && std::string(c.error) == "Fixed and/or moving image not set")
    {
      continue;
    }
    auto driver = make();
    c.breakIt(driver);
    EXPECT_EQ(ItkErrorOf([&] { driver->Update(); }), ItkError(driver, c.error));
  }
}

/** The number of levels resizes the iteration counts only when it changes (new levels get
 * no iterations), reaches both pyramids, and PrintSelf lists the counts. */
template<typename TDriver>
void
ExpectNumberOfLevelsResizesTheCounts()
{
  auto               driver    = TDriver::New();
  const unsigned int counts[3] = { 30, 20, 10 };
  driver->SetNumberOfIterations(counts);
  const auto unchanged = driver->GetMTime();
  driver->SetNumberOfLevels(3);
  EXPECT_EQ(driver->GetMTime(), unchanged);
  EXPECT_EQ(driver->GetNumberOfIterations(), (std::vector<unsigned int>{ 30, 20, 10 }));

  driver->SetNumberOfLevels(5);
  EXPECT_EQ(driver->GetNumberOfIterations(), (std::vector<unsigned int>{ 30, 20, 10, 0, 0 }));
  EXPECT_EQ(driver->GetFixedImagePyramid()->GetNumberOfLevels(), 5u);
  EXPECT_EQ(driver->GetMovingImagePyramid()->GetNumberOfLevels(), 5u);
  std::ostringstream five;
  driver->Print(five);
  EXPECT_NE(five.str().find("NumberOfIterations: [30, 20, 10, 0, 0]"), std::string::npos) << five.str();

  driver->SetNumberOfLevels(0);
  std::ostringstream none;
  driver->Print(none);
  EXPECT_NE(none.str().find("NumberOfIterations: []"), std::string::npos) << none.str();
}
} // namespace zemtest

#endif
