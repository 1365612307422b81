#!/usr/bin/env python3
"""One meeting session on the private sound server with speech at known times, and how well
its who-spoke-when timeline tells the parties apart. Run by who_spoke_when.sh, which starts the
server and the echo path; not part of the tests.

usage: who_spoke_when.py RECORDER|--again WORKDIR CASE [--players each|one] [--switch-at SECONDS]

The remote party's lines play on the default output and the local party's into the
microphone, at fixed times after START (the remote party first at 1 s). --players each plays
every remote line through its own player stream (it starts and stops per line); one plays the
whole remote script through a single player started with the session. --switch-at moves the
default output to the sink "headset" at that time; the remote lines after it play there.

Prints one line of figures: the first decided frame after START, every "system_unavailable"
span after the system audio's first frame, and, over the first 10 s (and the 10 s after a
switch), the share of each party's decided frames labelled as that party."""

import json
import math
import os
import struct
import subprocess
import sys
import threading
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "demo"))
import meeting_report  # noqa: E402  (the main job's script comparison)

FRAME = 0.020
RATE = 48000
# (party, start in seconds after START, text)
SCRIPT = [
    ("remote", 1.0, "Good morning everyone. Shall we start with the release plan?"),
    ("local", 5.2, "Yes. The recorder captures both sides."),
    ("remote", 8.0, "And it keeps going when someone switches their headset."),
    ("local", 12.0, "Right. The timeline shows who spoke when."),
    ("remote", 15.0, "Great. Let's ship it on Friday. Does that work for everyone?"),
    ("local", 19.5, "Agreed. I will write the release notes."),
    ("remote", 22.5, "Thank you. Then we meet again next week at the same time."),
]
LENGTH = 27.0


def speech(text, voice, path):
    raw = path + ".raw.wav"
    subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", raw, text], check=True)
    subprocess.run(["sox", raw, "-r", str(RATE), "-c", "1", "-b", "16", path], check=True)
    with wave.open(path) as w:
        return w.getnframes()


