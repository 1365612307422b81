// Starting the microphone for a session and proving it reaches the file: the startup sequence
// with its budget and retry, the engine start with its format wait, the per-buffer tap path,
// and the engine replacement shared with the rebuilds.

#include "recorder/microphone/microphone_source.h"

#include "recorder/common/event_sink.h"

#include <algorithm>
#include <chrono>

namespace corvena::recorder {

namespace {

// Nanoseconds in one millisecond: the clock and the deadlines here count nanoseconds, while
// budgets, backoffs and readiness timeouts are given in milliseconds.
constexpr uint64_t kMs = 1'000'000;

Event failureEvent(const char* code, const char* stage, const char* message) {
  Event failure = makeEvent("error");
  failure["code"] = code;
  failure["stage"] = stage;
  failure["message"] = message;
  return failure;
}

// Only the listed codes earn another attempt. An event whose code is missing or is not a string
// counts as final.
bool shouldRetryMicStartupFailure(const Event& failure) {
  const auto code = failure.find("code");
  if (code == failure.end() || !code->is_string()) return false;
  const auto& text = code->get_ref<const std::string&>();
  return text == "mic_format_invalid" || text == "mic_start_failed" ||
         text == "mic_first_frame_timeout";
}

// Takes the event by value, so the count goes on the returned copy and never into
// `lastMicStartFailure`.
Event withAttemptCount(Event failure, int attempt) {
  failure["attemptCount"] = attempt;
  return failure;
}

}  // namespace

// What one installed tap needs on the audio thread. Generation, session fence and writer are fixed
// when the tap is installed, so a late buffer is judged against the engine and file it was meant
// for, not against their successors.
struct MicrophoneSource::MicTapContext {
  std::weak_ptr<const void> alive;  // the session, which owns the source
  MicrophoneSource* source = nullptr;
  uint64_t generation = 0;
  std::unique_ptr<audio::AudioConverter> converter;  // built for converter->inputFormat()
  SessionFence session;
  std::shared_ptr<WavWriter> writer;
  std::shared_ptr<MicCaptureReadiness> readiness;  // cleared once readiness is decided
  std::vector<float> converted;  // every buffer's conversion output, so the tap allocates nothing
};

// The returned span points into `output` and holds only until the next call with the same vector.
// No capacity, a conversion error and zero frames all give nullopt, but only the error reaches
// `onError`, with -1 when the converter names no code.
std::optional<std::span<const float>> convertToMono(const audio::AudioBuffer& buffer,
                                                    audio::AudioConverter& conv,
                                                    std::vector<float>& output,
                                                    const std::function<void(int64_t)>& onError) {
  const auto capacity = audio::AudioConverter::outputCapacity(buffer.format, buffer.frameLength);
  if (!capacity) return std::nullopt;
  // The vector grows and never shrinks, so after the largest buffer has been seen there is no more
  // allocation. It may therefore be longer than this buffer needs, which is why the span is cut to
  // `capacity`.
  if (output.size() < *capacity) output.resize(*capacity);
  const auto result = conv.convert(buffer, std::span<float>(output.data(), *capacity));
  if (result.status == audio::ConversionStatus::error) {
    if (onError) onError(result.errorCode.value_or(-1));
    return std::nullopt;
  }
  if (result.frames == 0) return std::nullopt;
  return std::span<const float>(output.data(), result.frames);
}

// Blocks the control queue until the microphone is ready, has failed for good or is abandoned.
// Each attempt starts the engine and then waits on a readiness that the tap decides from the audio
// thread. All attempts and the pauses between them share one deadline.
MicStartupOutcome MicrophoneSource::runMicStartupSequence(
    const std::function<bool()>& shouldContinue) {
  assertOnControlQueue();
  auto& clock = session_.runtime();
  const uint64_t deadline = clock.monotonicNanos() + MicrophoneState::micStartupBudgetMs * kMs;
  const auto remainingNanos = [&] {
    const uint64_t now = clock.monotonicNanos();
    // The values are unsigned: without the comparison a passed deadline would wrap to a huge
    // remaining budget.
    return now >= deadline ? 0 : deadline - now;
  };

  for (int attempt = 1;; ++attempt) {
    // Less than one whole millisecond counts as spent, because the wait below would round it down
    // to 0 ms.
    if (remainingNanos() < kMs) {
      auto failure = mic_.lastMicStartFailure.value_or(
          failureEvent("mic_start_failed", "mic_startup_budget",
                       "microphone startup exceeded its retry budget"));
      return withAttemptCount(std::move(failure), attempt);
    }
    // Cleared for each attempt, so a failure found after `startMic` returns false was recorded by
    // this attempt.
    mic_.lastMicStartFailure.reset();
    const auto writer = recording_.writer();
    const uint32_t initialBytes = writer ? writer->dataByteCount() : 0;
    auto readiness = std::make_shared<MicCaptureReadiness>(clock, initialBytes);
    const auto withinBudget = [&] { return shouldContinue() && remainingNanos() >= kMs; };

    Event failure;
    if (startMic(readiness, withinBudget)) {
      // The division drops fractions: with 120,700,000 ns left the wait is at most 120 ms, and
      // less if the first-frame timeout is shorter.
      const int64_t timeoutMs = std::min<int64_t>(static_cast<int64_t>(remainingNanos() / kMs),
                                                  MicrophoneState::firstFrameTimeoutMs);
      auto result = readiness->waitUntilReady(timeoutMs, shouldContinue);
      // A frame can arrive between the end of the wait and this line, so the readiness itself
      // settles whether the timeout stands.
      if (result == MicCaptureReadinessResult::timedOut) result = readiness->resolveTimeout();
      switch (result) {
        case MicCaptureReadinessResult::ready:
          mic_.lastMicStartFailure.reset();
          if (!shouldContinue()) return MicStartupAbandoned{};
          return MicStartupReady{};
        case MicCaptureReadinessResult::writeFailed:
          return withAttemptCount(failureEvent("write_failed", "writer_append",
                                               "recording file could not accept microphone frames"),
                                  attempt);
        case MicCaptureReadinessResult::cancelled: return MicStartupAbandoned{};
        case MicCaptureReadinessResult::timedOut:
          failure = failureEvent("mic_first_frame_timeout", "mic_first_frame",
                                 "microphone started but produced no writable frames");
          break;
      }
    } else {
      // `startMic` also returns false when the session is stopping, which is no failure to report.
      // A spent budget may leave no recorded failure either, hence the fallback below.
      if (!shouldContinue()) return MicStartupAbandoned{};
      failure = mic_.lastMicStartFailure.value_or(
          failureEvent("mic_start_failed", "mic_unknown", "microphone could not start"));
    }

    // Kept for the budget check at the top of the loop, which then reports this cause rather than
    // a general one.
    mic_.lastMicStartFailure = failure;
    if (attempt >= MicrophoneState::maximumMicStartupAttempts) {
      return withAttemptCount(failure, attempt);
    }
    if (!shouldRetryMicStartupFailure(failure) || remainingNanos() < kMs) {
      return withAttemptCount(failure, attempt);
    }
    // Replacing the engine before the pause raises the generation, so buffers the failed engine
    // still delivers during the backoff are dropped.
    replaceMicEngine();
    const bool retry = waitForMicStartupRetry(attempt + 1, deadline, shouldContinue);
    // Must come before the check of `retry`: the wait returns false both for a stop and for a
    // spent budget, and only the latter is a failure.
    if (!shouldContinue()) return MicStartupAbandoned{};
    if (!retry) return withAttemptCount(failure, attempt);
  }
}

// Sleeps in slices of 1 to 50 ms so that a stop is noticed soon: 130 ms is slept as 50, 50 and 30.
// The lower bound keeps a remainder under 1 ms from becoming a busy loop. If the deadline comes no
// later than the retry time, the answer is false.
bool MicrophoneSource::waitForMicStartupRetry(int, uint64_t startupDeadlineNanos,
                                              const std::function<bool()>& shouldContinue) {
  auto& clock = session_.runtime();
  const uint64_t retryAt = clock.monotonicNanos() + MicrophoneState::micStartupRetryBackoffMs * kMs;
  const uint64_t wakeAt = std::min(retryAt, startupDeadlineNanos);
  while (shouldContinue()) {
    const uint64_t now = clock.monotonicNanos();
    if (now >= startupDeadlineNanos) return false;
    if (now >= retryAt) return true;
    const uint64_t untilWake = wakeAt > now ? wakeAt - now : 0;
    const uint64_t sleepMs = std::clamp<uint64_t>(untilWake / kMs, 1, 50);
    clock.sleepFor(std::chrono::milliseconds(sleepMs));
  }
  return false;
}

// Counts equal valid reads in a row. An invalid read sets the count to 0 and a different format
// starts it at 1, so the reads A, A, invalid, A count 1, 2, 0, 1. `last` also keeps invalid reads,
// for the failure report.
bool MicFormatReads::take(const audio::AudioFormat& read) {
  ++reads;
  last = read;
  if (!read.isValid()) {
    agreeing = 0;
  } else if (agreeing > 0 && kept == read) {
    ++agreeing;
  } else {
    kept = read;
    agreeing = 1;
  }
  return settled();
}

// The start of a session waits for the format here: the START is answered once it settles.
bool MicrophoneSource::startMic(const std::shared_ptr<MicCaptureReadiness>& readiness,
                                const std::function<bool()>& sc) {
  if (!admitPendingMicRepair()) return false;
  if (!sc()) return false;
  MicFormatReads format;
  // Running out of reads only ends the loop; `startMicOnFormat` then finds the format unsettled
  // and records the failure.
  while (sc() && !format.take(mic_.micEngine->inputFormat())) {
    session_.runtime().sleepFor(MicrophoneState::formatPollInterval);
    if (format.exhausted()) break;
  }
  return startMicOnFormat(readiness, format, sc);
}

// The part shared by session start and rebuild. `sc` is asked again around the slow steps. False
// with no new `lastMicStartFailure` means that `sc` ended the attempt.
bool MicrophoneSource::startMicOnFormat(const std::shared_ptr<MicCaptureReadiness>& readiness,
                                        const MicFormatReads& format,
                                        const std::function<bool()>& sc) {
  if (!sc()) return false;
  if (!format.settled()) {
    Event failure = failureEvent("mic_format_invalid", "mic_input_format",
                                 "microphone input device is not ready");
    failure["inputSampleRate"] = format.last.sampleRate;
    failure["inputChannels"] = format.last.channels;
    mic_.lastMicStartFailure = failure;
    return false;
  }

  auto& engine = *mic_.micEngine;
  const audio::AudioFormat& kept = format.kept;
  // The tap goes in before the engine starts, so the first buffers already have a receiver. It
  // takes the current generation, so any engine replacement must have happened before this.
  installMicTap(readiness);
  if (!sc()) return false;
  auto error = engine.prepare();
  if (!error) error = engine.start();
  if (error) {
    Event failure =
        failureEvent("mic_start_failed", "mic_engine_start", "microphone engine could not start");
    failure["nativeDomain"] = error->domain;
    failure["nativeCode"] = error->code;
    failure["nativeMessage"] = error->message;
    failure["inputSampleRate"] = kept.sampleRate;
    failure["inputChannels"] = kept.channels;
    mic_.lastMicStartFailure = failure;
    return false;
  }
  if (!sc()) return false;
  emitSelectedMicRoute(engine);

  // Fencing or replacing the engine clears the flag, so each new engine gets a handler carrying
  // its own generation.
  if (!mic_.configurationObserverRegistered) {
    engine.setConfigurationChangeHandler(
        [this, alive = session_.lifetime(), generation = currentMicGeneration()] {
          if (const auto owner = alive.lock()) observeMicConfigurationChange(generation);
        });
    mic_.configurationObserverRegistered = true;
  }
  return true;
}

void MicrophoneSource::installMicTap(const std::shared_ptr<MicCaptureReadiness>& readiness) {
  auto tap = std::make_shared<MicTapContext>();
  tap->alive = session_.lifetime();
  tap->source = this;
  tap->generation = currentMicGeneration();
  tap->session = session_.currentFence();
  tap->writer = recording_.writer();
  tap->readiness = readiness;
  // The closure shares ownership of the context, which holds the session only weakly. Locking
  // `alive` for the whole call keeps the raw `source` pointer valid while the buffer is handled.
  const auto onBuffer = [tap](const audio::AudioBuffer& buffer) {
    if (const auto owner = tap->alive.lock()) tap->source->handleMicBuffer(*tap, buffer);
  };
  mic_.micEngine->installTap(MicrophoneState::tapBufferFrames, onBuffer);
}

// Runs on the engine's audio thread for every buffer.
void MicrophoneSource::handleMicBuffer(MicTapContext& tap, const audio::AudioBuffer& buffer) {
  // Read before the conversion, so the claim or commit below gets the value from the buffer's
  // arrival, not one that changed meanwhile.
  const uint64_t sourceGeneration = session_.currentSourceGeneration();
  // The session keeps its paused flag readable here.
  if (currentMicGeneration() != tap.generation || session_.paused()) return;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    micLastCallback_ = session_.runtime().uptimeSeconds();
  }

