#!/usr/bin/env python3
"""Checks the picture the main job drew of its meeting, from the data that went into it and the
PNG's own header (not its pixels): its size, the four lanes, both parties found where the script
had them speak, and a level series for each source track.

usage: check_meeting_picture.py DEMO_DIR"""

import json
import os
import struct
import sys

LANES = ["the others: script", "the others: heard", "you: script", "you: heard"]


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    if header[:8] != b"\x89PNG\r\n\x1a\n" or header[12:16] != b"IHDR":
        raise SystemExit(f"{path} is not a PNG file")
    return struct.unpack(">II", header[16:24])


def covered(spans, within):
    """Seconds of `within` that `spans` cover."""
    return sum(max(0.0, min(e, we) - max(s, ws)) for s, e in spans for ws, we in within)


def main():
    demo = sys.argv[1]
    with open(os.path.join(demo, "meeting.json")) as f:
        data = json.load(f)
    problems = []
    size = png_size(os.path.join(demo, "meeting.png"))
    if size != (data["widthPixels"], data["heightPixels"]) or size != (1200, 600):
        problems.append(f"picture is {size}, its data says {data['widthPixels']}x{data['heightPixels']}")
    labels = [lane["label"] for lane in data["lanes"]]
    if labels != LANES:
        problems.append(f"lanes {labels}")
    lanes = {lane["label"]: lane["spans"] for lane in data["lanes"]}
    for party in ("the others", "you"):
        script, heard = lanes.get(f"{party}: script", []), lanes.get(f"{party}: heard", [])
        spoken = sum(e - s for s, e in script)
        if spoken < 3:
            problems.append(f"{party} speak only {spoken:.1f} s in the script")
        elif covered(heard, script) < 0.5 * spoken:
            problems.append(f"{party}: heard in {covered(heard, script):.1f} s of {spoken:.1f} s spoken")
        if any(not 0 <= s < e <= data["durationSeconds"] + 0.02 for s, e in script + heard):
            problems.append(f"{party}: a span outside the recording")
    for track in ("microphone", "system audio"):
        series = data["levels"].get(track, {}).get("rms", [])
        if abs(len(series) * 0.5 - data["durationSeconds"]) > 1 or max(series, default=0) <= 0:
            problems.append(f"{track} level series of {len(series)} values")
    if not 0 <= data["agreementPercent"] <= 100:
        problems.append(f"agreement {data['agreementPercent']}")
    for problem in problems:
        print(f"meeting picture: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
