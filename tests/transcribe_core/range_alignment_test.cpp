/*
 * Checks how overlapping time ranges are cut apart and how ranges are divided among speakers. Both
 * tests run a table of ranges, speaker segments and expected results through one function, so a
 * new case is one more row. The two functions are tested separately: the aligning test gets its
 * own ranges, not the output of the cutting.
 */
#include "transcribe_core/range_alignment.hpp"

#include <gtest/gtest.h>

namespace pmx::transcribe_core {
namespace {

using Ranges = std::vector<TranscribeSegmentRange>;
using Segments = std::vector<SpeakerSegment>;
using Aligned = std::vector<SpeakerAlignedRange>;

TEST(RangeAlignmentTest, PartitionCutsOverlaps) {
  struct Case {
    const char* name;
    Ranges ranges;
    Segments segments;
    Ranges expected;
  };
  // In the first row the speaker change and the midpoint of the overlap 4000-5000 are both 4500.
  // The fourth row tells the two rules apart: its overlap 3000-5000 is cut at the change at 3500,
  // not at the midpoint 4000, and the later change at 4800 is passed over.
  const Case cases[] = {
      {"cut at the speaker change", {{0, 5000}, {4000, 9000}}, {{0, 4500, 0}, {4500, 9000, 1}}, {{0, 4500}, {4500, 9000}}},
      {"midpoint with one segment", {{0, 5000}, {4000, 9000}}, {{0, 9000, 0}}, {{0, 4500}, {4500, 9000}}},
      {"touching ranges stay", {{0, 4000}, {4000, 8000}}, {{0, 4500, 0}, {4500, 9000, 1}}, {{0, 4000}, {4000, 8000}}},
      {"first qualifying change in segment order",
       {{0, 5000}, {3000, 9000}},
       {{0, 3500, 0}, {3500, 4800, 1}, {4800, 9000, 0}},
       {{0, 3500}, {3500, 9000}}},
      {"same speaker on both sides is no change",
       {{0, 5000}, {4000, 9000}},
       {{0, 4200, 1}, {4200, 9000, 1}},
       {{0, 4500}, {4500, 9000}}},
      {"a nested range keeps its own span and takes the rest", {{0, 10000}, {2000, 4000}}, {}, {{0, 3000}, {3000, 10000}}},
  };
  for (const Case& c : cases) EXPECT_EQ(partition_overlapping_ranges(c.ranges, c.segments), c.expected) << c.name;
}

TEST(RangeAlignmentTest, AlignSplitsAtSpeakerChanges) {
  // Empty optional for a piece without a speaker; 0 would be a real speaker number.
  const std::optional<std::size_t> none;
  struct Case {
    const char* name;
    Ranges ranges;
    Segments segments;
    Aligned expected;
  };
  // In the third row speaker 0 speaks only in 2000-3000 but gets 1000-4000, the lead-in and the
  // following gap included.
  const Case cases[] = {
      {"no segments: ranges as they are", {{0, 1000}, {2000, 3000}}, {}, {{none, 0, 1000}, {none, 2000, 3000}}},
      {"change inside the range", {{1000, 6000}}, {{0, 3000, 0}, {3000, 9000, 1}}, {{0, 1000, 3000}, {1, 3000, 6000}}},
      {"gaps go to the speaker before, the leading gap to the first",
       {{1000, 6000}},
       {{2000, 3000, 0}, {4000, 5000, 1}},
       {{0, 1000, 4000}, {1, 4000, 6000}}},
      {"a speaker coming back is a new piece",
       {{1000, 6000}},
       {{0, 2000, 0}, {2000, 3000, 1}, {3000, 9000, 0}},
       {{0, 1000, 2000}, {1, 2000, 3000}, {0, 3000, 6000}}},
      {"a range in a gap has no speaker", {{1000, 2000}}, {{0, 500, 0}, {3000, 4000, 1}}, {{none, 1000, 2000}}},
      {"an empty range stays itself", {{2000, 2000}}, {{0, 9000, 0}}, {{none, 2000, 2000}}},
      {"segments out of order; one inside another adds nothing",
       {{0, 6000}},
       {{3000, 6000, 1}, {500, 1000, 1}, {0, 3000, 0}},
       {{0, 0, 3000}, {1, 3000, 6000}}},
      {"pieces of several ranges in range order",
       {{0, 2000}, {3000, 5000}},
       {{0, 1000, 0}, {1000, 9000, 1}},
       {{0, 0, 1000}, {1, 1000, 2000}, {1, 3000, 5000}}},
  };
  for (const Case& c : cases) EXPECT_EQ(align_ranges_with_speakers(c.ranges, c.segments), c.expected) << c.name;
}

}  // namespace
}  // namespace pmx::transcribe_core
