// The words of the recorder's closed sets as the host reads and writes them: each value's text,
// and for START's mode, which words name a mode at all.

#include "recorder/common/recording_mode.h"
#include "recorder/common/signal_state.h"
#include "recorder/common/source_health_kind.h"
#include "recorder/common/source_kind.h"
#include "recorder/common/system_health_phase.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvena::recorder {
namespace {

// The word is fed straight into parseStartMode, so a spelling changed on one side only fails here:
// meeting gives "meeting", which must read back as StartMode::meeting. The two enums are separate
// types, which is why each row names both values. StartMode::external has no row, since no
// RecordingMode here maps to it.
TEST(RecordingModeText, EachModeHasItsWordAndReadsBackAsTheSameStart) {
  const struct {
    RecordingMode mode;
    std::string_view text;
    StartMode start;
  } cases[] = {{RecordingMode::mic, "mic", StartMode::mic},
               {RecordingMode::meeting, "meeting", StartMode::meeting}};
  for (const auto& c : cases) {
    EXPECT_EQ(recordingModeText(c.mode), c.text);
    EXPECT_EQ(parseStartMode(recordingModeText(c.mode)), c.start) << c.text;
  }
}

// Matching is exact in case and length, with no trimming and no prefix match: "Meeting", "meeting
// " and "externals" all give nullopt. The last row passes its length of 4 explicitly so that the
// NUL stays part of the word; a comparison that stopped at the NUL would take it for "mic".
TEST(StartModeWord, OnlyTheExactWordsNameAMode) {
  const struct {
    std::string_view word;
    std::optional<StartMode> mode;
  } cases[] = {
      {"mic", StartMode::mic},
      {"meeting", StartMode::meeting},
      {"external", StartMode::external},
      {"", std::nullopt},
      {"podcast", std::nullopt},
      {"Meeting", std::nullopt},
      {"MIC", std::nullopt},
      {"meeting ", std::nullopt},
      {"externals", std::nullopt},
      {std::string_view("mic\0", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes around the word make an empty word or a trailing space visible in a failure
    // message.
    EXPECT_EQ(parseStartMode(c.word), c.mode) << '"' << c.word << '"';
  }
}

// The words are snake_case while the enumerators are camelCase, so awaitingSignal must give
// "awaiting_signal". A new state is not picked up by itself: it needs its own row here.
TEST(SignalStateText, EachStateHasItsWord) {
  const struct {
    SignalState state;
    std::string_view text;
  } cases[] = {
      {SignalState::unknown, "unknown"},
      {SignalState::awaitingSignal, "awaiting_signal"},
      {SignalState::signalDetected, "signal_detected"},
      {SignalState::suspectedSilence, "suspected_silence"},
      {SignalState::recoveryBackoff, "recovery_backoff"},
  };
  for (const auto& c : cases) EXPECT_EQ(signalStateText(c.state), c.text);
}

TEST(SourceKindText, EachSourceHasItsWord) {
  // EXPECT_STREQ compares characters; EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(sourceKindText(SourceKind::microphone), "microphone");
  EXPECT_STREQ(sourceKindText(SourceKind::systemAudio), "system_audio");
}

// The words put "source_" before the snake_case name, as in firstCommitted to
// "source_first_committed". The exception is externalMicrophoneRepair, whose word has no such
// prefix, so the prefix cannot be added blindly to every kind.
TEST(SourceHealthKindText, EachKindHasItsWord) {
  const struct {
    SourceHealthKind kind;
    std::string_view text;
  } cases[] = {
      {SourceHealthKind::healthStarted, "source_health_started"},
      {SourceHealthKind::healthArmed, "source_health_armed"},
      {SourceHealthKind::healthReset, "source_health_reset"},
      {SourceHealthKind::healthFault, "source_health_fault"},
      {SourceHealthKind::healthDecision, "source_health_decision"},
      {SourceHealthKind::firstCommitted, "source_first_committed"},
      {SourceHealthKind::signalRisk, "source_signal_risk"},
      {SourceHealthKind::signalRestored, "source_signal_restored"},
      {SourceHealthKind::silenceCandidate, "source_silence_candidate"},
      {SourceHealthKind::silenceCandidateCleared, "source_silence_candidate_cleared"},
      {SourceHealthKind::repairAttemptStarted, "source_repair_attempt_started"},
      {SourceHealthKind::repairAttemptFinished, "source_repair_attempt_finished"},
      {SourceHealthKind::repairBackoff, "source_repair_backoff"},
      {SourceHealthKind::repairAttached, "source_repair_attached"},
      {SourceHealthKind::externalMicrophoneRepair, "external_microphone_repair"},
  };
  for (const auto& c : cases) EXPECT_EQ(sourceHealthKindText(c.kind), c.text);
}

// Phase words are the bare snake_case names, such as "link_ready", without the "source_" prefix
// that most health kinds carry.
TEST(SystemHealthPhaseText, EachPhaseHasItsWord) {
  const struct {
    SystemHealthPhase phase;
    std::string_view text;
  } cases[] = {
      {SystemHealthPhase::signal, "signal"},
      {SystemHealthPhase::suspected, "suspected"},
      {SystemHealthPhase::fault, "fault"},
      {SystemHealthPhase::repairRequested, "repair_requested"},
      {SystemHealthPhase::repairStarted, "repair_started"},
      {SystemHealthPhase::attachFailed, "attach_failed"},
      {SystemHealthPhase::linkReady, "link_ready"},
      {SystemHealthPhase::budgetExhausted, "budget_exhausted"},
      {SystemHealthPhase::terminal, "terminal"},
  };
  for (const auto& c : cases) EXPECT_EQ(systemHealthPhaseText(c.phase), c.text);
}

}  // namespace
}  // namespace corvena::recorder
