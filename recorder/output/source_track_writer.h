#pragma once
// The per-source tracks of a "debug" session: one WAV file for the microphone and one for the
// system audio, sample-aligned with the main recording, and a manifest that names the spans
// filled with silence because blocks never arrived. The tracks are all or nothing: when they
// cannot be made to match the main file frame for frame, the session reports none.

#include "common/event.h"
#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "recorder/lock_ranks.h"
#include "recorder/output/wav_writer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvena::recorder {

// submit: any thread, takes only admissionLock_ and never waits for the disk. finish and
// discard: any thread but queue_, they wait for it. writtenFrames_, unknownRanges_, failed_
// and the tracks are touched only on queue_ ("recorder.source-tracks").
class SourceTrackWriter : public std::enable_shared_from_this<SourceTrackWriter> {
 public:
  static constexpr int64_t maximumPendingFrames = 32'000;
  static constexpr uint64_t silenceChunkFrames = 16'000;

  struct Paths {
    std::string microphone;
    std::string systemAudio;
    std::string manifest;
  };
  static Paths pathsFor(const std::string& audioPath);

  // Creates the "activity" directory and both tracks; nothing when either cannot be made.
  static std::shared_ptr<SourceTrackWriter> create(runtime::Runtime& runtime,
                                                   const std::string& audioPath);
  ~SourceTrackWriter();
  SourceTrackWriter(const SourceTrackWriter&) = delete;
  SourceTrackWriter& operator=(const SourceTrackWriter&) = delete;

  // `startFrame` is where the block landed in the main file; no system audio writes zeros.
  void submit(uint64_t startFrame, std::span<const float> microphone,
              std::optional<std::span<const float>> systemAudio);
  // Completes the tracks to `durationFrames` and publishes them: the "sourceTracks" value of
  // the session's "done", or nothing when the tracks were abandoned (their files are gone).
  std::optional<Event> finish(uint64_t durationFrames);
  // Closes the tracks and deletes the three files.
  void discard();

 private:
  SourceTrackWriter(runtime::Runtime& runtime, Paths paths, std::unique_ptr<WavWriter> microphone,
                    std::unique_ptr<WavWriter> systemAudio);
  void close();
  void write(uint64_t startFrame, const std::vector<float>& microphone,
             const std::vector<float>& systemAudio);
  bool appendToBoth(std::span<const float> microphone, std::span<const float> systemAudio);
  void fillSilenceTo(uint64_t endFrame);
  std::optional<Event> publish(uint64_t durationFrames);
  void finalizeTracks();
  void deleteFiles();

  const std::shared_ptr<runtime::SerialQueue> queue_;
  const Paths paths_;

  runtime::NamedLock admissionLock_{"SourceTrackWriter.admissionLock",
                                    lockRank::sourceTrackAdmission};
  int64_t pendingFrames_ GUARDED_BY(admissionLock_) = 0;
  uint64_t droppedFrames_ GUARDED_BY(admissionLock_) = 0;
  bool closed_ GUARDED_BY(admissionLock_) = false;

  uint64_t writtenFrames_ = 0;
  std::vector<Event> unknownRanges_;
  bool failed_ = false;
  std::unique_ptr<WavWriter> microphone_;
  std::unique_ptr<WavWriter> systemAudio_;
};

}  // namespace corvena::recorder
