#!/usr/bin/env bash
# Makes Kazune's forty voice clips (<ClipId>.wav beside this script) with
# Open JTalk and the voice hts-voice-nitech-jp-atr503-m001.
#
#   res/voice/make_clips.sh
#
# Runs on Debian 12 as root, or as another user with sudo for the packages it
# installs. The clips are committed: building or testing Kazune never runs this.
# Same packages in, same bytes out: running it again rewrites identical files.
set -euo pipefail
export LC_ALL=C # plain bytes and "." decimals for awk, sox and printf

out_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- Tools ------------------------------------------------------------------

voice_package=hts-voice-nitech-jp-atr503-m001
packages=(open-jtalk open-jtalk-mecab-naist-jdic sox "$voice_package")

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi

# Prints "URI<TAB>Signed-By" of the machine's Debian archive for the release
# suite (not -updates or -security), from the deb822 file or sources.list.
debian_archive() {
    local suite=$1 file
    for file in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/*.sources; do
        [ -r "$file" ] || continue
        awk -v suite="$suite" '
            BEGIN { RS = ""; FS = "\n" }
            {
                uri = ""; suites = ""; types = ""; key = ""; enabled = "yes"
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^[ \t]*#/ || $i !~ /:/) continue
                    name = tolower($i); sub(/:.*/, "", name)
                    value = $i; sub(/^[^:]*:[ \t]*/, "", value); gsub(/[ \t]+/, " ", value)
                    if (name == "uris") { split(value, u, " "); uri = u[1] }
                    else if (name == "suites") suites = " " value " "
                    else if (name == "types") types = " " value " "
                    else if (name == "signed-by") key = value
                    else if (name == "enabled") enabled = tolower(value)
                }
                if (enabled != "no" && types ~ / deb / && index(suites, " " suite " ") && uri != "") {
                    print uri "\t" key; exit
                }
            }' "$file" | grep . && return 0
    done
    [ -r /etc/apt/sources.list ] || return 1
    # One-line format: deb [options] URI suite components...
    awk -v suite="$suite" '
        $1 == "deb" {
            key = ""; i = 2
            if ($2 ~ /^\[/) {
                while (i <= NF) {
                    if ($i ~ /^signed-by=/) { key = $i; sub(/^signed-by=/, "", key); sub(/\]$/, "", key) }
                    if ($i ~ /\]$/) { i++; break }
                    i++
                }
            }
            if ($(i + 1) == suite) { print $i "\t" key; exit }
        }' /etc/apt/sources.list | grep .
}

