#!/usr/bin/env python3
"""Compares a meeting recording's who-spoke-when timeline with the script that was played.

usage: meeting_report.py RECORDING.wav SCRIPT.json

RECORDING.wav is the recorder's file, with RECORDING.wav.done.json and .host.json beside it
(written by host.py); SCRIPT.json lists the lines that were played: {"tracks": {"local":
"local.wav", "remote": "remote.wav"}}, both tracks the same length and started together.

Prints the activity timeline, the script and what was heard side by side, the per-frame
agreement (20 ms frames), why the activity file is complete or partial, and the loudness of each
source track as one line of marks."""

import json
import math
import struct
import sys
import wave

FRAME = 0.020           # one analysis frame
SPEECH_RMS = 0.01       # a script track frame louder than this is speech
HANGOVER_FRAMES = 10    # pauses between words shorter than 200 ms still count as speaking
LABELS = {"silence": ".", "microphone": "Y", "system_audio": "T", "both": "B", "unknown": "?"}
NAMES = {"silence": "silence", "microphone": "you (microphone)",
         "system_audio": "the others (system audio)", "both": "both at once", "unknown": "unknown"}


def read_mono(path):
    with wave.open(path) as w:
        rate, channels, width = w.getframerate(), w.getnchannels(), w.getsampwidth()
        raw = w.readframes(w.getnframes())
    if width != 2:
        raise SystemExit(f"{path}: expected 16-bit samples")
    values = struct.unpack(f"<{len(raw) // 2}h", raw)
    mono = [sum(values[i:i + channels]) / channels / 32768 for i in range(0, len(values), channels)]
    return mono, rate


def frame_levels(samples, rate, frame=FRAME):
    n = int(rate * frame)
    return [math.sqrt(sum(x * x for x in samples[i:i + n]) / n)
            for i in range(0, len(samples) - n + 1, n)]


def speaking(levels):
    """Frames of speech, with short pauses inside a line bridged."""
    active = [level > SPEECH_RMS for level in levels]
    out = list(active)
    last = None
    for i, a in enumerate(active):
        if a:
            if last is not None and i - last <= HANGOVER_FRAMES:
                for j in range(last + 1, i):
                    out[j] = True
            last = i
    return out


def correlation(a, b):
    n = len(a)
    ma, mb = sum(a) / n, sum(b) / n
    ab = sum((x - ma) * (y - mb) for x, y in zip(a, b))
    aa = sum((x - ma) ** 2 for x in a)
    bb = sum((y - mb) ** 2 for y in b)
    return ab / math.sqrt(aa * bb) if aa > 0 and bb > 0 else 0.0


def find_offset(script_levels, recorded_levels, estimate):
    """The frame of the recording where the script began: the best match of the loudness
    contours within a second of where the host started the playback."""
    center = int(round(estimate / FRAME))
    best, best_c = center, -1.0
    for offset in range(max(0, center - 50), center + 51):
        window = recorded_levels[offset:offset + len(script_levels)]
        if len(window) < len(script_levels):
            break
        c = correlation(script_levels, window)
        if c > best_c:
            best, best_c = offset, c
    return best, best_c


