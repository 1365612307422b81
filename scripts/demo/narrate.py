"""Turns the recorder's JSON events into lines a person reads: one line per thing that
happened, in words, each with the seconds since the recorder started. Repeated states are said
once; the meter's level events become one line per second (its loudest reading, shown once the
second is over), and a silent stretch one line until sound returns. The raw lines stay in the
session's transcript file."""

SOURCES = {"microphone": "microphone", "system_audio": "system audio"}
SILENT_LEVEL = 0.001  # a meter reading below this shows as 0.000: nothing to hear


def words(code):
    return str(code).replace("_", " ")


def seconds(milliseconds):
    return f"{milliseconds / 1000:.0f} s"


def level_bar(rms, scale=100, width=30):
    return "#" * min(width, int(rms * scale))


def describe_state(event):
    if not event.get("recording"):
        return "not recording"
    mode = event.get("mode", "?")
    paused = ", paused" if event.get("paused") else ""
    microphone = "on" if event.get("micCaptured") else "off"
    capture = event.get("captureState", "active")
    if capture == "recovering_device":
        microphone = "recovering after a device change (the file goes on with silence)"
    elif capture == "capture_recovery_failed":
        microphone = "could not be rebuilt yet (still trying; the file goes on with silence)"
    system = words(event.get("systemAudioState", "off"))
    if event.get("requestedMode") == "meeting" and mode != "meeting":
        system += " (the meeting's system audio is not confirmed yet)"
    degraded = f", degraded: {words(event['degradedReason'])}" if "degradedReason" in event else ""
    return f"recording in {mode} mode{paused}: microphone {microphone}, system audio {system}{degraded}"


HEALTH = {
    "source_health_started": "watching for signal",
    "source_first_committed": "first audio written to the file",
    "source_health_armed": "checking for silence from now on",
    "source_signal_restored": "signal",
    "source_silence_candidate": "silent for 5 s",
    "source_silence_candidate_cleared": "sound again after a silence",
    "source_health_decision": "repair requested",
    "source_repair_attached": "capture attached, its first audio arrived",
    "external_microphone_repair": "the host's microphone is being repaired",
    "source_disabled": "switched off",
}


def describe_source_health(event):
    source = SOURCES.get(event.get("source"), words(event.get("source", "a source")))
    kind, reason = event.get("healthEvent", ""), event.get("reason", "")
    if kind == "source_health_reset":
        what = {"repair": "health watch restarted for a repair",
                "session_ended": "health watch ended with the session",
                "paused": "health watch paused"}.get(reason, f"health watch restarted ({words(reason)})")
    elif kind == "source_signal_risk":
        observed = seconds(event.get("observedMs", event.get("thresholdMs", 0)))
        what = (f"no signal since the start ({observed}): muted or the wrong device?"
                if reason == "startup_no_signal" else f"silent for {observed}")
    elif kind == "source_health_fault":
        what = f"fault: {words(reason)}, repairing"
    elif kind == "source_repair_attempt_started":
        what = f"repair attempt {event.get('attemptId', '')} started".replace("  ", " ")
    elif kind == "source_repair_backoff":
        what = f"repair postponed ({words(reason)}), next try in {seconds(event.get('retryInMs', 0))}"
    elif kind == "source_repair_attempt_finished":
        what = f"repair finished: {words(event.get('outcome', reason))}"
    else:
        what = HEALTH.get(kind, words(kind.removeprefix("source_")))
    return f"{source}: {what}"


def describe_system_health(event):
    phase, reason = event.get("phase", ""), event.get("reason", "")
    error = f", error {event['errorCode']}" if "errorCode" in event else ""
    what = {
        "link_ready": "first audio converted from the output's monitor",
        "signal": "sound detected",
        "terminal": "capture ended" + ("" if reason == "capture_ended" else f" ({words(reason)})"),
        "suspected": f"silent for {seconds(event.get('zeroDurationMs', 30000))}",
        "fault": f"fault: {words(reason)}",
        "repair_started": f"rebuilding the capture ({words(reason)})",
        "repair_requested": "repair requested, nothing attached yet",
        "budget_exhausted": f"no more repairs for now ({words(reason)})",
        "attach_failed": f"could not attach ({words(reason)}{error})",
    }.get(phase, f"{words(phase)} ({words(reason)}{error})")
    return f"system audio tap: {what}"


