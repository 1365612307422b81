#!/usr/bin/env python3
"""Benchmark of the recorder's meeting detection on a running private sound server.

Started by meeting_detection.sh, which provides the server. Reports:
  - the announcement latency: from starting a stand-in meeting application (the server's own
    recorder copied under the name zoom) to the "meeting" event, median and spread of N starts;
  - the recorder's CPU while another application's capture stream has its volume changed many
    times a second (a user dragging a slider), against the same span with nothing happening.

  meeting_detection.py RECORDER WORKDIR [starts=10] [storm_seconds=10] [storm_changes=257]
"""

import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import threading
import time


def cpu_seconds(pid):
    """utime + stime of every thread of the process, in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Recorder:
    def __init__(self, path):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.events.put((time.monotonic(), json.loads(line)))

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def wait_for(self, names, timeout):
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None, None
            try:
                at, event = self.events.get(timeout=remaining)
            except queue.Empty:
                return None, None
            if event.get("event") in names:
                return at, event

    def drain(self):
        seen = []
        while not self.events.empty():
            seen.append(self.events.get()[1])
        return seen

    def quit(self):
        self.send("QUIT")
        self.process.wait(timeout=10)


def stand_in(workdir, name):
    copy = os.path.join(workdir, name)
    if not os.path.exists(copy):
        shutil.copy("/usr/bin/pacat", copy)
    return copy


def record(workdir, name):
    return subprocess.Popen([stand_in(workdir, name), "--record", "--device=mic", "/dev/null"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def source_output_of(binary):
    listing = subprocess.run(["pactl", "list", "source-outputs"], capture_output=True,
                             text=True).stdout
    index = None
    for line in listing.splitlines():
        line = line.strip()
        if line.startswith("Source Output #"):
            index = line.split("#")[1]
        if line == f'application.process.binary = "{binary}"':
            return index
    return None


def announcement_latency(recorder, workdir, starts):
    latencies = []
    for _ in range(starts):
        started = time.monotonic()
        zoom = record(workdir, "zoom")
        at, event = recorder.wait_for({"meeting"}, 20)
        if event is None:
            zoom.kill()
            raise SystemExit("no meeting event within 20 s")
        latencies.append((at - started) * 1000)
        zoom.terminate()
        zoom.wait()
        if recorder.wait_for({"meetingEnd"}, 30)[1] is None:
            raise SystemExit("no meetingEnd within 30 s")
        time.sleep(0.7)  # start the next one at another phase of the sampler
    return latencies


def storm_cpu(recorder, workdir, seconds, changes):
    notes = record(workdir, "voice-notes")  # records, but is no meeting application
    try:
        index = None
        for _ in range(50):
            index = source_output_of("voice-notes")
            if index:
                break
            time.sleep(0.1)
        if index is None:
            raise SystemExit("the capture stream did not show up")
        time.sleep(3)
        pid = recorder.process.pid
        before = cpu_seconds(pid)
        time.sleep(seconds)
        idle = cpu_seconds(pid) - before

        before = cpu_seconds(pid)
        began = time.monotonic()
        for i in range(changes):
            due = began + i * seconds / changes
            time.sleep(max(0.0, due - time.monotonic()))
            subprocess.run(["pactl", "set-source-output-volume", index, f"{60 + (i % 40)}%"],
                           check=True)
        time.sleep(max(0.0, began + seconds - time.monotonic()))
        storm = cpu_seconds(pid) - before
        return idle, storm
    finally:
        notes.terminate()
        notes.wait()


def main():
    recorder_path, workdir = sys.argv[1], sys.argv[2]
    starts = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 10
    changes = int(sys.argv[5]) if len(sys.argv) > 5 else 257
    recorder = Recorder(recorder_path)
    if recorder.wait_for({"ready"}, 10)[1] is None:
        raise SystemExit("the recorder never said ready")
    recorder.send("DETECT")
    time.sleep(2.5)
    recorder.drain()

    latencies = announcement_latency(recorder, workdir, starts)
    print(f"announcement latency over {starts} starts: median {statistics.median(latencies):.0f} ms"
          f" (min {min(latencies):.0f}, max {max(latencies):.0f})")

    idle, storm = storm_cpu(recorder, workdir, seconds, changes)
    print(f"recorder CPU over {seconds:.0f} s: idle {idle:.2f} s; {changes} volume changes of a"
          f" capture stream {storm:.2f} s; ratio {storm / max(idle, 0.01):.1f}")
    recorder.quit()


if __name__ == "__main__":
    main()
