"""A stream of three transmissions for the live page's tests and its benchmark: made with our
transmitter and channel (fixed seeds), silence between them, noise at 25 dB over the whole."""
import os
import random
import struct
import subprocess

RATE = 11025

# (mode, name, bytes): the second name is chosen as a hostile transmitter would choose it.
PIECES = [
    (0, "first.txt", 300),
    (1, '<img src=x onerror="document.title=\'owned\'">&amp;.bin', 300),
    (2, "third.bin", 600),
]


def wav_bytes(pcm):
    n = len(pcm) // 2
    return (b"RIFF" + struct.pack("<I", 36 + 2 * n) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, RATE, 2 * RATE, 2, 16) + b"data" +
            struct.pack("<I", 2 * n) + pcm)


def make_stream(build, work, pieces=PIECES, gap_s=3.0, tail_s=4.0, seed=7):
    """Writes work/stream.wav; returns (its path, [(name, body)])."""
    tx = os.path.join(build, "Tolvane-encode-modulate")
    ch = os.path.join(build, "Tolvane-channel")
    rnd = random.Random(seed)
    gap = bytes(2 * int(gap_s * RATE))
    pcm = [gap]
    sent = []
    for i, (mode, name, size) in enumerate(pieces):
        body = bytes(rnd.randrange(256) for _ in range(size))
        src, out = os.path.join(work, "in%d" % i), os.path.join(work, "tx%d.wav" % i)
        with open(src, "wb") as f:
            f.write(body)
        subprocess.run([tx, "--mode", str(mode), "--name", name, src, out], check=True,
                       stderr=subprocess.DEVNULL)
        with open(out, "rb") as f:
            pcm.append(f.read()[44:])
        pcm.append(gap)
        sent.append((name, body))
    pcm.append(bytes(2 * int(tail_s * RATE)))
    clean, noisy = os.path.join(work, "clean.wav"), os.path.join(work, "stream.wav")
    with open(clean, "wb") as f:
        f.write(wav_bytes(b"".join(pcm)))
    subprocess.run([ch, "--snr", "25", "--seed", "3", clean, noisy], check=True,
                   stderr=subprocess.DEVNULL)
    os.remove(clean)
    return noisy, sent