  // The converter is made on the first buffer and again whenever the delivered format changes.
  if (!tap.converter || tap.converter->inputFormat() != buffer.format) {
    tap.converter = audio::AudioConverter::create(buffer.format);
    if (!tap.converter) return;
  }
  const auto samples = convertToMono(buffer, *tap.converter, tap.converted);
  if (!samples) return;
  if (currentMicGeneration() != tap.generation || session_.paused()) return;
  {
    runtime::NamedLockGuard lock(sourceCommitLock_);
    // `rebuildMicEngine` takes this time as the end of the file's timeline, so it moves only for
    // buffers that were really converted.
    micLastConverted_ = session_.runtime().uptimeSeconds();
  }
  std::optional<WavWriter::AppendResult> result;
  // A rebuilt microphone's first buffers take the timeline over from the recovery write clock.
  const bool claimed = tap.readiness && tap.writer &&
                       claimMicRecoveryWriteClock({tap.session, tap.writer, &systemAudio_.mixGate(),
                                                   *samples, tap.readiness.get(), tap.generation},
                                                  sourceGeneration, result);
  if (currentMicGeneration() != tap.generation) {
    if (claimed) restartMicRecoveryAfterInvalidatedClaim(tap.generation);
    return;
  }
  if (!claimed) {
    // The lock spans both the check and the commit, so the generation cannot move on between them
    // and let a fenced engine write to the file.
    runtime::NamedLockGuard lock(micGenerationLock_);
    if (micGeneration_ != tap.generation) return;
    result = recording_.commitSourceFrame(*samples, sourceGeneration, tap.session, tap.writer);
  }
  if (!result) return;

