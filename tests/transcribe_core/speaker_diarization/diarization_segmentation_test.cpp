/*
 * Checks the arithmetic around the speaker model with small hand-made inputs, so neither audio nor
 * model files are needed. Speech ranges are cut into windows, and labelled windows are joined into
 * segments. For refinement, touching segments of different speakers give boundary groups, a
 * group's region is filled with probe centres, and the scores at those probes decide where the
 * cuts go. The functions are called separately here, but some numbers carry over, such as the
 * region 1250-3250.
 */
#include <gtest/gtest.h>

#include <limits>

#include "transcribe_core/speaker_diarization/refinement.hpp"
#include "transcribe_core/speaker_diarization/segmentation.hpp"

namespace pmx::transcribe_core {
namespace {

using Windows = std::vector<DiarizationWindow>;
using Ranges = std::vector<TranscribeSegmentRange>;

TEST(DiarizationWindowsTest, WindowsFromSpeechRanges) {
  struct Case {
    const char* name;
    Ranges ranges;
    Windows expected;
  };
  // Windows are 1500 ms long and start every 1000 ms within a range. A shorter last window is kept
  // if long enough: in 0-3200 the rest 2000-3200 stays, while in 0-3600 the rest 3000-3600 is
  // dropped. The audio is 10000 ms long in every case.
  const std::vector<Case> cases{
      {"700 ms: none", {{0, 700}}, {}},
      {"exactly 1500 ms: one", {{100, 1600}}, {{100, 1600}}},
      {"1501 ms: one, the 501 ms rest dropped", {{0, 1501}}, {{0, 1500}}},
      {"3200 ms", {{0, 3200}}, {{0, 1500}, {1000, 2500}, {2000, 3200}}},
      {"3600 ms drops the 600 ms tail", {{0, 3600}}, {{0, 1500}, {1000, 2500}, {2000, 3500}}},
      {"touching ranges merge", {{1000, 2000}, {0, 1000}}, {{0, 1500}, {1000, 2000}}},
      {"ranges past the end are cut", {{9000, 20000}}, {{9000, 10000}}},
      {"empty and reversed ranges are dropped", {{500, 500}, {3000, 1000}}, {}},
      {"gaps keep ranges apart", {{0, 1000}, {5000, 6000}}, {{0, 1000}, {5000, 6000}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(make_windows_from_speech_ranges(10000, c.ranges, {}), c.expected) << c.name;

  // Padding comes before merging. 100-800 becomes 0-1000, with the start held at 0, and 1900-2300
  // becomes 1700-2500. The gap left is 700 ms, more than 500, so they stay apart.
  CampPlusDiarizationConfig padded;
  padded.speech_pad_ms = 200;
  padded.range_merge_gap_ms = 500;
  EXPECT_EQ(make_windows_from_speech_ranges(10000, Ranges{{100, 800}, {1900, 2300}}, padded),
            (Windows{{0, 1000}, {1700, 2500}}));
  // A gap equal to the limit is enough to merge: the result is 0-2500, cut into windows at 0 and
  // 1000.
  padded.range_merge_gap_ms = 700;
  EXPECT_EQ(make_windows_from_speech_ranges(10000, Ranges{{100, 800}, {1900, 2300}}, padded),
            (Windows{{0, 1500}, {1000, 2500}}));
  // Adding the padding or a window length to these times would overflow, so the end must stay at
  // the maximum; only the start moves, by 200.
  const auto huge = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(make_windows_from_speech_ranges(huge, Ranges{{huge - 1000, huge}}, padded),
            (Windows{{huge - 1200, huge}}));
}

std::vector<WindowEmbedding> items_of(const Windows& windows) {
  std::vector<WindowEmbedding> items;
  for (const auto& w : windows) items.push_back({w, {1.0F}});
  return items;
}

TEST(DiarizationWindowsTest, LabelsToSegments) {
  // Where windows of different speakers overlap, the cut goes in the middle of the overlap:
  // 2000-2500 gives 2250. The first two share a label and become one segment.
  const auto overlapping = items_of({{0, 1500}, {1000, 2500}, {2000, 3500}});
  EXPECT_EQ(labels_to_segments(overlapping, std::vector<std::size_t>{0, 0, 1}, 0),
            (std::vector<SpeakerSegment>{{0, 2250, 0}, {2250, 3500, 1}}));
  // Across a real gap the windows keep their own edges and are not merged.
  const auto apart = items_of({{0, 1500}, {5000, 6500}});
  EXPECT_EQ(labels_to_segments(apart, std::vector<std::size_t>{0, 0}, 0),
            (std::vector<SpeakerSegment>{{0, 1500, 0}, {5000, 6500, 0}}));
  // A gap within segment_merge_gap_ms counts as touching.
  EXPECT_EQ(labels_to_segments(apart, std::vector<std::size_t>{0, 0}, 4000),
            (std::vector<SpeakerSegment>{{0, 6500, 0}}));
  EXPECT_TRUE(labels_to_segments({}, std::vector<std::size_t>{}, 0).empty());
}

TEST(DiarizationRefinementTest, BoundaryGroups) {
  const std::vector<SpeakerSegment> two{{0, 2250, 0}, {2250, 3500, 1}};
  // The fields are the segment left of the first boundary, the number of boundaries, and the
  // region. The boundary at 2250 reaches 1000 ms to each side.
  EXPECT_EQ(boundary_groups(two, 1000), (std::vector<BoundaryGroup>{{0, 1, 1250, 3250}}));
  // A B A with overlapping regions: one group of two boundaries.
  const std::vector<SpeakerSegment> aba{{0, 5000, 0}, {5000, 6000, 1}, {6000, 12000, 0}};
  EXPECT_EQ(boundary_groups(aba, 1000), (std::vector<BoundaryGroup>{{0, 2, 4000, 7000}}));
  // Same speaker touching, or different speakers with a gap: nothing.
  EXPECT_TRUE(boundary_groups(std::vector<SpeakerSegment>{{0, 1000, 0}, {1000, 2000, 0}}, 1000).empty());
  EXPECT_TRUE(boundary_groups(std::vector<SpeakerSegment>{{0, 1000, 0}, {1500, 2000, 1}}, 1000).empty());
  // Far apart boundaries form groups of their own.
  const std::vector<SpeakerSegment> far{{0, 5000, 0}, {5000, 10000, 1}, {10000, 15000, 0}};
  EXPECT_EQ(boundary_groups(far, 1000),
            (std::vector<BoundaryGroup>{{0, 1, 4000, 6000}, {1, 1, 9000, 11000}}));
}

TEST(DiarizationRefinementTest, ProbeCenters) {
  // Both ends count when the step lands on them: 2000 / 200 + 1 = 11. With 0-399 the next step
  // would be 400, so the last probe is 200.
  const auto probes = probe_centers(1250, 3250, 200);
  ASSERT_EQ(probes.size(), 11u);
  EXPECT_EQ(probes.front(), 1250u);
  EXPECT_EQ(probes.back(), 3250u);
  EXPECT_EQ(probe_centers(4000, 7000, 200).size(), 16u);
  EXPECT_EQ(probe_centers(0, 399, 200), (std::vector<std::uint64_t>{0, 200}));
  EXPECT_EQ(probe_centers(5, 5, 200), (std::vector<std::uint64_t>{5}));
  EXPECT_TRUE(probe_centers(6, 5, 200).empty());
}

TEST(DiarizationRefinementTest, AssignCuts) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> scores;
    std::optional<std::vector<std::size_t>> expected;
  };
  // Rows are probes and columns are segments. A cut is the index of the first probe given to the
  // next segment, chosen for the highest total score. Every segment keeps at least one probe, so a
  // cut is never 0, and three segments cannot share two probes.
  const std::vector<Case> cases{
      {"switch where the later speaker wins", {{1, 0}, {1, 0}, {0, 1}, {0, 1}}, std::vector<std::size_t>{2}},
      {"later speaker everywhere: cut at probe 1", {{0, 1}, {0, 1}, {0, 1}}, std::vector<std::size_t>{1}},
      {"equal scores: as early as possible", {{0.5F, 0.5F, 0.5F}, {0.5F, 0.5F, 0.5F}, {0.5F, 0.5F, 0.5F},
                                              {0.5F, 0.5F, 0.5F}}, std::vector<std::size_t>{1, 2}},
      {"three segments", {{1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}}, std::vector<std::size_t>{2, 3}},
      {"too few probes", {{1, 0, 0}, {0, 1, 0}}, std::nullopt},
      {"one segment", {{1}, {1}}, std::nullopt},
      {"no probes", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(assign_cuts(c.scores), c.expected) << c.name;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN compares false with everything, so no position is demanded, only that the search still
  // ends with one cut for two segments.
  const auto with_nan = assign_cuts({{nan, 0}, {0, 1}, {0, 1}});
  ASSERT_TRUE(with_nan.has_value());
  EXPECT_EQ(with_nan->size(), 1u);
}

}  // namespace
}  // namespace pmx::transcribe_core
