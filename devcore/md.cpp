/*
 * Runs a Lennard-Jones molecular dynamics system in reduced units with unit mass. MdSetBox sizes
 * the cubic periodic box and the interleaved x, y, z arrays. MdInitialise fills them with a
 * face-centred cubic lattice and seeded Gaussian velocities, and MdStep advances them by velocity
 * Verlet. MdComputeForces writes both the force array and the shifted potential, and MdStep relies
 * on the forces left by the previous call, so MdInitialise must run before the first step.
 */
#include <algorithm>
#include <cmath>

#include "devcore/devcore_internal.h"

namespace {

constexpr double kCutoff = 2.5;
constexpr double kTwoPi = 6.283185307179586;

// xoshiro256** seeded through splitmix64: the same velocities from the same
// seed on every machine.
class Random {
 public:
  // Each of the four state words takes the next splitmix64 output: the seed is advanced before
  // every mix, so no two words come from the same input.
  explicit Random(uint64_t seed) {
    for (uint64_t& word : s_) {
      seed += 0x9e3779b97f4a7c15ull;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      word = z ^ (z >> 31);
    }
  }
  // Uniform in (0, 1].
  double Uniform() { return (static_cast<double>(Next() >> 11) + 1.0) * 0x1.0p-53; }
  // Standard normal (Box-Muller).
  double Gaussian() {
    // Uniform never returns 0, since its top 53 bits plus one, times 2^-53, lie in (0, 1], so the
    // logarithm stays finite. Only the cosine half of the Box-Muller pair is used, at the cost of
    // two draws per value.
    const double r = std::sqrt(-2.0 * std::log(Uniform()));
    return r * std::cos(kTwoPi * Uniform());
  }

 private:
  // Valid only for k in 1..63; the callers pass 7 and 45.
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t Next() {
    // The output is taken from s_[1] before the state is stirred below.
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }
  uint64_t s_[4];
};

// The pair potential 4 (r^-12 - r^-6), unshifted.
double PairPotential(double r2) {
  // Takes the squared distance so callers need no square root. At r2 = 6.25 (r = 2.5), inv6 is
  // 0.004096 and the value is about -0.0163.
  const double inv6 = 1.0 / (r2 * r2 * r2);
  return 4.0 * inv6 * (inv6 - 1.0);
}

// The nearest periodic image of a coordinate difference.
double MinimumImage(double d, double box) {
  // Rounds d / box to the nearest whole number of boxes, so the result lies within half a box of
  // zero; with box 5 and d 4.2 it gives -0.8.
  return d - box * std::nearbyint(d / box);
}

// Needs position sized for 4 * cells^3 atoms, as MdSetBox leaves it. Each cubic cell of side a
// gets four basis atoms written as x, y, z triples, 12 values per cell; 3 cells per side gives 108
// atoms and 324 values.
void PlaceOnLattice(MdSystem* system, uint32_t cells) {
  static constexpr double kBasis[4][3] = {
      {0.0, 0.0, 0.0}, {0.5, 0.5, 0.0}, {0.5, 0.0, 0.5}, {0.0, 0.5, 0.5}};
  const double a = system->box / cells;
  size_t at = 0;
  for (uint32_t x = 0; x < cells; ++x) {
    for (uint32_t y = 0; y < cells; ++y) {
      for (uint32_t z = 0; z < cells; ++z) {
        for (const auto& b : kBasis) {
          system->position[at++] = (x + b[0]) * a;
          system->position[at++] = (y + b[1]) * a;
          system->position[at++] = (z + b[2]) * a;
        }
      }
    }
  }
}

// Gaussian velocities without net momentum, scaled to the temperature
// (3 N - 3 degrees of freedom).
void DrawVelocities(MdSystem* system, uint64_t seed, double temperature) {
  Random random(seed);
  // Holds per-axis sums first; i % 3 picks the axis because velocities interleave x, y, z.
  double mean[3] = {};
  for (size_t i = 0; i < system->velocity.size(); ++i) {
    system->velocity[i] = random.Gaussian();
    mean[i % 3] += system->velocity[i];
  }
  for (size_t i = 0; i < system->velocity.size(); ++i) {
    // Removing the per-axis average zeroes total momentum with unit mass, which is why three
    // degrees of freedom are dropped below.
    system->velocity[i] -= mean[i % 3] / system->atoms;
  }
  const double freedom = 3.0 * system->atoms - 3.0;
  // Temperature is 2 K / (3N - 3), so for 108 atoms the divisor is 321. Zero kinetic energy gives
  // scale 0 instead of a division by zero.
  const double current = 2.0 * MdKinetic(*system) / freedom;
  const double scale = current > 0 ? std::sqrt(temperature / current) : 0.0;
  for (double& v : system->velocity) v *= scale;
}

}  // namespace