def build_script(work):
    """Each line as a WAV file, and one track per party of the whole session."""
    lines = []
    tracks = {"remote": [0] * int(LENGTH * RATE), "local": [0] * int(LENGTH * RATE)}
    for i, (party, at, text) in enumerate(SCRIPT):
        path = os.path.join(work, f"line{i}.wav")
        speech(text, "en-gb" if party == "remote" else "en-us", path)
        with wave.open(path) as w:
            samples = struct.unpack(f"<{w.getnframes()}h", w.readframes(w.getnframes()))
        start = int(at * RATE)
        tracks[party][start:start + len(samples)] = samples
        lines.append((party, at, path))
    for party, samples in tracks.items():
        with wave.open(os.path.join(work, f"{party}.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(struct.pack(f"<{len(samples)}h", *samples))
    return lines


def placed_speech(work, done, frames):
    """Where each line landed in the file, found in its party's source track (a player starts
    late on a loaded machine): the 20 ms frames each party speaks in, on the file's timeline."""
    import numpy
    tracks = done["sourceTracks"]
    levels = {party: numpy.array(meeting_report.frame_levels(*meeting_report.read_mono(path)))
              for party, path in (("remote", tracks["systemAudioPath"]),
                                  ("local", tracks["microphonePath"]))}
    on = {"remote": [False] * frames, "local": [False] * frames}
    for i, (party, at, _) in enumerate(SCRIPT):
        line = numpy.array(meeting_report.frame_levels(
            *meeting_report.read_mono(os.path.join(work, f"line{i}.wav"))))
        track = levels[party]
        first = max(0, int((at - 0.2) / FRAME))
        last = min(len(track) - len(line), int((at + 1.5) / FRAME))
        best = max(range(first, last + 1),
                   key=lambda o: numpy.corrcoef(line, track[o:o + len(line)])[0, 1])
        for j, speaking in enumerate(meeting_report.speaking(list(line))):
            if speaking and best + j < frames:
                on[party][best + j] = True
    return on["remote"], on["local"]


class Session:
    def __init__(self, recorder, path):
        # "debug": the analysis runs, and each source's track is kept for the echo lags.
        env = dict(os.environ, CORVENA_SOURCE_ACTIVITY_MODE="debug")
        self.proc = subprocess.Popen([recorder], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=env)
        self.events = []
        self.lock = threading.Condition()
        self.path = path
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.events.append((time.monotonic(), json.loads(line)))
                self.lock.notify_all()

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def wait_for(self, accept, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for at, event in self.events:
                    if accept(event):
                        return at, event
                if time.monotonic() >= deadline:
                    return None
                self.lock.wait(deadline - time.monotonic())


def play(path, device):
    return subprocess.Popen(["paplay", f"--device={device}", path])


def run(recorder, work, players, switch_at):
    lines = build_script(work)
    recording = os.path.join(work, "meeting.wav")
    env_session = Session(recorder, recording)
    env_session.wait_for(lambda e: e["event"] == "ready", 10)
    env_session.send(f"DETECT")
    env_session.send(f"START meeting {recording}")
    started = env_session.wait_for(lambda e: e["event"] == "state" and e.get("recording"), 15)
    t0 = started[0]
    children = []
    if players == "one":
        children.append(play(os.path.join(work, "remote.wav"), "speakers"))
        children.append(play(os.path.join(work, "local.wav"), "micfeed"))
    pending = sorted(lines, key=lambda line: line[1])
    switched = False
    while time.monotonic() - t0 < LENGTH:
        now = time.monotonic() - t0
        if switch_at is not None and not switched and now >= switch_at:
            subprocess.run(["pactl", "set-default-sink", "headset"], check=True)
            switched = True
        while players == "each" and pending and pending[0][1] <= now:
            party, at, path = pending.pop(0)
            device = "micfeed" if party == "local" else ("headset" if switched else "speakers")
            children.append(play(path, device))
        time.sleep(0.005)
    env_session.send("STOP")
    done = env_session.wait_for(lambda e: e["event"] == "done", 60)[1]
    env_session.send("QUIT")
    env_session.proc.wait()
    for child in children:
        child.wait()
    return done, [e for _, e in env_session.events]


def figures(work, done, events, switch_at):
    with open(done["activityPath"]) as f:
        document = json.load(f)
    heard = meeting_report.timeline_frames(document)
    remote_on, local_on = placed_speech(work, done, len(heard))
    out = {}
    decided = [i for i, label in enumerate(heard) if label != "unknown"]
    out["firstDecidedSeconds"] = round(decided[0] * FRAME, 2) if decided else None
    first_system = None
    unavailable = []
    for segment in document["segments"]:
        if segment.get("reason") == "system_unavailable" and first_system is not None:
            unavailable.append((round(segment["startFrame"] / 16000, 2),
                                round(segment["endFrame"] / 16000, 2)))
        if segment.get("reason") != "system_unavailable" and first_system is None:
            first_system = segment["startFrame"]
    out["systemUnavailableAfterFirst"] = unavailable

    def window(first, last):
        result = {}
        for name, who, other, good in (("remote", remote_on, local_on, ("system_audio", "silence")),
                                       ("local", local_on, remote_on, ("microphone",))):
            frames = [i for i in range(first, min(last, len(who))) if who[i] and not other[i]]
            labels = [heard[i] for i in frames]
            sure = [label for label in labels if label != "unknown"]
            result[name] = {
                "frames": len(frames), "decided": len(sure),
                "goodOfDecided": round(100 * sum(l in good for l in sure) / len(sure), 1) if sure else None,
                "bothOfDecided": round(100 * sum(l == "both" for l in sure) / len(sure), 1) if sure else None,
                "agreementAll": round(100 * sum(l in good for l in labels) / len(frames), 1) if frames else None,
            }
        return result

    out["first10s"] = window(0, int(10 / FRAME))
    if switch_at is not None:
        out["after_switch10s"] = window(int(switch_at / FRAME), int((switch_at + 10) / FRAME))
    out["whole"] = window(0, len(remote_on))
    out["segments"] = [(round(s["startFrame"] / 16000, 2), round(s["endFrame"] / 16000, 2),
                        s["activity"] + (f":{s['reason']}" if "reason" in s else ""))
                       for s in document["segments"] if s["activity"] == "unknown"]
    out["echoLagMs"] = echo_lags(done)
    warnings = [e.get("code") or e.get("phase") for e in events
                if e["event"] in ("warn",) or (e["event"] == "systemAudioHealth" and
                                              e.get("phase") not in ("signal", "link_ready", "terminal"))]
    out["systemEvents"] = warnings
    return out


def echo_lags(done):
    """Where the speakers' echo lies in the microphone track against the system-audio track, in
    ms (positive: the echo follows its reference, as it must for the echo canceller), for each
    second of the session with system audio in it."""
    try:
        import numpy
    except ImportError:
        return None
    tracks = done.get("sourceTracks") or {}
    if "microphonePath" not in tracks:
        return None
    mic, rate = meeting_report.read_mono(tracks["microphonePath"])
    system, _ = meeting_report.read_mono(tracks["systemAudioPath"])
    mic, system = numpy.array(mic), numpy.array(system)
    lags = []
    span = int(0.3 * rate)
    for start in range(0, min(len(mic), len(system)) - rate - 2 * span, rate // 2):
        ref = system[start + span:start + span + rate]
        if numpy.sqrt(numpy.mean(ref ** 2)) < 0.01:
            continue
        near = mic[start:start + rate + 2 * span]
        scores = [numpy.dot(ref, near[k:k + rate]) for k in range(0, 2 * span)]
        best = int(numpy.argmax(numpy.abs(scores)))
        lags.append((round(start / rate, 1), round((best - span) * 1000 / rate)))
    return lags


def main():
    args = sys.argv[1:]
    recorder, work, case = args[0], args[1], args[2]
    players, switch_at = "each", None
    rest = args[3:]
    while rest:
        if rest[0] == "--players":
            players, rest = rest[1], rest[2:]
        elif rest[0] == "--switch-at":
            switch_at, rest = float(rest[1]), rest[2:]
        else:
            print(__doc__, file=sys.stderr)
            return 2
    os.makedirs(work, exist_ok=True)
    kept = os.path.join(work, "session.json")
    if recorder == "--again":  # the figures of a session recorded before, from its files
        with open(kept) as f:
            done, events = json.load(f)
    else:
        done, events = run(recorder, work, players, switch_at)
        with open(kept, "w") as f:
            json.dump([done, events], f)
    result = figures(work, done, events, switch_at)
    result["case"] = case
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
