// Checkpoints: a resumed run is bit for bit the run that was never
// stopped, and a checkpoint that is damaged or belongs to another unit is
// not used.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "devcore/devcore_internal.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// A small unit: 2 cells per side gives 4*8 = 32 atoms, and 60 steps in blocks of 10.
DevPayload Unit() {
  DevPayload p = {};
  std::strcpy(p.name, "resume");
  p.cellsPerSide = 2;
  p.totalSteps = 60;
  p.stepsPerBlock = 10;
  p.seed = 5;
  p.timeStep = 0.004;
  p.temperature = 1.1;
  p.density = 0.75;
  return p;
}

// The checksum the saved state is bound to; loading with any other value must fail.
constexpr uint64_t kChecksum = 0x1122334455667788ull;

class CheckpointTest : public testing::Test {
 protected:
  RunState Fresh() const {
    RunState state;
    state.payloadChecksum = kChecksum;
    MdInitialise(&state.system, Unit());
    state.initialEnergy = MdKinetic(state.system) + state.system.potential;
    return state;
  }
  // Steps the system and adds an energy record at every tenth step. So 60 steps give 6 records,
  // and a stop at step 25 has 2.
  static void Advance(RunState* state, uint32_t steps) {
    for (uint32_t i = 0; i < steps; ++i) {
      MdStep(&state->system, Unit().timeStep);
      if (++state->stepsDone % 10 == 0) {
        state->energies.push_back(
            {state->stepsDone, MdKinetic(state->system), state->system.potential});
      }
    }
  }
  std::string Bytes() const { return testsupport::ReadWholeFile(path_); }
  void Rewrite(const std::string& bytes) const {
    testsupport::WriteWholeFile(path_, bytes);
  }

  const testsupport::ScratchFolder folder_{"tvx-checkpoint"};
  const fs::path path_ = folder_ / "checkpoint";
};

TEST_F(CheckpointTest, AResumedRunIsTheRunThatWasNeverStopped) {
  RunState straight = Fresh();
  Advance(&straight, 60);

  RunState first = Fresh();
  Advance(&first, 25);
  ASSERT_EQ(CheckpointSave(path_.c_str(), first), 0);
  // A fresh state supplies the box that the checkpoint does not carry; the load then overwrites
  // its steps, energies and atoms.
  RunState resumed = Fresh();
  ASSERT_EQ(CheckpointLoad(path_.c_str(), Unit(), kChecksum, &resumed), 0);
  EXPECT_EQ(resumed.stepsDone, 25u);
  // 35 more steps make 60. Since forces are recomputed on load, the doubles below are compared
  // exactly, to the bit.
  Advance(&resumed, 35);

  EXPECT_EQ(resumed.system.position, straight.system.position);
  EXPECT_EQ(resumed.system.velocity, straight.system.velocity);
  EXPECT_EQ(resumed.system.potential, straight.system.potential);
  EXPECT_EQ(resumed.initialEnergy, straight.initialEnergy);
  ASSERT_EQ(resumed.energies.size(), straight.energies.size());
  for (size_t i = 0; i < straight.energies.size(); ++i) {
    EXPECT_EQ(resumed.energies[i].step, straight.energies[i].step);
    EXPECT_EQ(resumed.energies[i].kinetic, straight.energies[i].kinetic);
    EXPECT_EQ(resumed.energies[i].potential, straight.energies[i].potential);
  }
}

TEST_F(CheckpointTest, IsNotUsedWhenDamagedShortOrAnotherUnits) {
  RunState state = Fresh();
  Advance(&state, 20);
  ASSERT_EQ(CheckpointSave(path_.c_str(), state), 0);
  const std::string good = Bytes();

  RunState target = Fresh();
  // The right bytes under another payload's checksum are refused by the header check.
  EXPECT_EQ(CheckpointLoad(path_.c_str(), Unit(), kChecksum + 1, &target), -1);
  // Flipping one bit at the start, inside the header, in the middle or in the seal's last byte
  // must break the seal each time.
  for (size_t at : {size_t{0}, size_t{20}, good.size() / 2, good.size() - 1}) {
    std::string damaged = good;
    damaged[at] ^= 0x08;
    Rewrite(damaged);
    EXPECT_EQ(CheckpointLoad(path_.c_str(), Unit(), kChecksum, &target), -1) << at;
  }
  // Cutting off 9 bytes leaves a file whose last 8 bytes are no longer the seal.
  Rewrite(good.substr(0, good.size() - 9));
  EXPECT_EQ(CheckpointLoad(path_.c_str(), Unit(), kChecksum, &target), -1);
  // An empty file is shorter than the seal itself.
  Rewrite("");
  EXPECT_EQ(CheckpointLoad(path_.c_str(), Unit(), kChecksum, &target), -1);
  fs::remove(path_);
  // A missing file is refused like a damaged one.
  EXPECT_EQ(CheckpointLoad(path_.c_str(), Unit(), kChecksum, &target), -1);
  // Nothing of a refused checkpoint reaches the state.
  EXPECT_EQ(target.stepsDone, 0u);
  EXPECT_EQ(target.system.position, Fresh().system.position);
}

// Saved from 32 atoms and loaded into a system of 3 cells per side, which is 108 atoms, so the
// atom count in the header no longer matches.
TEST_F(CheckpointTest, OfAnotherSizeOfSystemIsNotUsed) {
  RunState state = Fresh();
  ASSERT_EQ(CheckpointSave(path_.c_str(), state), 0);
  DevPayload bigger = Unit();
  bigger.cellsPerSide = 3;
  RunState target;
  MdInitialise(&target.system, bigger);
  EXPECT_EQ(CheckpointLoad(path_.c_str(), bigger, kChecksum, &target), -1);
}

}  // namespace