void MdSetBox(MdSystem* system, uint32_t atoms, double density) {
  system->atoms = atoms;
  // Solves N / L^3 = density for the side: 108 atoms at 0.8 give cbrt(135), about 5.13, so the
  // cutoff stays 2.5.
  system->box = std::cbrt(atoms / density);
  // The nearest image must be the only one inside the cut.
  system->cutoff = std::min(kCutoff, system->box / 2);
  // The potential at the cutoff, subtracted per pair so each pair's energy reaches zero there. For
  // 32 atoms at 0.8 the box is about 3.42 and the cutoff drops to about 1.71.
  system->shift = PairPotential(system->cutoff * system->cutoff);
  system->position.assign(3 * size_t{atoms}, 0.0);
  system->velocity.assign(3 * size_t{atoms}, 0.0);
  system->force.assign(3 * size_t{atoms}, 0.0);
}

void MdInitialise(MdSystem* system, const DevPayload& payload) {
  const uint32_t cells = payload.cellsPerSide;
  // Four atoms per cubic cell, so 3 cells per side gives 108 atoms.
  MdSetBox(system, 4 * cells * cells * cells, payload.density);
  PlaceOnLattice(system, cells);
  DrawVelocities(system, payload.seed, payload.temperature);
  // The first MdStep half-kick and any energy read before it need these initial forces and
  // potential.
  MdComputeForces(system);
}

void MdComputeForces(MdSystem* system) {
  std::fill(system->force.begin(), system->force.end(), 0.0);
  const double cut2 = system->cutoff * system->cutoff;
  const double* x = system->position.data();
  double* f = system->force.data();
  double potential = 0;
  // Writing i + 1 < atoms keeps the unsigned bound from wrapping when atoms is 0.
  for (uint32_t i = 0; i + 1 < system->atoms; ++i) {
    for (uint32_t j = i + 1; j < system->atoms; ++j) {
      double d[3];
      double r2 = 0;
      for (int k = 0; k < 3; ++k) {
        d[k] = MinimumImage(x[3 * i + k] - x[3 * j + k], system->box);
        r2 += d[k] * d[k];
      }
      if (r2 >= cut2) continue;
      const double inv2 = 1.0 / r2;
      const double inv6 = inv2 * inv2 * inv2;
      // The shift is a constant, so it moves the energy without changing any force.
      potential += 4.0 * inv6 * (inv6 - 1.0) - system->shift;
      // scale is -dU/dr divided by r, so scale * d is the force on i along d = x_i - x_j. It is
      // positive (repulsive) below r = 2^(1/6).
      const double scale = 24.0 * inv6 * (2.0 * inv6 - 1.0) * inv2;
      for (int k = 0; k < 3; ++k) {
        f[3 * i + k] += scale * d[k];
        // j gets the opposite force, so each pair is visited once and total momentum is kept.
        f[3 * j + k] -= scale * d[k];
      }
    }
  }
  system->potential = potential;
}

void MdStep(MdSystem* system, double dt) {
  const size_t n = system->position.size();
  for (size_t i = 0; i < n; ++i) {
    // Half kick with the old forces, then a full drift.
    system->velocity[i] += 0.5 * dt * system->force[i];
    double x = system->position[i] + dt * system->velocity[i];
    // Wraps into [0, box); floor also handles negative values, e.g. x = -0.3 with box 5 becomes
    // 4.7.
    x -= system->box * std::floor(x / system->box);
    system->position[i] = x;
  }
  // Forces from the new positions feed the second half kick here and the first half kick of the
  // next call.
  MdComputeForces(system);
  for (size_t i = 0; i < n; ++i) system->velocity[i] += 0.5 * dt * system->force[i];
}

double MdKinetic(const MdSystem& system) {
  double sum = 0;
  for (double v : system.velocity) sum += v * v;
  return 0.5 * sum;
}
