/*
 * Keeps a microphone track and a system audio track in step with the main recording. submit copies
 * a block, within a limit on waiting frames, and hands it to a serial queue, where write fills any
 * gap before it with silence and appends it to both tracks. writtenFrames_ is the length the two
 * tracks share. The first failure sets failed_, after which blocks are ignored and finish deletes
 * the files instead of publishing them. finish and discard both refuse new blocks before they wait
 * for the queue.
 */
#include "recorder/output/source_track_writer.h"

#include "recorder/output/session_files.h"

#include <algorithm>
#include <mutex>

namespace corvena::recorder {

SourceTrackWriter::Paths SourceTrackWriter::pathsFor(const std::string& audioPath) {
  const std::string base = activityDirectoryFor(audioPath) + "/" + recordingName(audioPath);
  return {base + ".microphone.wav", base + ".system_audio.wav", base + ".sources.json"};
}

std::shared_ptr<SourceTrackWriter> SourceTrackWriter::create(runtime::Runtime& runtime,
                                                             const std::string& audioPath) {
  if (!createActivityDirectory(audioPath)) return nullptr;
  Paths paths = pathsFor(audioPath);
  auto microphone = WavWriter::create(paths.microphone);
  if (!microphone) return nullptr;
  auto systemAudio = WavWriter::create(paths.systemAudio);
  if (!systemAudio) {
    // The microphone track already exists here, so it is closed and deleted rather than left
    // without its partner.
    microphone->finalize();
    removeFileQuietly(paths.microphone);
    return nullptr;
  }
  return std::shared_ptr<SourceTrackWriter>(new SourceTrackWriter(
      runtime, std::move(paths), std::move(microphone), std::move(systemAudio)));
}

SourceTrackWriter::SourceTrackWriter(runtime::Runtime& runtime, Paths paths,
                                     std::unique_ptr<WavWriter> microphone,
                                     std::unique_ptr<WavWriter> systemAudio)
    : queue_(runtime.makeSerialQueue("recorder.source-tracks", runtime::Qos::utility)),
      paths_(std::move(paths)),
      microphone_(std::move(microphone)),
      systemAudio_(std::move(systemAudio)) {}

SourceTrackWriter::~SourceTrackWriter() = default;

void SourceTrackWriter::submit(uint64_t startFrame, std::span<const float> microphone,
                               std::optional<std::span<const float>> systemAudio) {
  const auto n = static_cast<int64_t>(microphone.size());
  if (n == 0) return;
  {
    runtime::NamedLockGuard lock(admissionLock_);
    if (closed_) return;
    // The limit is two seconds at 16,000 Hz. With 31,000 frames waiting, a block of 1,000 still
    // fits, while one of 1,600 is dropped and counted. The tracks do not shift: the next block's
    // start frame, or the final duration, exposes the gap and silence fills it.
    if (pendingFrames_ + n > maximumPendingFrames) {
      droppedFrames_ += static_cast<uint64_t>(n);
      return;
    }
    pendingFrames_ += n;
  }
  // The spans point at the caller's memory, so both sources are copied before the task is queued.
  std::vector<float> system;
  if (systemAudio) {
    system.assign(systemAudio->begin(), systemAudio->end());
  } else {
    system.assign(microphone.size(), 0.0f);
  }
  // The shared pointer keeps the writer alive until the task has run.
  queue_->async([self = shared_from_this(), startFrame,
                 mic = std::vector<float>(microphone.begin(), microphone.end()),
                 system = std::move(system)] {
    self->write(startFrame, mic, system);
    runtime::NamedLockGuard lock(self->admissionLock_);
    // Released only after the write, so the block being written still counts against the limit.
    // This also happens when write ignored the block because of an earlier failure.
    self->pendingFrames_ -= static_cast<int64_t>(mic.size());
  });
}

// On queue_.
void SourceTrackWriter::write(uint64_t startFrame, const std::vector<float>& microphone,
                              const std::vector<float>& systemAudio) {
  if (failed_) return;
  if (startFrame < writtenFrames_) {
    failed_ = true;  // the block would overlap what the tracks already hold
    return;
  }
  fillSilenceTo(startFrame);
  if (failed_) return;
  // Blocks of different sizes would leave the tracks with different lengths, so a mismatch is
  // treated like a failed append.
  if (systemAudio.size() != microphone.size() || !appendToBoth(microphone, systemAudio)) {
    failed_ = true;
    return;
  }
  writtenFrames_ += microphone.size();
}

// On queue_. True when both tracks took the whole block.
bool SourceTrackWriter::appendToBoth(std::span<const float> microphone,
                                     std::span<const float> systemAudio) {
  const auto mic = microphone_->append(microphone);
  const auto system = systemAudio_->append(systemAudio);
  const auto n = static_cast<int>(microphone.size());
  // A partial commit counts as failure too, since one track could then be longer than the other.
  return !mic.failed && !system.failed && mic.committedFrames == n && system.committedFrames == n;
}

// On queue_: silence in both tracks up to `endFrame`, recorded as an unknown range.
void SourceTrackWriter::fillSilenceTo(uint64_t endFrame) {
  if (writtenFrames_ >= endFrame) return;
  const uint64_t start = writtenFrames_;
  const std::vector<float> silence(silenceChunkFrames, 0.0f);
  while (!failed_ && writtenFrames_ < endFrame) {
    // From frame 10,000 to 45,000 this writes chunks of 16,000, 16,000 and 3,000 frames, all from
    // the same zero buffer, and records one range from 10,000 to 45,000.
    const auto chunk =
        std::span(silence).first(std::min(endFrame - writtenFrames_, silenceChunkFrames));
    if (appendToBoth(chunk, chunk)) {
      writtenFrames_ += chunk.size();
    } else {
      failed_ = true;
    }
  }
  if (writtenFrames_ > start) {
    unknownRanges_.push_back(Event{{"startFrame", start}, {"endFrame", writtenFrames_}});
  }
}

void SourceTrackWriter::close() {
  runtime::NamedLockGuard lock(admissionLock_);
  closed_ = true;
}

std::optional<Event> SourceTrackWriter::finish(uint64_t durationFrames) {
  close();
  std::optional<Event> result;
  queue_->sync([&] { result = publish(durationFrames); });
  return result;
}

// On queue_, after every block admitted before the close.
std::optional<Event> SourceTrackWriter::publish(uint64_t durationFrames) {
  // Covers blocks missing at the end of the session, which no later block would reveal.
  fillSilenceTo(durationFrames);
  // Comes before the check so that both tracks are closed whether they are then deleted or
  // published.
  finalizeTracks();
  // Tracks longer than the main file cannot be aligned with it.
  if (failed_ || writtenFrames_ != durationFrames) {
    deleteFiles();
    return std::nullopt;
  }
  uint64_t dropped = 0;
  {
    // submit changes the count on other threads under this lock.
    runtime::NamedLockGuard lock(admissionLock_);
    dropped = droppedFrames_;
  }
  const Event manifest{{"schemaVersion", 1},
                       {"sampleRate", 16'000},
                       {"durationFrames", writtenFrames_},
                       {"unknownRanges", unknownRanges_},
                       {"droppedFrames", dropped}};
  const auto text = serializeEvent(manifest);  // nlohmann keeps object keys sorted
  // The manifest is written last, after both tracks are finalized; if that fails, the tracks are
  // deleted as well.
  if (!text || !writeFileAtomically(paths_.manifest, *text)) {
    deleteFiles();
    return std::nullopt;
  }
  return Event{{"microphonePath", paths_.microphone},
               {"systemAudioPath", paths_.systemAudio},
               {"manifestPath", paths_.manifest},
               {"complete", dropped == 0 && unknownRanges_.empty()}};
}

void SourceTrackWriter::discard() {
  close();
  queue_->sync([&] {
    finalizeTracks();
    deleteFiles();
  });
}

void SourceTrackWriter::finalizeTracks() {
  microphone_->finalize();
  systemAudio_->finalize();
}

// Also runs before a manifest was written, which is harmless because removing an absent file does
// nothing.
void SourceTrackWriter::deleteFiles() {
  removeFileQuietly(paths_.microphone);
  removeFileQuietly(paths_.systemAudio);
  removeFileQuietly(paths_.manifest);
}

}  // namespace corvena::recorder
