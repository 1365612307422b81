#!/usr/bin/env python3
"""The main job's narration: every event of a meeting session reads as words, one line per
thing that happened, with repeated states said once and the level meter one line a second."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "demo"))
import narrate  # noqa: E402


def health(kind, source="microphone", **extra):
    return {"event": "sourceHealth", "healthEvent": kind, "source": source, "reason": "startup_no_signal",
            "signalState": "unknown", "frames": 0, "nonzeroFrames": 0, "retryInMs": 0, **extra}


def state(**extra):
    base = {"event": "state", "recording": True, "paused": False, "mode": "mic", "requestedMode": "meeting",
            "micCaptured": True, "captureState": "active", "systemAudioState": "recovering",
            "systemAudioCaptured": False, "sessionGeneration": 1}
    return {**base, **extra}


# A meeting session as the recorder reports it, in order (keys trimmed to the ones that vary).
SESSION = [
    {"event": "ready", "sourceHealthV2": True},
    {"event": "audioRoute", "route": "capture", "phase": "capture_bound", "reason": "engine_started",
     "endpointId": "mic"},
    health("source_health_started"),
    state(),
    health("source_health_reset", "system_audio", reason="repair"),
    state(),
    {"event": "audioRoute", "route": "render", "phase": "attach_started", "reason": "system_attach"},
    {"event": "audioRoute", "route": "render", "phase": "attached", "reason": "tap_created"},
    {"event": "audioRoute", "route": "render", "phase": "first_frame", "reason": "pcm_confirmed"},
    {"event": "systemAudioHealth", "phase": "link_ready", "reason": "first_pcm", "callbacks": 2,
     "formatID": 1819304813, "signalState": "unknown"},
    health("source_repair_attached", "system_audio", reason="first_pcm"),
    state(mode="meeting", systemAudioState="active", systemAudioCaptured=True, upgraded=True),
    health("source_first_committed", frames=15169),
    {"event": "systemAudioHealth", "phase": "signal", "reason": "nonzero_detected"},
    state(mode="meeting", systemAudioState="active", systemAudioCaptured=True,
          systemAudioSignalState="signal_detected"),
    health("source_health_armed"),
    health("source_signal_restored", signalState="signal_detected"),
    {"event": "sourceAudioHealth", "micRms": 0.0084, "systemRms": 0.0674, "mixedRms": 0.0696,
     "microphoneEnabled": True, "systemEnabled": True, "windowMs": 5918, "micPeak": 0.09},
    health("source_health_reset", reason="session_ended"),
    {"event": "systemAudioHealth", "phase": "terminal", "reason": "capture_ended", "zeroDurationMs": 981},
    {"event": "done", "path": "/m/meeting.wav", "duration": 30.858625, "activityComplete": False,
     "activityPath": "/m/activity/meeting.activity.json", "sourceTracks": {"complete": True}},
]


class SessionNarration(unittest.TestCase):
    def narrate(self, events):
        narrator = narrate.Narrator()
        lines = []
        for i, event in enumerate(events):
            lines += narrator.event(event, 0.5 * i)
        return lines + narrator.flush_levels()

    def test_every_event_reads_as_words(self):
        for line in self.narrate(SESSION):
            self.assertNotIn("{", line)
            self.assertNotIn('"', line)
            self.assertNotRegex(line, r"[a-z]+_[a-z]+", "a code left unexplained")

    def test_one_line_per_thing_that_happened(self):
        # The second "state" repeats the first, and the last one only restates the signal that
        # the tap's own line has just reported: nothing new happened.
        self.assertEqual(len(self.narrate(SESSION)), len(SESSION) - 2)

    def test_lines_carry_the_time_since_start(self):
        lines = self.narrate(SESSION[:2])
        self.assertTrue(lines[0].startswith("   0.0 s  recorder ready"), lines[0])
        self.assertTrue(lines[1].startswith("   0.5 s  microphone: using device 'mic'"), lines[1])

    def test_a_state_is_said_again_only_when_it_changes(self):
        lines = self.narrate([state(), state(sessionGeneration=1), state(paused=True), state()])
        self.assertEqual(len(lines), 3)
        self.assertIn("paused", lines[1])

    def test_done_says_the_timeline_is_partial(self):
        line = self.narrate(SESSION[-1:])[0]
        self.assertIn("/m/meeting.wav, 30.86 s", line)
        self.assertIn("activity timeline partial", line)


class HealthInWords(unittest.TestCase):
    CASES = [
        (health("source_signal_restored"), "microphone: signal"),
        (health("source_signal_risk", "system_audio", reason="sustained_zero", observedMs=30412),
         "system audio: silent for 30 s"),
        (health("source_signal_risk", reason="startup_no_signal", observedMs=60000),
         "microphone: no signal since the start (60 s)"),
        (health("source_silence_candidate"), "microphone: silent for 5 s"),
        (health("source_silence_candidate_cleared"), "microphone: sound again after a silence"),
        (health("source_repair_backoff", reason="budget_exhausted", retryInMs=41250),
         "microphone: repair postponed (budget exhausted), next try in 41 s"),
        (health("source_repair_attempt_finished", outcome="recovered"), "microphone: repair finished: recovered"),
        (health("source_health_fault", reason="mic_stalled"), "microphone: fault: mic stalled, repairing"),
        (health("source_health_reset", reason="paused"), "microphone: health watch paused"),
        (health("source_some_new_kind"), "microphone: some new kind"),
        ({"event": "systemAudioHealth", "phase": "suspected", "reason": "suspected_silence",
          "zeroDurationMs": 30981}, "system audio tap: silent for 31 s"),
        ({"event": "systemAudioHealth", "phase": "attach_failed", "reason": "create_tap", "errorCode": -3},
         "system audio tap: could not attach (create tap, error -3)"),
        ({"event": "audioRoute", "route": "capture", "phase": "rebuild_started", "reason": "input_configuration"},
         "microphone: the input device changed, rebuilding"),
        (state(captureState="recovering_device", micCaptured=False), "microphone recovering after a device change"),
        ({"event": "warn", "code": "mic_rebuild_failed", "message": "microphone could not be rebuilt"},
         "warn [mic_rebuild_failed]: microphone could not be rebuilt"),
        ({"event": "micUsers", "bundles": "org.a,org.b"}, "applications using the microphone: org.a, org.b"),
        ({"event": "meetingDetectionHealth", "provider": "x", "evidence": 2},
         "meetingDetectionHealth: evidence 2, provider x"),
    ]

    def test_cases(self):
        for event, expected in self.CASES:
            with self.subTest(expected):
                lines = narrate.Narrator().event(event, 12.0)
                self.assertEqual(len(lines), 1)
                self.assertIn(expected, lines[0])
                self.assertNotIn("{", lines[0])


class LevelMeter(unittest.TestCase):
    def levels(self, readings):
        """readings: (seconds since start, rms); returns the lines shown, the last second flushed."""
        narrator = narrate.Narrator()
        lines = []
        for at, rms in readings:
            lines += narrator.event({"event": "audioLevel", "rms": rms, "peak": rms * 3}, at)
        return lines + narrator.flush_levels()

    def test_one_line_per_second_with_its_loudest_reading(self):
        lines = self.levels([(1.0, 0.01), (1.5, 0.04), (2.0, 0.02), (2.5, 0.01)])
        self.assertEqual(len(lines), 2)
        self.assertTrue(lines[0].startswith("   2.0 s  level 0.040 (peak 0.12) ####"), lines[0])
        self.assertIn("level 0.020", lines[1])

    def test_a_silent_stretch_is_one_line_until_sound_returns(self):
        silent = [(t / 2, 0.0) for t in range(0, 20)]
        lines = self.levels(silent + [(10.0, 0.05)] + [(11 + t / 2, 0.0) for t in range(6)])
        self.assertEqual([line[10:22] for line in lines], ["level: silen", "level 0.050 ", "level: silen"])

    def test_other_events_do_not_split_a_second(self):
        narrator = narrate.Narrator()
        lines = narrator.event({"event": "audioLevel", "rms": 0.03, "peak": 0.1}, 4.2)
        lines += narrator.event(health("source_signal_restored"), 4.4)
        lines += narrator.event({"event": "audioLevel", "rms": 0.05, "peak": 0.2}, 4.7)
        lines += narrator.event({"event": "audioLevel", "rms": 0.0, "peak": 0.0}, 5.1)
        self.assertEqual(len(lines), 2, lines)
        self.assertIn("microphone: signal", lines[0])
        self.assertTrue(lines[1].startswith("   5.0 s  level 0.050"), lines[1])
        self.assertEqual(len(narrator.flush_levels()), 1)
        self.assertEqual(narrator.flush_levels(), [], "a second is shown once")


if __name__ == "__main__":
    unittest.main()