def timeline_frames(document):
    frames = ["unknown"] * (document["durationFrames"] // document["frameSamples"])
    for segment in document["segments"]:
        first = segment["startFrame"] // document["frameSamples"]
        last = segment["endFrame"] // document["frameSamples"]
        for i in range(first, min(last, len(frames))):
            frames[i] = segment["activity"]
    return frames


def expected_label(local, remote):
    return {(False, False): "silence", (True, False): "microphone",
            (False, True): "system_audio", (True, True): "both"}[(local, remote)]


SHADES = " .:-=+*#"
UNKNOWN_REASONS = {"aec_warmup": "echo canceller warm-up", "system_unavailable": "no system audio yet",
                   "microphone_unavailable": "no microphone", "frame_gap": "gaps in the frame stream",
                   "aec_failed": "echo canceller failed", "vad_failed": "voice detector failed",
                   "partial_tail": "the end, cut short", "analyzer_interrupted": "the analyzer stopped early"}


def sparkline(levels, per_mark=2, full_scale=0.1):
    """One mark per `per_mark` readings (the loudest of them), darker for louder."""
    marks = []
    for i in range(0, len(levels), per_mark):
        loudest = max(levels[i:i + per_mark])
        marks.append(SHADES[min(len(SHADES) - 1, math.ceil(loudest / full_scale * (len(SHADES) - 1)))]
                     if loudest >= 0.001 else " ")
    return "".join(marks)


def completeness(done, document):
    """Why the activity file is complete or not, in words: a session is partial when some
    frames are undecided ("unknown") or the analyzer dropped frames."""
    analysis = document.get("analysis", {})
    rate = document.get("sampleRate", 16000)
    summary = analysis.get("unknownSummary", {})
    if done.get("activityComplete"):
        return ["complete: every frame was decided"]
    lines = [f"marked partial (incomplete): {summary.get('totalFrames', 0) / rate:.1f} s of "
             f"{document.get('durationFrames', 0) / rate:.1f} s are undecided"]
    for reason, part in sorted(summary.get("byReason", {}).items()):
        lines.append(f"  {part['frames'] / rate:5.1f} s  {UNKNOWN_REASONS.get(reason, reason.replace('_', ' '))}")
    if analysis.get("droppedFrames"):
        lines.append(f"  and {analysis['droppedFrames']} frames were dropped on the way to the analyzer")
    if "aec_warmup" in summary.get("byReason", {}):
        lines.append("the echo canceller learns the echo during its first frames and leaves them undecided, "
                     "so every analysed session is marked partial")
    return lines


def track_levels(done, step=0.5):
    """RMS of each source track every `step` seconds: {"microphone": [...], "system audio": [...]}."""
    tracks = done.get("sourceTracks")
    if not tracks:
        return {}
    levels = {}
    for name, key in (("microphone", "microphonePath"), ("system audio", "systemAudioPath")):
        samples, rate = read_mono(tracks[key])
        levels[name] = frame_levels(samples, rate, step)
    return levels


def compare(recording_path, script_path):
    """The recording's timeline set against the script: everything the report and the picture
    show. Nothing when the session had no activity analysis."""
    with open(recording_path + ".done.json") as f:
        done = json.load(f)
    with open(recording_path + ".host.json") as f:
        host = json.load(f)
    with open(script_path) as f:
        script = json.load(f)
    if not done.get("activityPath"):
        return None
    with open(done["activityPath"]) as f:
        document = json.load(f)

    local, local_rate = read_mono(script["tracks"]["local"])
    remote, remote_rate = read_mono(script["tracks"]["remote"])
    local_levels, remote_levels = frame_levels(local, local_rate), frame_levels(remote, remote_rate)
    n = min(len(local_levels), len(remote_levels))
    local_on, remote_on = speaking(local_levels[:n]), speaking(remote_levels[:n])
    recorded, recorded_rate = read_mono(recording_path)
    mixed_script = [math.hypot(a, b) for a, b in zip(local_levels[:n], remote_levels[:n])]
    offset, match = find_offset(mixed_script, frame_levels(recorded, recorded_rate),
                                host["commandStartedAt"])
    heard = timeline_frames(document)
    expected = [expected_label(l, r) for l, r in zip(local_on, remote_on)]
    got = [heard[offset + i] if offset + i < len(heard) else "unknown" for i in range(n)]
    return {"done": done, "document": document, "frames": n, "offset": offset, "match": match,
            "local_on": local_on, "remote_on": remote_on, "expected": expected, "got": got,
            "heard": heard, "agreement": sum(e == g for e, g in zip(expected, got)) / n,
            "levels": track_levels(done)}


def main():
    recording_path, script_path = sys.argv[1], sys.argv[2]
    c = compare(recording_path, script_path)
    if c is None:
        print("no activity analysis in this session")
        return 1
    done, document = c["done"], c["document"]
    print(f"activity file: {done['activityPath']}")
    for line in completeness(done, document):
        print(f"  {line}")
    rate = document["sampleRate"]
    for segment in document["segments"]:
        reason = f" ({segment['reason']})" if "reason" in segment else ""
        print(f"  {segment['startFrame'] / rate:6.2f} s - {segment['endFrame'] / rate:6.2f} s  "
              f"{NAMES.get(segment['activity'], segment['activity'])}{reason}")

    n, offset, expected, got = c["frames"], c["offset"], c["expected"], c["got"]
    local_on, remote_on = c["local_on"], c["remote_on"]
    print()
    print(f"the script starts {offset * FRAME:.2f} s into the recording "
          f"(loudness contours match with r = {c['match']:.2f})")
    print("script and timeline, one letter per 200 ms: Y you (microphone), T the others "
          "(system audio), B both, . silence, ? unknown")
    step = 10
    for start in range(0, n, step * 50):
        row = range(start, min(n, start + step * 50), step)
        print(f"  {start * FRAME + offset * FRAME:6.1f} s  script   "
              + "".join(LABELS[expected[i]] for i in row))
        print(f"  {'':8}  heard    " + "".join(LABELS[got[i]] for i in row))

    analysed = [i for i in range(n) if got[i] != "unknown"]
    print()
    print(f"per-frame agreement with the script: {100 * c['agreement']:.1f}% of {n} frames")
    if analysed and len(analysed) < n:
        agree_analysed = sum(expected[i] == got[i] for i in analysed)
        print(f"  {100 * agree_analysed / len(analysed):.1f}% of the {len(analysed)} frames the analyzer "
              f"could decide (the rest are unknown: echo canceller warm-up, system audio not yet there)")
    for name, who, counts in (("the others (system audio)", remote_on, ("system_audio", "both")),
                              ("you (microphone)", local_on, ("microphone", "both"))):
        spoken = [i for i in range(n) if who[i]]
        found = sum(got[i] in counts for i in spoken)
        if spoken:
            print(f"  {name}: found in {100 * found / len(spoken):.1f}% of the {len(spoken)} frames they spoke")
    quiet = [i for i in range(n) if expected[i] == "silence"]
    if quiet:
        print(f"  silence: {100 * sum(got[i] == 'silence' for i in quiet) / len(quiet):.1f}% of "
              f"the {len(quiet)} silent frames")

    levels = c["levels"]
    if levels:
        print()
        print("loudness of each source track, one mark a second "
              f"(' ' silent, then {' '.join(SHADES[1:])}; the picture draws it in full)")
        for name, series in levels.items():
            print(f"  {name:13}|{sparkline(series)}|")
    return 0


if __name__ == "__main__":
    sys.exit(main())
