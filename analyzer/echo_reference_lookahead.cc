#include "analyzer/echo_reference_lookahead.h"

namespace corvena::activity {

void EchoReferenceLookahead::releaseFront(std::vector<AnalysisFrame>& out) {
  AnalysisFrame& frame = out.emplace_back(std::move(held_.front()));
  held_.pop_front();
  // The frames held are contiguous: the one `lookahead_` later sits at that index now.
  if (lookahead_ == 0) {
    frame.echoReference = frame.system;
  } else if (held_.size() >= lookahead_) {
    frame.echoReference = held_[lookahead_ - 1].system;
  } else {
    frame.echoReference.fill(0);
  }
}

std::vector<AnalysisFrame> EchoReferenceLookahead::Push(const AnalysisFrame& frame) {
  std::vector<AnalysisFrame> out;
  const bool analysable = frame.microphoneAvailable && frame.systemAvailable;
  // The frames held before a new capture of the system audio take no reference from it.
  if (frame.afterGap || frame.systemSourceChanged || !analysable) out = Flush();
  if (!analysable) {
    out.push_back(frame);
    return out;
  }
  held_.push_back(frame);
  if (held_.size() > lookahead_) releaseFront(out);
  return out;
}

std::vector<AnalysisFrame> EchoReferenceLookahead::Flush() {
  std::vector<AnalysisFrame> out;
  out.reserve(held_.size());
  while (!held_.empty()) releaseFront(out);
  return out;
}

}  // namespace corvena::activity