def describe_route(event):
    phase, reason = event.get("phase", ""), event.get("reason", "")
    device = event.get("endpointId")
    if event.get("route") == "capture":
        what = {
            "capture_bound": f"using device '{device}'",
            "rebuild_started": "the input device changed, rebuilding",
            "first_frame": "rebuilt, its first audio is in the file",
            "route_snapshot": f"default input is '{device}'",
        }.get(phase, f"{words(phase)} ({words(reason)})")
        return f"microphone: {what}"
    what = {
        "attach_started": "attaching to the default output's monitor",
        "attached": "attached" + (f" to '{device}'" if device else ""),
        "first_frame": "first audio confirmed",
        "route_snapshot": f"default output is '{device}'",
    }.get(phase, f"{words(phase)} ({words(reason)})")
    return f"system audio: {what}"


def describe_audio_health(event):
    window = event.get("windowMs", 0) / 1000
    parts = [f"microphone {event.get('micRms', 0):.3f}"] if event.get("microphoneEnabled") else []
    if event.get("systemEnabled"):
        parts.append(f"system audio {event.get('systemRms', 0):.3f}")
    parts.append(f"mix {event.get('mixedRms', 0):.3f}")
    return f"loudness over the last {window:.1f} s (rms): " + ", ".join(parts)


def describe_done(event):
    if not event.get("path"):
        return "done: nothing was recorded"
    text = f"done: {event['path']}, {event.get('duration', 0):.2f} s"
    if "activityPath" in event:
        text += (", activity timeline complete" if event.get("activityComplete")
                 else ", activity timeline partial (some frames undecided, see below)")
    tracks = event.get("sourceTracks")
    if tracks:
        text += ", one track per source" + ("" if tracks.get("complete") else " (incomplete)")
    return text


def describe_other(event):
    name = event.get("event", "?")
    if name in ("error", "warn"):
        code = f" [{event['code']}]" if "code" in event else ""
        return f"{name}{code}: {event.get('message', '')}"
    if name == "ready":
        return "recorder ready"
    if name == "micUsers":
        users = event.get("bundles", "(none)")
        return "applications using the microphone: " + ("none" if users == "(none)" else users.replace(",", ", "))
    if name in ("meeting", "meetingWhileRecording"):
        app = event.get("app", "an application")
        return f"meeting started: {app}" + (" (while recording)" if name == "meetingWhileRecording" else "")
    if name == "meetingEnd":
        return "meeting ended" + (f": {event['app']}" if "app" in event else "")
    if name == "activityPreviewBatch":
        return f"activity preview: batch {event.get('batchIndex', 0)}, {len(event.get('segments', []))} segments"
    if name == "sysAudioStatus":
        return f"system audio permission status {event.get('status')}"
    if name == "sysAudioRequest":
        return "system audio permission " + ("granted" if event.get("granted") else "refused")
    details = ", ".join(f"{words(key)} {value}" for key, value in sorted(event.items()) if key != "event")
    return f"{words(name)}: {details}" if details else words(name)


class Narrator:
    """Feed it every event with the seconds since the recorder started; it returns the lines to
    show (often none: a repeated state, or a level reading that goes into its second's line).
    flush_levels() ends the second being gathered, before a command or at the end."""

    def __init__(self):
        self.last_state = None
        self.level_second = None  # the whole second being gathered, and its loudest reading
        self.level_rms = self.level_peak = 0.0
        self.silent_shown = False

    def event(self, event, at):
        name = event.get("event")
        if name == "audioLevel":
            return self._level(event, at)
        if name == "state":
            text = describe_state(event)
            if text == self.last_state:
                return []
            self.last_state = text
        elif name == "sourceHealth":
            text = describe_source_health(event)
        elif name == "systemAudioHealth":
            text = describe_system_health(event)
        elif name == "audioRoute":
            text = describe_route(event)
        elif name == "sourceAudioHealth":
            text = describe_audio_health(event)
        elif name == "done":
            text = describe_done(event)
        else:
            text = describe_other(event)
        return [f"{at:6.1f} s  {text}"]

    def flush_levels(self):
        """The line of the second gathered so far, if it is to be shown; it carries the time at
        the end of that second."""
        if self.level_second is None:
            return []
        end, rms, peak = self.level_second + 1, self.level_rms, self.level_peak
        self.level_second = None
        if rms < SILENT_LEVEL:
            if self.silent_shown:
                return []
            self.silent_shown = True
            return [f"{end:4d}.0 s  level: silent"]
        self.silent_shown = False
        return [f"{end:4d}.0 s  level {rms:.3f} (peak {peak:.2f}) {level_bar(rms)}"]

    def _level(self, event, at):
        second = int(at)
        lines = self.flush_levels() if self.level_second not in (None, second) else []
        if self.level_second is None:
            self.level_second, self.level_rms, self.level_peak = second, 0.0, 0.0
        self.level_rms = max(self.level_rms, float(event.get("rms", 0)))
        self.level_peak = max(self.level_peak, float(event.get("peak", 0)))
        return lines
