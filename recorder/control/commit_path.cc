/*
 * Mixes each microphone block with the buffered system audio, appends the mix to the WAV file,
 * hands the separate tracks to the optional feeds and then accounts the block's health. One lock
 * covers the whole commit as well as the source flags, the generation and the feeds, so a block is
 * handled under a single consistent set of them. Changing the sources raises the generation, which
 * makes blocks stamped with an older number be refused.
 */
#include "recorder/control/commit_path.h"

#include "recorder/health/source_health_monitor.h"
#include "recorder/microphone/microphone_source.h"
#include "recorder/system-audio/system_audio_source.h"

#include <utility>

namespace corvena::recorder {

CommitPath::CommitPath(uint64_t helperGeneration, MicrophoneSource& microphone,
                       SystemAudioSource& systemAudio, SourceHealthMonitor& health)
    : helperGeneration_(helperGeneration),
      microphone_(microphone),
      systemAudio_(systemAudio),
      health_(health) {}

// Returns nothing for an outdated generation, a zero result without a writer, and otherwise the
// writer's own result. The scratch buffers are members reused by each call, so their contents hold
// only while the lock is held.
std::optional<CommitResult> CommitPath::commitSourceFrame(
    std::span<const float> samples, uint64_t generation, const SessionFence& session,
    const std::shared_ptr<WavWriter>& writer) {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  // Checked under the lock, so no source change can slip in between this test and the write.
  if (generation != sources_.sourceGeneration) return std::nullopt;

  auto& microphone = microphoneScratch_;
  if (sources_.microphoneRecordingEnabled) {
    microphone.assign(samples.begin(), samples.end());
  } else {
    // A switched-off microphone contributes silence of the same length, so the file still advances
    // and system audio still has a block to be mixed into.
    microphone.assign(samples.size(), 0.0f);
  }
  auto& mix = mixScratch_;
  mix.assign(microphone.begin(), microphone.end());
  // The buffered system audio of the same span; available when it covers the whole block.
  auto& system = systemScratch_;
  system.resize(samples.size());
  const auto mixed = systemAudio_.mixGate().mix(mix, session, system);
  // For a block of 480 samples, no mix result leaves this empty; a result of 300 passes the track
  // on but counts as unavailable; only 480 makes it available.
  std::optional<std::span<const float>> systemAudio;
  if (mixed) systemAudio = system;
  const bool systemAvailable = mixed && *mixed == samples.size();
  const bool systemSourceChanged = systemAudio_.mixGate().takeSourceChange(session);

  if (!writer) {
    // Health counts blocks whose frames all reached the file; without a writer, only an empty
    // block meets that.
    if (mix.empty()) {
      health_.accountCommittedBlockHealth(sourceCommitLock_, sources_, samples, microphone,
                                          systemAudio, systemAvailable, mix);
    }
    return CommitResult{0, 0, false, std::nullopt};
  }
  // Runs under the writer's lock, so the feeds see the blocks in the file's order and with its
  // frame indices.
  WavWriter::CommitCallback onCommitted;
  if (feeds_.sourceTrackWriter || feeds_.activityBridge) {
    // Captures locals by reference, so the writer must call it before `append` returns.
    onCommitted = [&](uint64_t startFrame, int frameCount) REQUIRES(sourceCommitLock_) {
      // The feeds take whole blocks only: if 300 of 480 frames were committed, neither feed gets
      // the block.
      if (static_cast<size_t>(frameCount) != microphone.size()) return;
      if (feeds_.sourceTrackWriter)
        feeds_.sourceTrackWriter->submit(startFrame, microphone, systemAudio);
      if (feeds_.activityBridge) {
        feeds_.activityBridge->submit(startFrame, microphone, systemAudio, systemAvailable,
                                      systemSourceChanged);
      }
    };
  }
  const auto result = writer->append(mix, onCommitted);
  if (result.failed || static_cast<size_t>(result.committedFrames) < mix.size()) return result;
  health_.accountCommittedBlockHealth(sourceCommitLock_, sources_, samples, microphone, systemAudio,
                                      systemAvailable, mix);
  return result;
}

void CommitPath::observeWriteClockSystemCommit(const SessionFence& session, int64_t frames,
                                               bool hadSignal) {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  // Only the helper half of the fence is compared here; the full fence goes on to the health
  // monitor.
  if (session.helperGeneration != helperGeneration_ || !sources_.systemAudioRecordingEnabled)
    return;
  health_.observeWriteClockSystemCommit(sourceCommitLock_, session, frames, hadSignal);
}

RecordedSources CommitPath::sources() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  return sources_;
}

uint64_t CommitPath::currentSourceGeneration() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  return sources_.sourceGeneration;
}

bool CommitPath::microphoneRecordingEnabled() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  return sources_.microphoneRecordingEnabled;
}

bool CommitPath::systemAudioRecordingEnabled() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  return sources_.systemAudioRecordingEnabled;
}

// The microphone's section is entered first and the commit lock second; taking them in the
// opposite order elsewhere could deadlock. `body` runs with the commit lock held, so it must not
// call the getters above, which take that lock themselves.
void CommitPath::changeSources(const std::function<void()>& body) {
  microphone_.withSourceChange([&] {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    body();
  });
}

void CommitPath::beginSession(bool systemAudio) {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  // The number keeps counting across sessions and is not reset, so a late block of the previous
  // session no longer matches.
  ++sources_.sourceGeneration;
  sources_.microphoneRecordingEnabled = true;
  sources_.systemAudioRecordingEnabled = systemAudio;
}

void CommitPath::enableSystemAudio() {
  changeSources([&]() REQUIRES(sourceCommitLock_) {
    // Raised only on a real change, so a repeated call does not invalidate blocks already on their
    // way.
    if (!sources_.systemAudioRecordingEnabled) ++sources_.sourceGeneration;
    sources_.systemAudioRecordingEnabled = true;
  });
}

// True means the request was accepted, even if system audio was already off. With the microphone
// off, it returns false and leaves the generation alone.
bool CommitPath::disableSystemAudio() {
  bool changed = false;
  changeSources([&]() REQUIRES(sourceCommitLock_) {
    if (!sources_.microphoneRecordingEnabled) return;  // one source must stay on
    ++sources_.sourceGeneration;
    sources_.systemAudioRecordingEnabled = false;
    // Reset in the same lock hold as the flag, so no commit falls between the two.
    health_.resetSystemSignalHealth(sourceCommitLock_);
    changed = true;
  });
  return changed;
}

// As with disabling system audio, an accepted request raises the generation even when the flag
// already had that value.
bool CommitPath::setMicrophoneEnabled(bool on) {
  bool changed = false;
  changeSources([&]() REQUIRES(sourceCommitLock_) {
    if (!on && !sources_.systemAudioRecordingEnabled) return;  // one source must stay on
    ++sources_.sourceGeneration;
    sources_.microphoneRecordingEnabled = on;
    changed = true;
  });
  return changed;
}

// The previous feeds go back to the caller, so they can be finished or destroyed after the lock is
// released and not while commits wait.
SessionFeeds CommitPath::replaceSessionFeeds(SessionFeeds feeds) {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  return std::exchange(feeds_, std::move(feeds));
}

SessionFeeds CommitPath::takeSessionFeeds() {
  runtime::NamedLockGuard lock(sourceCommitLock_);
  return std::exchange(feeds_, {});
}

}  // namespace corvena::recorder
