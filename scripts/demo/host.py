#!/usr/bin/env python3
"""A small stand-in for the host application: drives corvena-recorder through its public
stdin/stdout protocol only, and says what happens in words, one line per thing that happened
(scripts/demo/narrate.py).

usage: host.py [--stats] [--meeting] RECORDER OUTPUT.wav -- COMMAND...
Starts a session, runs COMMAND while it records (for example a playback into the
microphone), stops, and prints the result. --meeting records the microphone and what the
speakers play, and runs COMMAND once the system audio is confirmed. --stats also prints the
time from START to the "state" event (and, with --meeting, to the system audio's first frames)
and the CPU time the recorder used while recording. Every line sent and received is kept in
OUTPUT.wav.transcript.txt."""

import json
import os
import subprocess
import sys
import threading
import time

from narrate import Narrator


class Recorder:
    def __init__(self, program, transcript_path):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        # Every command sent ("> ") and every line received ("< "), exactly as they crossed.
        self.transcript = open(transcript_path, "w")
        self.transcript_lock = threading.Lock()
        self.events = []
        self.arrived = threading.Condition()
        self.narrator = Narrator()
        self.narrator_lock = threading.Lock()
        self.started_at = time.monotonic()
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self._note("< " + line.rstrip("\n"))
            event = json.loads(line)
            self._say(lambda: self.narrator.event(event, self.elapsed()))
            with self.arrived:
                self.events.append(event)
                self.arrived.notify_all()

    def elapsed(self):
        return time.monotonic() - self.started_at

    def _say(self, lines_of_narrator):
        """Prints what the narrator makes of something; the reader thread and the commands share
        it, so one lock keeps its state and the order of the lines."""
        with self.narrator_lock:
            for text in lines_of_narrator():
                print(f"  {text}", flush=True)

    def _note(self, text):
        with self.transcript_lock:
            self.transcript.write(text + "\n")
            self.transcript.flush()

    def send(self, command):
        self._note("> " + command)
        shown = command if len(command) < 100 else command[:100] + "..."
        self._say(lambda: self.narrator.flush_levels() + [f"{self.elapsed():6.1f} s  host sends {shown}"])
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def wait_for(self, names, timeout, accept=lambda event: True):
        deadline = time.monotonic() + timeout
        with self.arrived:
            while True:
                for event in self.events:
                    if event["event"] in names and not event.get("_seen") and accept(event):
                        event["_seen"] = True
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.arrived.wait(left)

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        # utime and stime, in clock ticks
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def children_cpu_seconds(self):
        """CPU time of the recorder's live child processes (the activity analyzer)."""
        total = 0.0
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            with open(f"/proc/{self.proc.pid}/task/{task}/children") as children:
                for child in children.read().split():
                    try:
                        with open(f"/proc/{child}/stat") as stat:
                            fields = stat.read().rsplit(")", 1)[1].split()
                        total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
                    except OSError:
                        pass
        return total

    def quit(self):
        self.send("QUIT")
        self.proc.stdin.close()
        status = self.proc.wait()
        self.reader.join()
        self._say(self.narrator.flush_levels)
        self.transcript.close()
        return status


def main():
    args = sys.argv[1:]
    stats = meeting = False
    while args and args[0] in ("--stats", "--meeting"):
        stats = stats or args[0] == "--stats"
        meeting = meeting or args[0] == "--meeting"
        args = args[1:]
    if len(args) < 4 or args[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    program, output_path, during = args[0], args[1], args[3:]
    recorder = Recorder(program, output_path + ".transcript.txt")
    recorder.wait_for({"ready"}, 10)
    sent = time.monotonic()
    recorder.send(f"START {'meeting' if meeting else 'mic'} {output_path}")
    started = recorder.wait_for({"state", "error"}, 15)
    start_latency = time.monotonic() - sent
    if not started or started["event"] != "state":
        recorder.quit()
        print("the recording did not start")
        return 1
    recording_since = time.monotonic()
    system_latency = None
    if meeting:
        confirmed = recorder.wait_for({"state"}, 15, lambda e: e.get("systemAudioCaptured"))
        if confirmed:
            system_latency = time.monotonic() - sent
        else:
            print("  (system audio was not confirmed; recording the microphone only)")
    cpu_at_start = recorder.cpu_seconds()
    children_cpu_at_start = recorder.children_cpu_seconds()
    command_at = time.monotonic() - recording_since
    subprocess.run(during, check=False)
    time.sleep(1.0)
    cpu_while_recording = recorder.cpu_seconds() - cpu_at_start
    children_cpu = recorder.children_cpu_seconds() - children_cpu_at_start
    recorded_for = time.monotonic() - recording_since
    recorder.send("STOP")
    done = recorder.wait_for({"done"}, 60)
    status = recorder.quit()
    print()
    print(f"recorder exited with status {status}")
    if not done or not done["path"]:
        print("no recording was made")
        return 1
    print(f"recording: {done['path']}")
    print(f"duration:  {done['duration']:.2f} s")
    with open(output_path + ".done.json", "w") as saved:
        json.dump(done, saved)
    # When COMMAND began, in seconds after the session reported that it records.
    with open(output_path + ".host.json", "w") as saved:
        json.dump({"commandStartedAt": command_at}, saved)
    if stats:
        print(f"start latency: {start_latency * 1000:.0f} ms")
        if system_latency is not None:
            print(f"system audio latency: {system_latency * 1000:.0f} ms")
        print(f"recorder CPU while recording: {cpu_while_recording:.2f} s in {recorded_for:.1f} s")
        print(f"analyzer CPU while recording: {children_cpu:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
