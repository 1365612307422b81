#pragma once
// The one path by which a microphone block reaches the recording, and the state it reads on the
// capture threads: which sources are recorded (their flags and generation), the session's feeds
// (per-source tracks and analysis) and the working blocks of the mix, all under the source
// commit lock. Lock order: the recovery write clock's lock, then this lock, then the mix gate's,
// the WAV writer's, and the track writer's or the activity bridge's.

#include "platform/runtime/named_lock.h"
#include "recorder/activity-bridge/activity_feed.h"
#include "recorder/common/session_context.h"
#include "recorder/common/session_fence.h"
#include "recorder/lock_ranks.h"
#include "recorder/output/source_track_writer.h"
#include "recorder/output/wav_writer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace corvena::recorder {

class MicrophoneSource;
class SourceHealthMonitor;
class SystemAudioSource;

// A commit's outcome as the callers see it; nothing means the block's generation was stale.
using CommitResult = WavWriter::AppendResult;

// The session's per-source tracks ("debug") and analyzer feed: set by start, taken by stop,
// cancel and a failed start. The commit path hands them every block it commits.
struct SessionFeeds {
  std::shared_ptr<SourceTrackWriter> sourceTrackWriter;
  std::shared_ptr<ActivityFeed> activityBridge;
};

class CommitPath {
 public:
  // The components are only referred to here, never used before the first session: the recorder
  // makes them after this, since they take `lock()`.
  CommitPath(uint64_t helperGeneration, MicrophoneSource& microphone,
             SystemAudioSource& systemAudio, SourceHealthMonitor& health);
  CommitPath(const CommitPath&) = delete;
  CommitPath& operator=(const CommitPath&) = delete;

  // The source commit lock, shared with the components whose capture-thread state it guards.
  runtime::NamedLock& lock() RETURN_CAPABILITY(sourceCommitLock_) { return sourceCommitLock_; }

  // ---- capture threads ----
  // Nothing when `generation` is stale.
  std::optional<CommitResult> commitSourceFrame(std::span<const float> samples, uint64_t generation,
                                                const SessionFence& session,
                                                const std::shared_ptr<WavWriter>& writer);
  // The recovery write clock committed system audio (its queue, no ranked lock held but its own).
  void observeWriteClockSystemCommit(const SessionFence& session, int64_t frames, bool hadSignal);

  // ---- the recorded sources (read anywhere, changed on the control queue) ----
  RecordedSources sources();
  uint64_t currentSourceGeneration();
  bool microphoneRecordingEnabled();
  bool systemAudioRecordingEnabled();
  // Runs a change of the recorded sources under the recovery write clock's lock and then the
  // source commit lock, so it never interleaves with a tick or a claim of the clock; a body that
  // touches the source state says so with REQUIRES on its lambda.
  void changeSources(const std::function<void()>& body);
  // A new session records the microphone, and the system audio when it is a meeting.
  void beginSession(bool systemAudio);
  // Switches the system audio into the recording (a new generation unless it already was).
  void enableSystemAudio();
  // Each false when it would leave no source on (nothing changes then).
  bool disableSystemAudio();
  bool setMicrophoneEnabled(bool on);

  // ---- the session's feeds (control queue) ----
  // Installs a session's feeds; the ones they replace are returned, to be released outside the
  // lock.
  SessionFeeds replaceSessionFeeds(SessionFeeds feeds);
  SessionFeeds takeSessionFeeds();

 private:
  const uint64_t helperGeneration_;
  MicrophoneSource& microphone_;
  SystemAudioSource& systemAudio_;
  SourceHealthMonitor& health_;

  // Guards the source generation and enable flags; the commit path takes it on capture threads,
  // so every flag change lands on a block boundary together with a generation increment.
  runtime::NamedLock sourceCommitLock_{"sourceCommitLock", lockRank::sourceCommit};
  RecordedSources sources_ GUARDED_BY(sourceCommitLock_);
  SessionFeeds feeds_ GUARDED_BY(sourceCommitLock_);
  // The working blocks, sized once per block length rather than allocated per block.
  std::vector<float> microphoneScratch_ GUARDED_BY(sourceCommitLock_);
  std::vector<float> mixScratch_ GUARDED_BY(sourceCommitLock_);
  std::vector<float> systemScratch_ GUARDED_BY(sourceCommitLock_);
};

}  // namespace corvena::recorder
