// The simulation against the physics it claims: forces are minus the
// gradient of the potential (by central differences), total energy and
// momentum are kept, the start has the asked temperature.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "devcore/devcore_internal.h"

namespace {

DevPayload Argon(uint32_t cells) {
  DevPayload p = {};
  std::strcpy(p.name, "argon");
  p.cellsPerSide = cells;
  p.totalSteps = 1000;
  p.stepsPerBlock = 100;
  p.seed = 99;
  p.timeStep = 0.002;
  p.temperature = 1.0;
  p.density = 0.8;
  return p;
}

double Total(const MdSystem& s) {
  return MdKinetic(s) + s.potential;
}

TEST(Md, StartsOnTheLatticeAtTheAskedTemperatureWithoutNetMomentum) {
  MdSystem s;
  MdInitialise(&s, Argon(3));
  ASSERT_EQ(s.atoms, 108u);
  EXPECT_NEAR(s.box, std::cbrt(108 / 0.8), 1e-12);
  EXPECT_EQ(s.cutoff, 2.5);
  const double temperature = 2.0 * MdKinetic(s) / (3.0 * s.atoms - 3.0);
  EXPECT_NEAR(temperature, 1.0, 1e-12);
  for (int k = 0; k < 3; ++k) {
    double momentum = 0;
    for (uint32_t i = 0; i < s.atoms; ++i) momentum += s.velocity[3 * i + k];
    EXPECT_NEAR(momentum, 0.0, 1e-10);
  }
  // Nearest neighbours of the face-centred cubic lattice: a / sqrt(2).
  const double a = s.box / 3;
  const double d =
      std::hypot(s.position[3] - s.position[0], s.position[4] - s.position[1],
                 s.position[5] - s.position[2]);
  EXPECT_NEAR(d, a / std::sqrt(2.0), 1e-12);
}

TEST(Md, ForcesAreMinusTheGradientOfThePotential) {
  MdSystem s;
  MdInitialise(&s, Argon(2));
  // Move off the lattice, where every force is zero by symmetry.
  for (int i = 0; i < 20; ++i) MdStep(&s, 0.004);
  const MdSystem base = s;
  const double h = 1e-6;
  for (uint32_t i : {0u, 7u, 31u}) {
    for (int k = 0; k < 3; ++k) {
      MdSystem plus = base;
      MdSystem minus = base;
      plus.position[3 * i + k] += h;
      minus.position[3 * i + k] -= h;
      MdComputeForces(&plus);
      MdComputeForces(&minus);
      const double numeric = -(plus.potential - minus.potential) / (2 * h);
      EXPECT_NEAR(base.force[3 * i + k], numeric, 1e-5 * (1 + std::fabs(numeric)))
          << "atom " << i << " axis " << k;
    }
  }
}

TEST(Md, KeepsTotalEnergyAndMomentum) {
  MdSystem s;
  MdInitialise(&s, Argon(3));
  for (int i = 0; i < 50; ++i) MdStep(&s, 0.002);  // leave the lattice first
  const double start = Total(s);
  double worst = 0;
  for (int i = 0; i < 500; ++i) {
    MdStep(&s, 0.002);
    worst = std::max(worst, std::fabs(Total(s) - start));
  }
  // Velocity Verlet keeps it to about 2e-5 here; a wrong force sign or a
  // half-step in the wrong place costs orders of magnitude more.
  EXPECT_LT(worst / std::fabs(start), 2e-4) << "start " << start;
  for (int k = 0; k < 3; ++k) {
    double momentum = 0;
    for (uint32_t i = 0; i < s.atoms; ++i) momentum += s.velocity[3 * i + k];
    EXPECT_NEAR(momentum, 0.0, 1e-9);
  }
  for (double x : s.position) {
    EXPECT_GE(x, 0.0);
    EXPECT_LE(x, s.box);
  }
}

TEST(Md, CutsThePotentialAtHalfASmallBox) {
  MdSystem s;
  MdSetBox(&s, 32, 0.8);
  EXPECT_NEAR(s.cutoff, std::cbrt(32 / 0.8) / 2, 1e-12);
  const double r6 = std::pow(s.cutoff, 6);
  EXPECT_NEAR(s.shift, 4 * (1 / (r6 * r6) - 1 / r6), 1e-12);
}

}  // namespace
