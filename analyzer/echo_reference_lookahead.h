// Gives the echo canceller its far end ahead of the microphone. The system audio and the
// microphone reach the frame stream through separate capture paths, so the system audio can
// land on the timeline a little after the echo of it that the microphone heard; a canceller
// whose reference arrives after the echo cannot remove it, and the remote party is then heard
// as "both". Holding each analysis frame back by a few frames and giving it, as its echo
// reference, the system audio of the frame that many frames later lets the canceller see the
// far end first whatever the capture paths did; its delay estimator finds the real lag.
// Single-threaded: used only by the driver's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "analyzer/frame_reblocker.h"

namespace corvena::activity {

// Frames the echo reference runs ahead of the microphone: 100 ms, more than the system audio
// was measured to lag behind the echo of it in the recorder's mix (whose latency stays where the
// two capture paths put it, also after late deliveries). A longer look-ahead was measured to
// leave the canceller converging longer after a start or a reset.
inline constexpr std::size_t kEchoLookaheadFrames = 5;

class EchoReferenceLookahead {
 public:
  explicit EchoReferenceLookahead(std::size_t lookaheadFrames = kEchoLookaheadFrames)
      : lookahead_(lookaheadFrames) {}

  // The frames now ready, in order, each with the echo reference of `lookahead` frames later.
  // A frame after a gap, or one with a source unavailable, first releases the frames held
  // (their reference ends where the stream did); an unavailable frame is released at once,
  // since it is not analysed.
  std::vector<AnalysisFrame> Push(const AnalysisFrame& frame);
  // Releases every frame held, their references silence beyond what has arrived.
  std::vector<AnalysisFrame> Flush();

 private:
  void releaseFront(std::vector<AnalysisFrame>& out);

  std::size_t lookahead_;
  std::deque<AnalysisFrame> held_;
};

}  // namespace corvena::activity
