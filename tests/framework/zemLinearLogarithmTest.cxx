/*
 * Checks the principal logarithm of affine maps in homogeneous 4x4 form from two sides. Maps that
 * have one go to the logarithm and back through the matrix exponential, and two results are also
 * compared with closed forms. Maps that have none must end in a std::runtime_error with an exact
 * message. Affine() builds each input from a row-major 3x3 matrix and a shift, so the case tables
 * hold plain numbers.
 */
#include "framework/zemLinearLogarithm.h"

#include "zemTestFiles.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

namespace
{
zem::HomogeneousMatrix
Affine(const std::array<double, 9> & a, const std::array<double, 3> & t)
{
  zem::HomogeneousMatrix m;
  // Sets the bottom row to 0 0 0 1; the loops below fill only the upper three rows.
  m.set_identity();
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      m(i, j) = a[3 * i + j];
    }
    m(i, 3) = t[i];
  }
  return m;
}

std::array<double, 9>
RotationAboutZ(double angle)
{
  return { std::cos(angle), -std::sin(angle), 0, std::sin(angle), std::cos(angle), 0, 0, 0, 1 };
}

// exp(log(A)) = A, computed by an exponential of its own (a Taylor series after scaling),
// and the logarithm of a known case against its closed form.
TEST(zemLinearLogarithm, ExponentialOfTheLogarithmIsTheMap)
{
  struct Case
  {
    const char *          name;
    std::array<double, 9> matrix;
    std::array<double, 3> shift;
  };
  // 179 degrees comes close to the half turn, where the principal logarithm ceases to exist, and
  // the shear cannot be diagonalised.
  const Case cases[] = {
    { "rotation by 90 degrees", RotationAboutZ(M_PI / 2), { 3, -2, 1 } },
    { "rotation by 179 degrees", RotationAboutZ(179.0 * M_PI / 180.0), { 0, 0, 5 } },
    { "scaling", { 1.1, 0, 0, 0, 0.5, 0, 0, 0, 2.0 }, { 1, 1, 1 } },
    { "shear", { 1, 0.3, 0, 0, 1, 0, 0, 0, 1 }, { 0.5, -0.25, 0 } },
    { "general", { 1.2, 0.1, -0.3, 0.2, 0.9, 0.1, 0.05, -0.2, 1.1 }, { 10, -20, 30 } },
    { "identity", { 1, 0, 0, 0, 1, 0, 0, 0, 1 }, { 0, 0, 0 } },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const zem::HomogeneousMatrix affine    = Affine(c.matrix, c.shift);
    const zem::HomogeneousMatrix logarithm = zem::principalLogarithm(affine);
    EXPECT_LT((zem::matrixExponential(logarithm) - affine).array_inf_norm(), 1e-9);
    for (unsigned int j = 0; j < 4; ++j)
    {
      // Compared exactly: not even a rounding residue may remain in the bottom row.
      EXPECT_EQ(logarithm(3, j), 0.0);
    }
  }
  // A rotation by theta about z has the generator theta [[0, -1], [1, 0]]; a uniform
  // scaling by s has log(s) I.
  const double theta    = 2.0;
  // An angle of 2 lies below pi and comes back unchanged; 4 would come back as 4 - 2 pi, about
  // -2.28.
  const auto   rotation = zem::principalLogarithm(Affine(RotationAboutZ(theta), { 0, 0, 0 }));
  EXPECT_NEAR(rotation(0, 1), -theta, 1e-12);
  EXPECT_NEAR(rotation(1, 0), theta, 1e-12);
  EXPECT_NEAR(rotation(0, 0), 0.0, 1e-12);
  const auto scaling = zem::principalLogarithm(Affine({ 1.1, 0, 0, 0, 1.1, 0, 0, 0, 1.1 }, { 0, 0, 0 }));
  EXPECT_NEAR(scaling(2, 2), std::log(1.1), 1e-12);
}

TEST(zemLinearLogarithm, MapsWithoutARealPrincipalLogarithmAreRefused)
{
  struct Case
  {
    const char *          name;
    std::array<double, 9> matrix;
    const char *          message;
  };
  // The last two cases have determinant 1, so a positive determinant alone does not make a map
  // acceptable.
  const Case cases[] = {
    { "zero matrix", { 0, 0, 0, 0, 0, 0, 0, 0, 0 }, "is not invertible" },
    { "singular", { 1, 0, 0, 0, 1, 0, 0, 0, 0 }, "is not invertible" },
    { "reflection",
      { -1, 0, 0, 0, 1, 0, 0, 0, 1 },
      "reverses orientation (a reflection): no stationary velocity field flows to it" },
    { "half turn",
      { -1, 0, 0, 0, -1, 0, 0, 0, 1 },
      "has an eigenvalue on the negative real axis (as a rotation by 180 degrees): it has no principal logarithm" },
    { "negative scalings along two axes",
      { -2, 0, 0, 0, -0.5, 0, 0, 0, 1 },
      "has an eigenvalue on the negative real axis (as a rotation by 180 degrees): it has no principal logarithm" },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zemtest::RuntimeErrorOf([&] { zem::principalLogarithm(Affine(c.matrix, { 1, 2, 3 })); }), c.message);
  }
}
} // namespace
