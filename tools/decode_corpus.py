#!/usr/bin/env python3
"""Makes a folder of varied AAC and MP3 files, runs build/tests/decode_corpus on it, and compares
two runs file by file.

  decode_corpus.py make FOLDER          the files (a few hundred, about a minute)
  decode_corpus.py run BUILD FOLDER OUT.tsv
  decode_corpus.py compare BEFORE.tsv AFTER.tsv

Files are named KIND__variant.ext: encoders (FFmpeg's AAC and libmp3lame and libshine, lame CBR
and VBR, fdkaac LC, HE and HEv2, in MP4 and ADTS), 16 to 48 kHz, mono and stereo, 0.05 s to 40 s;
files joined with cat, MP3 tags whose counts are wrong, files cut in the middle, one-frame MP3s,
ADTS frames with bytes after their audio, ADTS with CRC fields, tags around the audio. "compare" prints per kind the files outside the
tolerances before and after, and every file that got worse (a new fault, or a length, lag, level
or total further from FFmpeg's by more than the tolerances allow).
"""
import concurrent.futures
import os
import struct
import subprocess
import sys


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def source(path, rate, channels, seconds):
    """Sweeps of one second each, another band on the right channel, with a little noise."""
    bands = [(150, 3000), (3000, 200)][:channels]
    exprs = "|".join(
        "0.25*sin(2*PI*(%d*(t-floor(t))+%d*(t-floor(t))*(t-floor(t))))+0.01*random(%d)" % (f0, (f1 - f0) // 2, i)
        for i, (f0, f1) in enumerate(bands))
    sh("ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=%s:s=%d:d=%s' -c:a pcm_s16le '%s'" %
       (exprs, rate, seconds, path))


def ffmpeg(src, out, args):
    sh("ffmpeg -nostdin -v error -y -i '%s' %s '%s'" % (src, args, out))


def mp3_frames(data):
    """Offsets and lengths of the MPEG audio frames after any ID3v2 tag."""
    at = 0
    if data[:3] == b"ID3":
        at = 10 + ((data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9])
    rates = {3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000]}
    kbps = {3: [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
            2: [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]}
    frames = []
    while at + 4 <= len(data):
        h = data[at:at + 4]
        if h[0] != 0xFF or (h[1] & 0xE0) != 0xE0:
            break
        version = (h[1] >> 3) & 3
        bri, sri, pad = h[2] >> 4, (h[2] >> 2) & 3, (h[2] >> 1) & 1
        if version == 1 or bri in (0, 15) or sri == 3:
            break
        rate = rates[version][sri]
        size = (144 if version == 3 else 72) * kbps[3 if version == 3 else 2][bri] * 1000 // rate + pad
        frames.append((at, size))
        at += size
    return frames


def patch_tag(src, dst, frames=None, size_bytes=False):
    """A copy whose Xing/Info frame count is `frames(count)`, or whose byte count is the file size."""
    data = bytearray(open(src, "rb").read())
    at = max(data.find(b"Xing"), data.find(b"Info"))
    if at < 0:
        return False
    flags = struct.unpack(">I", data[at + 4:at + 8])[0]
    field = at + 8
    if flags & 1:
        if frames is not None:
            count = struct.unpack(">I", data[field:field + 4])[0]
            data[field:field + 4] = struct.pack(">I", max(1, frames(count)))
        field += 4
    elif frames is not None:
        return False
    if size_bytes:
        if not flags & 2:
            return False
        data[field:field + 4] = struct.pack(">I", len(data))
    open(dst, "wb").write(data)
    return True


def adts_padded(src, dst, extra, fill=b"\0"):
    """Each ADTS frame followed by `extra` bytes its length counts."""
    data = open(src, "rb").read()
    out = bytearray()
    at = 0
    while at + 7 <= len(data) and data[at] == 0xFF and (data[at + 1] & 0xF6) == 0xF0:
        length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        if length < 7:
            break
        new = min(length + extra, 8191)
        frame = bytearray(data[at:at + length])
        frame[3] = (frame[3] & 0xFC) | (new >> 11)
        frame[4] = (new >> 3) & 0xFF
        frame[5] = (frame[5] & 0x1F) | ((new & 7) << 5)
        out += frame + (fill * (new - length))[:new - length]
        at += length
    open(dst, "wb").write(out)


def cat(dst, *parts):
    with open(dst, "wb") as out:
        for p in parts:
            out.write(open(p, "rb").read())


def cut(src, dst, fraction, plus=0):
    data = open(src, "rb").read()
    open(dst, "wb").write(data[:int(len(data) * fraction) + plus])


def make(folder):
    os.makedirs(folder, exist_ok=True)
    work = os.path.join(folder, ".src")
    os.makedirs(work, exist_ok=True)
    wavs = {}

    def wav(rate, channels, seconds):
        return os.path.join(work, "%d_%d_%s.wav" % (rate, channels, seconds))

    wanted = set()
    for rate in (16000, 22050, 24000, 32000, 44100, 48000):
        for channels in (1, 2):
            for seconds in ("0.05", "0.3", "1", "3", "10", "30", "40", "1.5"):
                wanted.add((rate, channels, seconds))
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for key in wanted:
            wavs[key] = wav(*key)
        list(pool.map(lambda k: source(wav(*k), *k), wanted))

    def out(kind, variant, ext):
        return os.path.join(folder, "%s__%s.%s" % (kind, variant, ext))

    jobs = []
    ch = {1: "mono", 2: "stereo"}
    durations = ("0.05", "1", "10")
    # FFmpeg's encoders.
    for rate in (16000, 44100, 48000):
        for c in (1, 2):
            for s in durations:
                w, v = wav(rate, c, s), "%d_%s_%ss" % (rate, ch[c], s)
                jobs.append((ffmpeg, w, out("ff_aac_m4a", v, "m4a"), "-c:a aac -b:a 64k"))
                jobs.append((ffmpeg, w, out("ff_aac_adts", v, "aac"), "-c:a aac -b:a 64k -f adts"))
    for rate in (16000, 22050, 44100, 48000):
        for c in (1, 2):
            for s in durations:
                w, v = wav(rate, c, s), "%d_%s_%ss" % (rate, ch[c], s)
                jobs.append((ffmpeg, w, out("ff_mp3", v, "mp3"), "-c:a libmp3lame -q:a 4"))
            jobs.append((ffmpeg, wav(rate, c, "3"), out("ff_shine", "%d_%s_3s" % (rate, ch[c]), "mp3"),
                         "-c:a libshine -b:a 64k"))
    jobs.append((ffmpeg, wav(44100, 2, "40"), out("ff_mp3", "44100_stereo_40s", "mp3"), "-c:a libmp3lame -b:a 128k"))
    # lame.
    for rate in (16000, 24000, 32000, 44100, 48000):
        for c in (1, 2):
            for s in ("0.05", "0.3", "3"):
                w, v = wav(rate, c, s), "%d_%s_%ss" % (rate, ch[c], s)
                jobs.append((sh, "lame --quiet -b 64 '%s' '%s'" % (w, out("lame_cbr", v, "mp3"))))
                jobs.append((sh, "lame --quiet -V 4 '%s' '%s'" % (w, out("lame_vbr", v, "mp3"))))
    jobs.append((sh, "lame --quiet -V 2 '%s' '%s'" % (wav(48000, 2, "40"), out("lame_vbr", "48000_stereo_40s", "mp3"))))
    jobs.append((sh, "lame --quiet -b 32 '%s' '%s'" % (wav(16000, 1, "40"), out("lame_cbr", "16000_mono_40s", "mp3"))))
    # fdkaac.
    for rate in (16000, 44100, 48000):
        for c in (1, 2):
            for s in ("0.05", "1", "10"):
                w, v = wav(rate, c, s), "%d_%s_%ss" % (rate, ch[c], s)
                for kind, profile, bits in (("fdk_lc", 2, 48), ("fdk_he", 5, 32), ("fdk_hev2", 29, 24)):
                    if profile == 29 and c == 1:
                        continue
                    if profile != 2 and rate == 16000:
                        bits = 16
                    for ext, flag in (("m4a", ""), ("aac", "-f 2")):
                        jobs.append((sh, "fdkaac -S -p %d -b %d %s -o '%s' '%s' || true" %
                                     (profile, bits * 1000, flag, out(kind + "_" + ("m4a" if ext == "m4a" else "adts"),
                                                                       v, ext), w)))
    # Parts for joins, tags, cuts and one-frame files.
    parts = os.path.join(work, "p_")
    for rate in (16000, 22050, 44100, 48000):
        for c in (1, 2):
            for s in ("1", "3", "10", "30", "1.5"):
                jobs.append((sh, "lame --quiet -V 4 '%s' '%s'" % (wav(rate, c, s), "%svbr_%d_%d_%s.mp3" % (parts, rate, c, s))))
                jobs.append((sh, "lame --quiet -b 64 '%s' '%s'" % (wav(rate, c, s), "%scbr_%d_%d_%s.mp3" % (parts, rate, c, s))))
            jobs.append((ffmpeg, wav(rate, c, "3"), "%sff_%d_%d_3.mp3" % (parts, rate, c), "-c:a libmp3lame -q:a 4"))
            jobs.append((ffmpeg, wav(rate, c, "3"), "%sadts_%d_%d_3.aac" % (parts, rate, c), "-c:a aac -b:a 64k -f adts"))
            jobs.append((ffmpeg, wav(rate, c, "1"), "%sadts_%d_%d_1.aac" % (parts, rate, c), "-c:a aac -b:a 64k -f adts"))
            jobs.append((ffmpeg, wav(rate, c, "3"), "%sm4a_%d_%d_3.m4a" % (parts, rate, c),
                         "-c:a aac -b:a 64k -movflags +faststart"))

    def run(job):
        job[0](*job[1:])

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for f in [pool.submit(run, j) for j in jobs]:
            f.result()

    def p(name):
        return parts + name

    # Joined with cat: MP3s of different lengths and rates, ADTS streams.
    joins = [("vbr_44100_2_30", "vbr_44100_2_1.5"), ("cbr_44100_2_30", "cbr_44100_2_1.5"),
             ("vbr_44100_2_3", "vbr_16000_1_1"), ("cbr_16000_1_1", "cbr_48000_2_3"),
             ("vbr_22050_1_3", "vbr_22050_1_10"), ("cbr_48000_1_10", "cbr_48000_1_1"),
             ("vbr_16000_2_1", "vbr_44100_1_3"), ("ff_44100_2_3", "ff_44100_2_3")]
    for a, b in joins:
        cat(out("joined_mp3", a + "+" + b, "mp3"), p(a + ".mp3"), p(b + ".mp3"))
    for a, b in (("adts_44100_2_3", "adts_44100_2_1"), ("adts_16000_1_3", "adts_16000_1_1"),
                 ("adts_16000_1_1", "adts_48000_2_3"), ("adts_22050_1_3", "adts_22050_2_1")):
        cat(out("joined_adts", a + "+" + b, "aac"), p(a + ".aac"), p(b + ".aac"))
    # Tags that miscount: the Xing frame count halved, 1, doubled; the byte count the file size.
    for rate in (16000, 22050, 44100, 48000):
        for c in (1, 2):
            v = "%d_%s_3s" % (rate, ch[c])
            src = p("vbr_%d_%d_3.mp3" % (rate, c))
            patch_tag(src, out("xing_half", v, "mp3"), frames=lambda n: n // 2)
            patch_tag(src, out("xing_one", v, "mp3"), frames=lambda n: 1)
            patch_tag(src, out("xing_double", v, "mp3"), frames=lambda n: n * 2)
            patch_tag(p("ff_%d_%d_3.mp3" % (rate, c)), out("xing_half", "ff_" + v, "mp3"), frames=lambda n: n // 2)
            patch_tag(p("cbr_%d_%d_3.mp3" % (rate, c)), out("info_bytes_filesize", "cbr_" + v, "mp3"),
                      size_bytes=True)
        patch_tag(p("vbr_%d_2_30.mp3" % rate), out("info_bytes_filesize", "vbr_%d_stereo_30s" % rate, "mp3"),
                  size_bytes=True)
    # Cut in the middle.
    for rate in (16000, 44100, 48000):
        for c in (1, 2):
            v = "%d_%s" % (rate, ch[c])
            cut(p("vbr_%d_%d_3.mp3" % (rate, c)), out("cut_mp3", "vbr_" + v, "mp3"), 0.5, 3)
            cut(p("cbr_%d_%d_10.mp3" % (rate, c)), out("cut_mp3", "cbr_" + v, "mp3"), 0.37)
            cut(p("adts_%d_%d_3.aac" % (rate, c)), out("cut_adts", v, "aac"), 0.5, 3)
            cut(p("m4a_%d_%d_3.m4a" % (rate, c)), out("cut_m4a", "faststart_" + v, "m4a"), 0.6)
    # One MP3 frame, from FFmpeg's muxer and from lame (no tag frame).
    for rate in (16000, 22050, 24000, 32000, 44100, 48000):
        for c in (1, 2):
            v = "%d_%s" % (rate, ch[c])
            ffmpeg(wav(rate, c, "1"), out("one_frame_mp3", "ff_" + v, "mp3"),
                   "-c:a libmp3lame -b:a 32k -frames:a 1 -write_xing 0")
            if rate in (16000, 48000):
                sh("lame --quiet -t -b 32 '%s' '%s'" % (wav(rate, c, "0.05"), p("lame_short.mp3")))
                data = open(p("lame_short.mp3"), "rb").read()
                frames = mp3_frames(data)
                if frames:
                    open(out("one_frame_mp3", "lame_" + v, "mp3"), "wb").write(data[:frames[0][0] + frames[0][1]])
    # ADTS frames with bytes after their audio.
    for extra, fill, name in ((1, b"\0", "1_zero"), (16, b"\0", "16_zeros"), (1000, b"\xff", "1000_ff"),
                              (8191, b"\xff\xf1", "to_8191_fff1")):
        for src in ("adts_44100_2_3", "adts_16000_1_3"):
            adts_padded(p(src + ".aac"), out("adts_padded", name + "_" + src[5:], "aac"), extra, fill)
    more(folder, work)
    return len([n for n in os.listdir(folder) if not n.startswith(".") and ".ffmpeg." not in n])


def adts_protected(src, dst, which):
    """Frames `which(index)` given a CRC field (zeros, which FFmpeg does not check)."""
    data = open(src, "rb").read()
    out = bytearray()
    at, index = 0, 0
    while at + 7 <= len(data) and data[at] == 0xFF and (data[at + 1] & 0xF6) == 0xF0:
        length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        if length < 7:
            break
        frame = bytearray(data[at:at + length])
        if which(index) and frame[1] & 1 and length + 2 <= 8191:
            new = length + 2
            frame[1] &= 0xFE
            frame[3] = (frame[3] & 0xFC) | (new >> 11)
            frame[4] = (new >> 3) & 0xFF
            frame[5] = (frame[5] & 0x1F) | ((new & 7) << 5)
            frame[7:7] = b"\0\0"
        out += frame
        at += length
        index += 1
    open(dst, "wb").write(out)


def more(folder, work):
    """ADTS with CRC fields, tags and junk around the audio; MP3 at 8 to 12 kHz; long ADTS."""
    def out(kind, variant, ext):
        return os.path.join(folder, "%s__%s.%s" % (kind, variant, ext))

    def p(name):
        return os.path.join(work, "p_" + name)

    def wav(rate, channels, seconds):
        return os.path.join(work, "%d_%d_%s.wav" % (rate, channels, seconds))

    id3 = b"ID3\3\0\0\0\0\0\x20" + b"\0" * 32
    for src in ("adts_44100_2_3", "adts_16000_1_3", "adts_48000_1_1"):
        adts_protected(p(src + ".aac"), out("adts_crc", "all_" + src[5:], "aac"), lambda i: True)
        adts_protected(p(src + ".aac"), out("adts_crc", "one_" + src[5:], "aac"), lambda i: i == 5)
        adts_protected(p(src + ".aac"), out("adts_crc", "first_" + src[5:], "aac"), lambda i: i == 0)
        data = open(p(src + ".aac"), "rb").read()
        open(out("adts_tagged", "id3v2_" + src[5:], "aac"), "wb").write(id3 + data)
        open(out("adts_tagged", "junk_end_" + src[5:], "aac"), "wb").write(data + b"TAG" + b"\0" * 125)
    for src in ("vbr_44100_2_3", "cbr_16000_1_3"):
        data = open(p(src + ".mp3"), "rb").read()
        open(out("mp3_tagged", "id3v1_" + src, "mp3"), "wb").write(data + b"TAG" + b"\0" * 125)
        open(out("mp3_tagged", "ape_" + src, "mp3"), "wb").write(
            data + b"APETAGEX" + struct.pack("<IIII", 2000, 32, 0, 0x80000000) + b"\0" * 8)
    for rate in (8000, 11025, 12000):
        for c in (1, 2):
            w = os.path.join(work, "low_%d_%d.wav" % (rate, c))
            source(w, rate, c, 3)
            sh("lame --quiet -V 4 '%s' '%s'" % (w, out("lame_low", "vbr_%d_%s_3s" % (rate, "stereo" if c == 2 else "mono"), "mp3")))
            sh("lame --quiet -b 24 '%s' '%s'" % (w, out("lame_low", "cbr_%d_%s_3s" % (rate, "stereo" if c == 2 else "mono"), "mp3")))
    ffmpeg(wav(44100, 2, "40"), out("ff_aac_adts", "44100_stereo_40s", "aac"), "-c:a aac -b:a 128k -f adts")
    sh("fdkaac -S -p 5 -b 32000 -f 2 -o '%s' '%s'" % (out("fdk_he_adts", "48000_stereo_40s", "aac"), wav(48000, 2, "40")))
    sh("fdkaac -S -p 5 -b 32000 -f 2 -o '%s' '%s'" % (os.path.join(work, "he_44100_2_3.aac"), wav(44100, 2, "3")))
    adts_padded(os.path.join(work, "he_44100_2_3.aac"), out("adts_padded", "16_zeros_he_44100_2_3", "aac"), 16)


def read_tsv(path):
    rows = {}
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            row = dict(zip(header, line.rstrip("\n").split("\t")))
            rows[row["file"]] = row
    return rows


def worse(a, b):
    """What got worse from run `a` to run `b` of one file; empty when nothing did."""
    why = []
    if a["verdict"] == "ok" and b["verdict"] != "ok":
        why.append("now: " + b["faults"])
    if a["events"].split(",")[-1:] != b["events"].split(",")[-1:] and a["events"].endswith("ended"):
        why.append("events %s -> %s" % (a["events"], b["events"]))
    ref = float(b["ffmpeg_ms"])
    for key, slack in (("length_ms", 1.0), ("lag_ms", 0.5), ("end_lag_ms", 0.5), ("level_db", 0.5)):
        x, y = abs(float(a[key])), abs(float(b[key]))
        if y > x + slack and y > slack:
            why.append("%s %s -> %s" % (key, a[key], b[key]))
    if float(b["snr_db"]) < min(float(a["snr_db"]) - 3, 30) and a["file"].endswith(".mp3"):
        why.append("SNR %s -> %s" % (a["snr_db"], b["snr_db"]))
    ta, tb = float(a["total_ms"]), float(b["total_ms"])
    if ta >= 0 and tb >= 0 and abs(tb - ref) > abs(ta - ref) + 5:
        why.append("total %s -> %s (ffmpeg %s)" % (a["total_ms"], b["total_ms"], b["ffmpeg_ms"]))
    return why


def compare(before_path, after_path):
    before, after = read_tsv(before_path), read_tsv(after_path)
    kinds = {}
    for name, b in after.items():
        k = kinds.setdefault(b["kind"], [0, 0, 0, 0, 0])
        k[0] += 1
        k[2] += b["verdict"] != "ok"
        a = before.get(name)
        if a is not None:
            k[1] += a["verdict"] != "ok"
            k[3] += a["verdict"] != "ok" and b["verdict"] == "ok"
            k[4] += bool(worse(a, b))
    print("%-22s %5s %10s %9s %6s %6s" % ("kind", "files", "bad before", "bad after", "fixed", "worse"))
    for kind in sorted(kinds):
        print("%-22s %5d %10d %9d %6d %6d" % ((kind,) + tuple(kinds[kind])))
    total = [sum(k[i] for k in kinds.values()) for i in range(5)]
    print("%-22s %5d %10d %9d %6d %6d" % (("all",) + tuple(total)))
    regressions = 0
    for name in sorted(after):
        if name in before:
            why = worse(before[name], after[name])
            if why:
                regressions += 1
                print("WORSE %s: %s" % (name, "; ".join(why)))
    return 1 if regressions else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        print("%d files in %s" % (make(sys.argv[2]), sys.argv[2]))
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "run":
        return subprocess.run([os.path.join(sys.argv[2], "tests", "decode_corpus"), sys.argv[3], sys.argv[4]]).returncode
    if len(sys.argv) == 4 and sys.argv[1] == "compare":
        return compare(sys.argv[2], sys.argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