install_tools() {
    local missing=() package status
    for package in "${packages[@]}"; do
        status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
        [ "$status" = installed ] || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ ${#as_root[@]} -gt 0 ] && ! command -v sudo >/dev/null; then
        echo "Missing ${missing[*]}: run this as root, or install sudo." >&2
        exit 1
    fi

    # The voice is in Debian's contrib component, which the machine may not
    # list. Add it for these apt calls only: a temporary source list holding
    # the machine's own sources.list plus contrib of the same archive (the
    # files in sources.list.d are still read as usual).
    local codename archive uri key extra
    # shellcheck source=/dev/null
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    if ! archive=$(debian_archive "$codename"); then
        echo "No Debian archive for '$codename' found in the apt sources." >&2
        exit 1
    fi
    uri=${archive%%$'\t'*}
    key=${archive#*$'\t'}
    extra=$work/contrib.list
    if [ -r /etc/apt/sources.list ]; then cat /etc/apt/sources.list >"$extra"; fi
    echo "deb ${key:+[signed-by=$key] }$uri $codename contrib" >>"$extra"

    echo "Installing: ${missing[*]}"
    local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -q -o Dir::Etc::SourceList="$extra")
    "${as_root[@]}" "${apt[@]}" update
    "${as_root[@]}" "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
}

install_tools

# --- Clips ------------------------------------------------------------------

dictionary=/var/lib/mecab/dic/open-jtalk/naist-jdic
voice=/usr/share/hts-voice/nitech-jp-atr503-m001/nitech_jp_atr503_m001.htsvoice
software="Open JTalk + SoX (Kazune)" # written into each file's LIST/ISFT entry

# Clip id, words in kana (so nothing is misread), and slot length in ms.
# Clips are played back to back with no gap, so the slot lengths set the
# pace of a reading: every file's samples last exactly its slot.
clips=(
    1 いち 412 2 に 257 3 さん 485 4 よん 247 5 ご 226
    6 ろく 488 7 なな 409 8 はち 366 9 きゅう 401
    10 じゅう 450 20 にじゅう 713 30 さんじゅう 824 40 よんじゅう 723 50 ごじゅう 569
    60 ろくじゅう 810 70 ななじゅう 801 80 はちじゅう 705 90 きゅうじゅう 723
    100 ひゃく 351 200 にひゃく 633 300 さんびゃく 781 400 よんひゃく 743 500 ごひゃく 551
    600 ろっぴゃく 769 700 ななひゃく 740 800 はっぴゃく 705 900 きゅうひゃく 749
    1000 せん 493 2000 にせん 705 3000 さんぜん 804 4000 よんせん 795 5000 ごせん 592
    6000 ろくせん 816 7000 ななせん 917 8000 はっせん 731 9000 きゅうせん 758
    10000 ねがいましては 1556 # opening
    10001 では 351             # closing
    10002 なり 377             # second phrase after each number
    10003 えん 398             # first phrase after each number
)

sample_rate=44100
frame=220          # 5 ms analysis frames
loud_db=-40        # a frame louder than this (RMS, re the clip's peak) is speech
onset_db=-47       # ...and one this loud just before it is a soft onset (h, s)
onset_back=8       # frames: how far back a soft onset may reach (40 ms)
lead=132           # samples kept before the onset (3 ms), faded in
fade_out=661       # samples kept after the speech (15 ms), faded out to silence
tail_min=1103      # samples of quiet (25 ms, fade included) the speech must leave
# Pace: Open JTalk's -r mostly stretches or shrinks the pauses around a word,
# not the word, so the pace is set with the vocoder's frame period (-p) instead:
# the voice's own is 240 samples at 48 kHz; a shorter one speaks faster at the
# same pitch (tempo 240/p). Tried slowest first, so that the words fill their
# slot and flow into the next clip; faster only where they do not fit.
period_slow=282    # tempo 0.85
period_fast=150    # tempo 1.60
# Level: every clip's speech is brought to the same loudness by one gain
# (no limiter, no compression), and no sample may be louder than peak_db.
# The gain is found on the shaped speech in float, and the finished clip is
# measured again. Loudness is measured from the clip's first sample, in
# whole 20 ms windows (882 samples, one after another, no overlap; a part
# window at the end is left out): a window's power is the mean square of its
# samples (full scale 1); windows above -40 dBFS (power > 1e-4) are speech,
# and the loudness is the mean power of those windows, in dB. The test of
# the built-in clips measures them the same way.
window=882         # 20 ms
gate_db=-40
# The target is as loud as the peakiest speech allows: at -17.5 dB every clip
# peaks at or below -1 dBFS (ろっぴゃく, the peakiest, would reach -1 dBFS at
# about -17.1 dB).
target_db=-17.5
peak_db=-1
level_tolerance=0.1 # dB; the finished clips must measure within this of target_db

# Prints "START END TOTAL" in samples: where the speech starts (soft onset
# and lead included), where it ends (last loud frame), and the file length.
# Open JTalk's pauses hold faint noise, so this goes by frame loudness.
find_speech() {
    sox "$1" -t dat - | awk -v frame=$frame -v loud=$loud_db -v soft=$onset_db \
        -v back=$onset_back -v lead=$lead '
        /^;/ { next }
        {
            v = $2; a = v < 0 ? -v : v; if (a > peak) peak = a
            power[int(n / frame)] += v * v; n++
        }
        END {
            frames = int((n + frame - 1) / frame); first = -1
            for (i = 0; i < frames; i++) {
                db = power[i] > 0 ? 10 * log(power[i] / frame / (peak * peak)) / log(10) : -200
                level[i] = db
                if (db > loud) { if (first < 0) first = i; last = i }
            }
            if (first < 0) exit 1
            on = first
            while (on > 0 && first - on < back && level[on - 1] > soft) on--
            start = on * frame - lead; if (start < 0) start = 0
            end = (last + 1) * frame; if (end > n) end = n
            print start, end, n
        }'
}

# level_of MODE SOX-INPUT...: reads the clip's first channel through sox
# (values in [-1, 1]) and gates its 20 ms windows as described above. With
# mode "measure" it prints "LOUDNESS PEAK" in dB; with mode "gain", the gain
# in dB that makes the loudness target_db, then the peak in dB after it.
#
# The gain: with the windows sorted loudest first, bringing the loudest k to
# the target is one candidate gain for each k. Which windows pass the gate
# depends on the gain, so each candidate is measured with the windows it
# actually lets through, and the one that lands nearest the target is taken
# (exactly on it unless a window crosses the gate right there).
level_of() {
    local mode=$1
    shift
    sox "$@" -t dat - | awk -v mode="$mode" -v window=$window -v gate_db=$gate_db -v target_db=$target_db '
        function db(power) { return 10 * log(power) / log(10) }
        # Loudness in dB of the windows after a gain of g2 (power ratio);
        # -200 when no window passes the gate.
        function loudness(g2,    i, sum, count) {
            sum = 0; count = 0
            for (i = 0; i < windows; i++)
                if (g2 * power[i] > gate) { sum += g2 * power[i]; count++ }
            return count > 0 ? db(sum / count) : -200
        }
        /^;/ { next }
        {
            v = $2; a = v < 0 ? -v : v; if (a > peak) peak = a
            energy[int(n / window)] += v * v; n++
        }
        END {
            gate = exp(gate_db / 10 * log(10))
            windows = int(n / window)
            for (i = 0; i < windows; i++) power[i] = energy[i] / window
            if (peak == 0) exit 1
            if (mode == "measure") {
                print loudness(1), 20 * log(peak) / log(10)
                exit 0
            }
            for (i = 0; i < windows; i++) sorted[i] = power[i]
            for (i = 1; i < windows; i++) { # insertion sort, loudest first
                v = sorted[i]
                for (j = i - 1; j >= 0 && sorted[j] < v; j--) sorted[j + 1] = sorted[j]
                sorted[j + 1] = v
            }
            target = exp(target_db / 10 * log(10)); best = -1; total = 0
            for (k = 1; k <= windows && sorted[k - 1] > 0; k++) {
                total += sorted[k - 1]
                g2 = target / (total / k)
                miss = loudness(g2) - target_db; if (miss < 0) miss = -miss
                if (best < 0 || miss < best) { best = miss; gain = g2 }
            }
            if (best < 0) exit 1
            printf "%.4f %.4f\n", db(gain), db(gain * peak * peak)
        }'
}

# The file is written by hand, since sox would add header fields of its own:
# the 44-byte header of a 16-bit stereo 44100 Hz PCM WAV with n data bytes,
# the samples, then a 50-byte LIST chunk naming the software (counted in the
# RIFF size). le16/le32 print little-endian integers as \xHH escapes for %b.
le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)); }
le32() { le16 $(($1 & 65535)) && le16 $(($1 >> 16 & 65535)); }
wav_header() {
    local n=$1
    printf '%b' "RIFF$(le32 $((36 + n + 50)))WAVE"
    printf '%b' "fmt $(le32 16)$(le16 1)$(le16 2)$(le32 $sample_rate)$(le32 $((sample_rate * 4)))$(le16 4)$(le16 16)"
    printf '%b' "data$(le32 "$n")"
}
list_chunk() {
    local padding=$((30 - ${#software})) # the name is NUL-padded to 30 bytes
    printf '%b' "LIST$(le32 42)INFO""ISFT$(le32 30)"
    printf '%s' "$software"
    for ((; padding > 0; padding--)); do printf '\0'; done
}

make_clip() {
    local id=$1 words=$2 ms=$3
    local slot=$(((ms * sample_rate + 500) / 1000)) # samples, rounded
    local p start end total speech fits=0
    printf '%s\n' "$words" >"$work/words.txt"
    for ((p = period_slow; p >= period_fast; p--)); do
        open_jtalk -x "$dictionary" -m "$voice" -p $p -ow "$work/speech48k.wav" "$work/words.txt"
        # Open JTalk speaks at 48 kHz; resample in float to keep full precision.
        sox -R "$work/speech48k.wav" -e floating-point -b 32 "$work/speech.wav" rate -v $sample_rate
        read -r start end total < <(find_speech "$work/speech.wav") || {
            echo "clip $id: no speech found" >&2
            exit 1
        }
        speech=$((end - start))
        if [ $((speech + tail_min)) -le $slot ]; then
            fits=1
            break
        fi
    done
    local keep
    if [ $fits = 1 ]; then
        keep=$((speech + fade_out))
        [ $((start + keep)) -le "$total" ] || keep=$((total - start))
    else
        # Too long even at the fastest tempo: cut it, fading the last 15 ms.
        p=$period_fast
        keep=$((slot - tail_min + fade_out))
        echo "warning: clip $id ($words) does not fit its slot; its end is cut" >&2
    fi
    # Keep the speech, fade its edges and pad with silence to the slot (in
    # float); then bring it to the common loudness and copy the one channel
    # to two. -R -D: no dither, same bytes each run.
    sox -R "$work/speech.wav" -e floating-point -b 32 "$work/shaped.wav" \
        trim "${start}s" "${keep}s" fade t "${lead}s" "${keep}s" "${fade_out}s" \
        pad 0 "$((slot - keep))s"
    local gain peak loudness
    read -r gain peak < <(level_of gain "$work/shaped.wav") || {
        echo "clip $id: no speech above $gate_db dBFS" >&2
        exit 1
    }
    if awk -v p="$peak" -v max=$peak_db 'BEGIN { exit !(p > max) }'; then
        echo "clip $id: at $target_db dB its peaks reach $peak dBFS, above $peak_db;" \
            "lower target_db" >&2
        exit 1
    fi
    sox -R -D "$work/shaped.wav" -t raw -e signed-integer -b 16 -c 2 "$work/samples.raw" \
        gain "$gain" channels 2
    local bytes=$((slot * 4))
    [ "$(stat -c %s "$work/samples.raw")" -eq $bytes ] || {
        echo "clip $id: expected $bytes bytes of samples" >&2
        exit 1
    }
    # Check the finished samples as the program will play them.
    read -r loudness peak < <(level_of measure -t raw -r $sample_rate -e signed-integer -b 16 -c 2 \
        "$work/samples.raw") || {
        echo "clip $id: silent" >&2
        exit 1
    }
    if ! awk -v l="$loudness" -v p="$peak" -v t=$target_db -v tol=$level_tolerance -v max=$peak_db \
        'BEGIN { exit !(l >= t - tol && l <= t + tol && p <= max) }'; then
        echo "clip $id: measures $loudness dB, peak $peak dBFS" >&2
        exit 1
    fi
    {
        wav_header $bytes
        cat "$work/samples.raw"
        list_chunk
    } >"$work/clip.wav"
    mv "$work/clip.wav" "$out_dir/$id.wav"
    printf '%5s  slot %4d ms  speech %4d ms  frame period %3d (tempo %s)  %s dB, peak %s dBFS  %s\n' \
        "$id" "$ms" $(((speech * 1000 + sample_rate / 2) / sample_rate)) $p \
        "$(awk -v p=$p 'BEGIN { printf "%.2f", 240 / p }')" \
        "$(awk -v l="$loudness" 'BEGIN { printf "%.2f", l }')" "$(awk -v p="$peak" 'BEGIN { printf "%.2f", p }')" "$words"
}

for file in "$dictionary/sys.dic" "$voice"; do
    [ -r "$file" ] || {
        echo "Missing $file" >&2
        exit 1
    }
done
for ((i = 0; i < ${#clips[@]}; i += 3)); do
    make_clip "${clips[i]}" "${clips[i + 1]}" "${clips[i + 2]}"
done
echo "Wrote $((${#clips[@]} / 3)) clips to $out_dir"
