#pragma once
// Notices time a record stream lost before its samples reached us. A sound server may drop a
// stream's samples without leaving a hole in it: PipeWire's PulseAudio server drops one to three
// of its cycles from every capture stream when a client joins or leaves and the cycle length of
// its graph changes. Nothing in the stream says so; only the arrival times do. Measured against
// the frames delivered so far, every delivery after such a loss arrives later by the lost time,
// and stays later.
//
// The bridge takes the earliest arrival of each window (the delivery least delayed by
// scheduling) and compares it with the window before. When it stepped later by at least
// `stepThresholdSeconds` and stayed so for `confirmWindows` windows, the step is answered as lost
// frames, which the stream's owner fills with silence so the recording keeps the wall clock. By
// then the loss lies seconds back, so the silence waits for a pause (`quietRunSeconds` of quiet
// deliveries) rather than cut a word in two, up to `longestDeferSeconds`. A
// slow drift of the device's clock against ours never steps and is left alone; so is a late
// burst (our process or the server busy for a moment), which comes back. A step longer than
// `longestBridgedSeconds` is a stall, not a dropped cycle: it is left to the recorder's own stall
// handling, which rebuilds the device and fills the time it lost.

#include <cstddef>
#include <optional>
#include <span>

namespace corvena::audio::pulse {

// Not thread-safe: its owner guards it.
class LostTimeBridge {
 public:
  struct Settings {
    double windowSeconds = 1.0;
    double stepThresholdSeconds = 0.010;
    double longestBridgedSeconds = 0.250;
    int confirmWindows = 2;
    double quietRunSeconds = 0.3;
    double longestDeferSeconds = 8.0;
  };

  // Samples whose peak stays below -50 dBFS: a pause.
  static bool isQuiet(std::span<const float> samples);

  explicit LostTimeBridge(double sampleRate) : LostTimeBridge(sampleRate, Settings{}) {}
  LostTimeBridge(double sampleRate, Settings settings);

  // `frames` (samples or a hole, `quiet` when a pause) arrived at `nowSeconds` of a monotonic
  // clock. Answers the frames of silence to append after them, 0 almost always.
  size_t delivered(double nowSeconds, size_t frames, bool quiet);

 private:
  size_t closeWindow(double earliestLag);
  size_t releaseOwed(double nowSeconds, size_t frames, bool quiet);

  double sampleRate_;
  Settings settings_;
  std::optional<double> origin_;  // arrival of the first delivery
  double framesSinceOrigin_ = 0;  // delivered after the first one, silence included
  double windowStart_ = 0;
  std::optional<double> windowEarliest_;  // the least lag of the open window
  std::optional<double> baseline_;        // the earliest lag of the last window taken as normal
  int steppedWindows_ = 0;                // windows in a row stepped later than the baseline
  double smallestStep_ = 0;               // the least step among them
  size_t owedFrames_ = 0;                 // found lost, not yet filled
  double owedSince_ = 0;
  double quietFrames_ = 0;  // delivered in a row while quiet
};

}  // namespace corvena::audio::pulse
