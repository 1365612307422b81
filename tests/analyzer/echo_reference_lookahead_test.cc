// The echo canceller's far end runs a few frames ahead of the microphone: which reference each
// frame gets, and that frames leave in order, none lost, around gaps and unavailable sources.
#include "analyzer/echo_reference_lookahead.h"

#include <gtest/gtest.h>

namespace corvena::activity {
namespace {

// Frame n of a stream: every system sample is n + 1, every microphone sample -(n + 1).
AnalysisFrame frame(std::uint64_t n, bool systemAvailable = true, bool afterGap = false) {
  AnalysisFrame f;
  f.startFrame = n * kAnalysisFrameSamples;
  f.microphone.fill(static_cast<std::int16_t>(-(n + 1)));
  f.system.fill(static_cast<std::int16_t>(n + 1));
  f.echoReference = f.system;
  f.microphoneAvailable = true;
  f.systemAvailable = systemAvailable;
  f.afterGap = afterGap;
  return f;
}

// (frame index, the frame index whose system audio is its reference; -1 for silence).
using Released = std::vector<std::pair<long, long>>;

Released released(const std::vector<AnalysisFrame>& frames) {
  Released out;
  for (const AnalysisFrame& f : frames) {
    const long reference = f.echoReference[0] == 0 ? -1 : f.echoReference[0] - 1;
    EXPECT_EQ(f.echoReference[0], f.echoReference[kAnalysisFrameSamples - 1]);
    out.emplace_back(static_cast<long>(f.startFrame / kAnalysisFrameSamples), reference);
  }
  return out;
}

Released pushAll(EchoReferenceLookahead& lookahead, const std::vector<AnalysisFrame>& frames) {
  Released out;
  for (const AnalysisFrame& f : frames) {
    const Released now = released(lookahead.Push(f));
    out.insert(out.end(), now.begin(), now.end());
  }
  return out;
}

TEST(EchoReferenceLookahead, EachFrameGetsTheSystemAudioOfTheFrameThatManyLater) {
  EchoReferenceLookahead lookahead(3);
  EXPECT_EQ(pushAll(lookahead, {frame(0), frame(1), frame(2)}), Released{});
  EXPECT_EQ(pushAll(lookahead, {frame(3), frame(4), frame(5)}), (Released{{0, 3}, {1, 4}, {2, 5}}));
  // At the end nothing later has arrived: the last frames' reference is silence.
  EXPECT_EQ(released(lookahead.Flush()), (Released{{3, -1}, {4, -1}, {5, -1}}));
  EXPECT_EQ(released(lookahead.Flush()), Released{});
}

TEST(EchoReferenceLookahead, WithoutLookaheadEveryFrameKeepsItsOwnSystemAudio) {
  EchoReferenceLookahead lookahead(0);
  EXPECT_EQ(pushAll(lookahead, {frame(0), frame(1)}), (Released{{0, 0}, {1, 1}}));
}

TEST(EchoReferenceLookahead, AGapAnUnavailableSourceOrANewCaptureReleasesTheFramesBeforeIt) {
  const struct {
    const char* name;
    AnalysisFrame next;
    Released releasedByIt;
  } cases[] = {
      // The frame after a gap then waits for its own successors.
      {"after a gap", frame(10, true, true), Released{{1, -1}, {2, -1}}},
      // An unavailable frame is not analysed: it leaves at once, behind the others.
      {"system unavailable", frame(3, false), Released{{1, -1}, {2, -1}, {3, 3}}},
      // The frames before a new capture of the system audio take no reference from it.
      {"new system capture",
       [] {
         AnalysisFrame f = frame(3);
         f.systemSourceChanged = true;
         return f;
       }(),
       Released{{1, -1}, {2, -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoReferenceLookahead lookahead(2);
    EXPECT_EQ(pushAll(lookahead, {frame(0), frame(1), frame(2)}), (Released{{0, 2}}));
    EXPECT_EQ(pushAll(lookahead, {c.next}), c.releasedByIt);
  }
  // Behind the gap the look-ahead starts over from the frame after it.
  EchoReferenceLookahead lookahead(1);
  pushAll(lookahead, {frame(0), frame(10, true, true)});
  EXPECT_EQ(pushAll(lookahead, {frame(11)}), (Released{{10, 11}}));
}

}  // namespace
}  // namespace corvena::activity
