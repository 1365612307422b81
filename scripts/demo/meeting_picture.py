#!/usr/bin/env python3
"""Draws a picture of a recorded meeting: for each party, when the script had them speak and
when the activity timeline says they spoke, one lane each; the level of each source track over
time; and the per-frame agreement in the title.

usage: meeting_picture.py RECORDING.wav SCRIPT.json PICTURE.png

Beside PICTURE.png it writes PICTURE.json with the data drawn (the lanes as [start, end]
seconds into the recording, the level series, the agreement and the picture's size), so that
what the picture shows can be checked without looking at its pixels."""

import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import meeting_report as report  # noqa: E402

WIDTH_INCHES, HEIGHT_INCHES, DPI = 12, 6, 100
LEVEL_STEP = 0.5
COLORS = {"remote": "#d9822b", "local": "#2b83d9"}


def spans(flags, offset_frames):
    """[start, end] seconds into the recording of each run of frames where `flags` holds."""
    runs, start = [], None
    for i, flag in enumerate(list(flags) + [False]):
        if flag and start is None:
            start = i
        elif not flag and start is not None:
            runs.append([round((offset_frames + start) * report.FRAME, 2),
                         round((offset_frames + i) * report.FRAME, 2)])
            start = None
    return runs


def meeting_data(c):
    offset, got = c["offset"], c["got"]
    lanes = [
        ("the others: script", "remote", "script", c["remote_on"]),
        ("the others: heard", "remote", "heard", [g in ("system_audio", "both") for g in got]),
        ("you: script", "local", "script", c["local_on"]),
        ("you: heard", "local", "heard", [g in ("microphone", "both") for g in got]),
    ]
    return {
        "widthPixels": WIDTH_INCHES * DPI,
        "heightPixels": HEIGHT_INCHES * DPI,
        "durationSeconds": round(len(c["heard"]) * report.FRAME, 2),
        "agreementPercent": round(100 * c["agreement"], 1),
        "lanes": [{"label": label, "party": party, "kind": kind, "spans": spans(flags, offset)}
                  for label, party, kind, flags in lanes],
        "levels": {name: {"stepSeconds": LEVEL_STEP, "rms": [round(v, 4) for v in values]}
                   for name, values in c["levels"].items()},
    }


def draw(data, picture_path):
    figure, (lanes_axis, level_axis) = plt.subplots(
        2, 1, figsize=(WIDTH_INCHES, HEIGHT_INCHES), dpi=DPI, sharex=True,
        gridspec_kw={"height_ratios": [3, 2]})
    figure.suptitle(f"Who spoke when: {data['agreementPercent']:.1f}% of the 20 ms frames agree "
                    "with the script (pale: the script, solid: what the recorder heard)")
    lanes = list(reversed(data["lanes"]))
    for row, lane in enumerate(lanes):
        lanes_axis.broken_barh([(start, end - start) for start, end in lane["spans"]],
                               (row + 0.15, 0.7), color=COLORS[lane["party"]],
                               alpha=0.4 if lane["kind"] == "script" else 1.0)
    lanes_axis.set_yticks([row + 0.5 for row in range(len(lanes))])
    lanes_axis.set_yticklabels([lane["label"] for lane in lanes])
    lanes_axis.set_ylim(0, len(lanes))
    lanes_axis.grid(axis="x", alpha=0.3)
    for name, series in data["levels"].items():
        party = "local" if name == "microphone" else "remote"
        times = [i * series["stepSeconds"] for i in range(len(series["rms"]))]
        level_axis.plot(times, series["rms"], color=COLORS[party], label=f"{name} track")
    level_axis.set_ylabel("level (RMS)")
    level_axis.set_xlabel("seconds into the recording")
    if data["levels"]:
        level_axis.legend(loc="upper right")
    level_axis.grid(alpha=0.3)
    level_axis.set_xlim(0, data["durationSeconds"])
    figure.tight_layout()
    figure.savefig(picture_path)
    plt.close(figure)


def main():
    recording_path, script_path, picture_path = sys.argv[1:4]
    c = report.compare(recording_path, script_path)
    if c is None:
        print("no activity analysis in this session: no picture")
        return 1
    data = meeting_data(c)
    draw(data, picture_path)
    with open(os.path.splitext(picture_path)[0] + ".json", "w") as f:
        json.dump(data, f)
    print(f"picture of the meeting: {picture_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
