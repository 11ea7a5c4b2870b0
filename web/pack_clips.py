"""Writes the page's clips into one file, voice.bin, which the page fetches
in one request and reads as it comes (load.js). The clips, in the order
given, are split into GROUPS runs of clips next to each other; each run is
one FLAC file (encoded by FLAC_PROGRAM at its strongest setting, with no
padding or seek table), its clips' samples end to end, so that the page
decodes a few files, not forty: each decode has a cost of its own, and
WebKit's took up to three times as long for forty as for eight. FLAC is lossless
and exact in length, so each clip is cut out again at its own frames. The
file is a line of text naming each run's size in bytes and its clips with
their lengths in frames, then the runs' FLAC files end to end:
  kazune-voice 2 BYTES=CLIP:FRAMES,CLIP:FRAMES... ...\\n
  /usr/bin/python3 pack_clips.py OUTPUT FLAC_PROGRAM GROUPS CLIP=WAV...
Every clip is 16-bit PCM, all at one rate and with one channel count; clips
of two channels that are the same in each are written as one. The line is
ASCII and no longer than 64 KiB."""
import array
import os
import subprocess
import sys
import tempfile
import wave


def fail(message):
    sys.exit(f"pack_clips.py: {message}")


output, flac, groups, entries = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
if groups < 1 or not entries:
    fail("no clips, or no groups")

clips = []
form = None
for entry in entries:
    clip, path = entry.split("=", 1)
    try:
        with wave.open(path, "rb") as clip_file:
            this = (clip_file.getnchannels(), clip_file.getsampwidth(), clip_file.getframerate())
            frames = clip_file.readframes(clip_file.getnframes())
    except (OSError, EOFError, wave.Error) as error:
        fail(f"{path}: {error}")
    if this[1] != 2:
        fail(f"{path}: not 16-bit")
    if form is not None and this != form:
        fail(f"{path}: {this[0]} channels at {this[2]} Hz, not as the clips before it")
    form = this
    clips.append((int(clip), frames))
channels, _, rate = form
# Clips whose two channels are the same, sample for sample, are written as
# one: the page decodes half the samples, and the program keeps each clip as
# two channels again (drill_page.cpp).
if channels == 2:
    pairs = [array.array("h", frames) for _, frames in clips]
    if all(pair[0::2] == pair[1::2] for pair in pairs):
        clips = [(clip, pair[0::2].tobytes()) for (clip, _), pair in zip(clips, pairs)]
        channels = 1
frame_bytes = channels * 2

# Runs as even in count as they can be, in the clips' order.
count = min(groups, len(clips))
runs = [clips[len(clips) * i // count:len(clips) * (i + 1) // count] for i in range(count)]
words = ["kazune-voice", "2"]
encoded = []
with tempfile.TemporaryDirectory() as work:
    for number, run in enumerate(runs):
        samples = os.path.join(work, f"{number}.wav")
        with wave.open(samples, "wb") as run_file:
            run_file.setnchannels(channels)
            run_file.setsampwidth(2)
            run_file.setframerate(rate)
            run_file.writeframes(b"".join(frames for _, frames in run))
        coded = os.path.join(work, f"{number}.flac")
        subprocess.run([flac, "--silent", "--force", "-8", "--no-padding", "--no-seektable", "-o", coded, samples],
                       check=True)
        with open(coded, "rb") as coded_file:
            encoded.append(coded_file.read())
        words.append(f"{len(encoded[-1])}=" + ",".join(f"{clip}:{len(frames) // frame_bytes}" for clip, frames in run))
header = " ".join(words) + "\n"
if len(header) > 65536:
    fail("too many clips for the header")
temporary = output + ".part"
with open(temporary, "wb") as file:
    file.write(header.encode("ascii"))
    for data in encoded:
        file.write(data)
os.replace(temporary, output)
