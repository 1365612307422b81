#!/usr/bin/env python3
"""A small stand-in for the host application: drives corvena-recorder through its public
stdin/stdout protocol only, and shows what happens as a person wants to read it."""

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
        bar = "#" * int(round(event["rms"] * 60))
        return f"level {event['rms']:.3f} {bar}"
    return json.dumps(event, separators=(",", ":"))


def main():
    recorder, output_path, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    proc = subprocess.Popen([recorder], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    events = []
    last_level = [0.0]

    def read_events():
        for line in proc.stdout:
            event = json.loads(line)
            events.append(event)
            # One level line every half second is plenty for a person.
            if event["event"] == "audioLevel":
                if time.monotonic() - last_level[0] < 0.5:
                    continue
                last_level[0] = time.monotonic()
            print(f"  < {describe(event)}", flush=True)

    reader = threading.Thread(target=read_events)
    reader.start()

    def send(command):
        print(f"  > {command}", flush=True)
        proc.stdin.write(command + "\n")
        proc.stdin.flush()

    time.sleep(0.3)
    send("SYSAUDIO_STATUS")
    send(f"START mic {output_path}")
    time.sleep(seconds)
    send("STOP")
    time.sleep(0.5)
    send("QUIT")
    proc.stdin.close()
    status = proc.wait()
    reader.join()

    done = [e for e in events if e["event"] == "done"]
    print()
    print(f"recorder exited with status {status}")
    if done and done[-1]["path"]:
        print(f"recording: {done[-1]['path']}")
        print(f"duration:  {done[-1]['duration']:.2f} s")
    else:
        print("no recording was made")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