  if (result->failed) {
    if (claimed) {
      // The claim decided the readiness as a failed write; the rebuild reports it.
    } else if (tap.readiness && tap.readiness->canAcceptFrame()) {
      // While readiness is undecided, the waiting start or rebuild learns of the failed write
      // through it; after that the session is stopped from the control queue.
      tap.readiness->failWrite();
    } else {
      handleMicWriteFailure(tap.generation);
    }
  } else if (result->level && result->committedFrames > 0) {
    audioLevelPublisher_->observe(*result->level, tap.generation);
  }

  if (tap.readiness) {
    // The claim has already shown its block to the readiness.
    const bool ready =
        claimed ? tap.readiness->result().has_value()
                : tap.readiness->observe(static_cast<int64_t>(samples->size()), result->bytes);
    // Once dropped, later buffers skip the claim and commit directly.
    if (ready || result->failed) tap.readiness.reset();
  }
}

// The tap's block could not be written: the session ends, unless the engine was replaced
// meanwhile.
void MicrophoneSource::handleMicWriteFailure(uint64_t callbackGeneration) {
  postToControlQueue([this, callbackGeneration] {
    if (!session_.recording() || currentMicGeneration() != callbackGeneration) return;
    recording_.stopAfterWriteFailure();
  });
}

// The generation is raised first, so the old engine's callbacks are stale before the new one
// exists. The old engine is stopped later on the retirement queue, whose closure keeps it alive
// until then.
void MicrophoneSource::replaceMicEngine() {
  assertOnControlQueue();
  raiseMicGeneration();
  auto retired = std::move(mic_.micEngine);
  if (mic_.configurationObserverRegistered && retired) {
    retired->setConfigurationChangeHandler({});
  }
  mic_.configurationObserverRegistered = false;
  mic_.micEngine = session_.audio().makeCaptureEngine();
  if (retired) {
    engineRetirementQueue_->asyncAfter(MicrophoneState::engineRetirementDelay,
                                       [retired = std::move(retired)] { retired->stop(); });
  }
}

// The clock and pending recovery steps are ended before the state returns to `active`; the new
// engine's generation then makes leftover retries do nothing.
void MicrophoneSource::resetMicEngine() {
  stopMicRecoveryWriteClock();
  resetMicRebuildState();
  mic_.captureDeviceState = CaptureDeviceState::active;
  replaceMicEngine();
}

}  // namespace corvena::recorder
