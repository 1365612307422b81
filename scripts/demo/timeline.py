#!/usr/bin/env python3
"""Prints a session's who-spoke-when timeline from the recorder's "done" event (saved by
host.py) and the activity file it names.

usage: timeline.py DONE.json"""

import json
import sys

LABELS = {
    "silence": "silence",
    "microphone": "you (microphone)",
    "system_audio": "the others (system audio)",
    "both": "both at once",
    "unknown": "unknown",
}


def main():
    with open(sys.argv[1]) as f:
        done = json.load(f)
    path = done.get("activityPath")
    if not path:
        print("no activity analysis in this session")
        return 1
    with open(path) as f:
        document = json.load(f)
    rate = document["sampleRate"]
    complete = "complete" if done.get("activityComplete") else "incomplete"
    print(f"activity file: {path} ({complete})")
    for segment in document["segments"]:
        start, end = segment["startFrame"] / rate, segment["endFrame"] / rate
        label = LABELS.get(segment["activity"], segment["activity"])
        if "reason" in segment:
            label += f" ({segment['reason']})"
        print(f"  {start:6.2f} s - {end:6.2f} s  {label}")
    unknown = document["analysis"]["unknownSummary"]
    print(f"unknown: {unknown['ratio'] * 100:.1f}% of the recording")
    if "system_unavailable" in unknown["byReason"]:
        print("(this build does not capture system audio yet, so the analyzer has no remote side "
              "to tell apart from the microphone and marks those frames unknown)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
