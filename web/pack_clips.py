"""Writes the page's clips into one file, voice.bin, which the page fetches
in one request and reads as it comes (load.js): a line of text naming each
clip and its size in bytes, in the order they follow it, then the clips'
FLAC files as they are, end to end:
  kazune-voice 1 CLIP:BYTES CLIP:BYTES ...\\n
  /usr/bin/python3 pack_clips.py OUTPUT CLIP=FILE...
The line is ASCII and no longer than 64 KiB."""
import os
import sys

output, entries = sys.argv[1], sys.argv[2:]
clips = []
for entry in entries:
    clip, path = entry.split("=", 1)
    with open(path, "rb") as file:
        clips.append((int(clip), file.read()))
header = " ".join(["kazune-voice", "1"] + [f"{clip}:{len(data)}" for clip, data in clips]) + "\n"
if len(header) > 65536:
    sys.exit("pack_clips.py: too many clips for the header")
temporary = output + ".part"
with open(temporary, "wb") as file:
    file.write(header.encode("ascii"))
    for _, data in clips:
        file.write(data)
os.replace(temporary, output)
