#!/usr/bin/env python3
"""A small stand-in for the host application: drives corvena-recorder through its public
stdin/stdout protocol only, and shows what happens as a person wants to read it.

usage: host.py RECORDER OUTPUT.wav -- COMMAND...
Starts a session, runs COMMAND while it records (for example a playback into the
microphone), stops, and prints the result."""

import json
import subprocess
import sys
import threading
import time


def describe(event):
    name = event.get("event")
    if name == "ready":
        return "recorder ready"
    if name == "state":
        if not event.get("recording"):
            return "not recording"
        paused = " (paused)" if event.get("paused") else ""
        return (f"recording{paused}: mode {event['mode']}, microphone "
                f"{'on' if event['micCaptured'] else 'off'}, system audio {event['systemAudioState']}")
    if name == "done":
        return f"done: {event['path'] or '(no file)'}, {event['duration']:.2f} s"
    if name in ("error", "warn"):
        code = f" [{event['code']}]" if "code" in event else ""
        return f"{name}{code}: {event['message']}"
    if name == "audioLevel":
        return f"level {event['rms']:.3f} {'#' * int(round(event['rms'] * 100))}"
    return json.dumps(event, separators=(",", ":"))


class Recorder:
    def __init__(self, program):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.events = []
        self.arrived = threading.Condition()
        self.last_level_shown = 0.0
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            event = json.loads(line)
            # Two level lines a second are plenty for a person.
            shown = event["event"] != "audioLevel" or time.monotonic() - self.last_level_shown >= 0.5
            if shown:
                if event["event"] == "audioLevel":
                    self.last_level_shown = time.monotonic()
                print(f"  < {describe(event)}", flush=True)
            with self.arrived:
                self.events.append(event)
                self.arrived.notify_all()

    def send(self, command):
        shown = command if len(command) < 100 else command[:100] + "..."
        print(f"  > {shown}", flush=True)
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def wait_for(self, names, timeout):
        deadline = time.monotonic() + timeout
        with self.arrived:
            while True:
                for event in self.events:
                    if event["event"] in names and not event.get("_seen"):
                        event["_seen"] = True
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.arrived.wait(left)

    def quit(self):
        self.send("QUIT")
        self.proc.stdin.close()
        status = self.proc.wait()
        self.reader.join()
        return status


def main():
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    program, output_path, during = sys.argv[1], sys.argv[2], sys.argv[4:]
    recorder = Recorder(program)
    recorder.wait_for({"ready"}, 10)
    recorder.send(f"START mic {output_path}")
    started = recorder.wait_for({"state", "error"}, 15)
    if not started or started["event"] != "state":
        recorder.quit()
        print("the recording did not start")
        return 1
    subprocess.run(during, check=False)
    time.sleep(1.0)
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
    with open(output_path + ".done.json", "w") as result:
        json.dump(done, result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
