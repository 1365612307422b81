#!/usr/bin/env python3
"""usage: click_drift.py SPACING_SECONDS FILE.wav...

Finds the clicks of a click train (one click every SPACING_SECONDS, played while the files were
recorded) in each 16-bit PCM WAV file and prints how much time went missing between the first
click and the last: the clicks' span against the span they were played over. A recording that
keeps the wall clock loses nothing; one that drops blocks loses their length."""
import array
import sys
import wave


def clicks(path):
    with wave.open(path) as w:
        if w.getsampwidth() != 2:
            raise SystemExit(f"{path}: not 16-bit PCM")
        rate, channels = w.getframerate(), w.getnchannels()
        samples = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        samples.byteswap()
    threshold = 0.3 * 32768
    times, last = [], -1.0
    for i in range(0, len(samples), channels):
        if abs(samples[i]) > threshold:
            t = i / channels / rate
            if t - last > 0.1:
                times.append(t)
            last = t
    return times, len(samples) / channels / rate


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    spacing = float(sys.argv[1])
    for path in sys.argv[2:]:
        times, seconds = clicks(path)
        if len(times) < 2:
            print(f"{path}: {len(times)} clicks found")
            continue
        played = round((times[-1] - times[0]) / spacing) * spacing
        lost = played - (times[-1] - times[0])
        print(f"{path}: {len(times)} clicks over {played:.1f} s; lost {lost * 1000:.0f} ms "
              f"({100 * lost / played:.2f} %); file {seconds:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
