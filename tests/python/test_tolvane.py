"""The Python module: transmissions made and decoded through numpy arrays and files."""

import os
import pathlib
import threading
import wave

import numpy as np
import pytest

import tolvane

BODY = bytes(np.random.default_rng(5).integers(0, 256, 700, dtype=np.uint8))


@pytest.fixture(scope="module")
def sent():
    return tolvane.transmit(BODY, "p.bin", mode=1)


def noisy(x, snr_db, seed):
    """x as floats (full scale 1.0) with white noise at snr_db below the signal's power."""
    s = x.astype(np.float64) / 32767.0
    p = np.mean(s[s != 0] ** 2)
    rng = np.random.default_rng(seed)
    return s + rng.normal(0.0, np.sqrt(p / 10 ** (snr_db / 10)), s.shape)


def test_transmission_is_int16_at_the_receivers_rate(sent):
    assert tolvane.RATE == 11025
    assert sent.dtype == np.int16 and sent.ndim == 1
    # Half a second of silence on either side, as the transmitter program leaves.
    assert not sent[:5512].any() and not sent[-5512:].any()
    assert np.abs(sent).max() > 10000


def test_round_trip_through_noise(sent):
    r = tolvane.decode(noisy(sent, 15, 1))
    assert r["result"] == "intact"
    assert r["exit_value"] == 0 and r["status"] == 0
    assert r["name"] == "p.bin"
    assert r["data"] == BODY
    assert r["bad_ranges"] == []
    assert r["mode"]["used"] == 1
    assert 12 < r["quality"]["snr_db"] < 18
    assert r["final_line"].startswith("file p.bin is complete")
    # What the program's summary says of the input and the tuning (no offset, no clock error).
    assert r["schema_version"] == 2
    assert r["input"]["path"] is None and r["input"]["sample_rate"] == 11025
    assert r["input"]["seconds"] == pytest.approx(len(sent) / 11025, rel=1e-12)
    assert abs(r["tuning"]["frequency_offset_hz"]) < 0.3
    assert abs(r["tuning"]["clock_scale"] - 1) < 1e-4


def test_array_at_another_rate_is_resampled(sent):
    # Each sample twice: the same signal at 22050 Hz (the images above 5.5 kHz are filtered).
    r = tolvane.decode(np.repeat(sent, 2), rate=22050)
    assert r["result"] == "intact"
    assert r["data"] == BODY
    assert r["input"]["sample_rate"] == 22050
    assert abs(r["input"]["seconds"] - len(sent) / 11025) < 1e-3


def test_damaged_recording_keeps_the_good_bytes(sent):
    x = sent.copy()
    # Silence over most of the middle block of four.
    start = 5512 + 6331 + 27900 + 4000
    x[start:start + 20000] = 0
    r = tolvane.decode(x)
    assert r["result"] == "damaged"
    assert r["exit_value"] == r["blocks"]["bad"] >= 1
    assert r["bad_ranges"]
    data = r["data"]
    assert len(data) == len(BODY)
    bad = np.zeros(len(BODY), bool)
    for rng in r["bad_ranges"]:
        bad[rng["first"]:rng["last"] + 1] = True
    got = np.frombuffer(data, np.uint8)
    want = np.frombuffer(BODY, np.uint8)
    assert (got[~bad] == want[~bad]).all()


def test_files_go_to_out_dir_as_the_program_writes_them(sent, tmp_path):
    out = tmp_path / "rx"
    r = tolvane.decode(sent, out_dir=str(out))
    assert r["result"] == "intact"
    assert sorted(os.listdir(out)) == ["p.bin"]
    assert (out / "p.bin").read_bytes() == BODY
    # A second decode does not replace it: the name is taken.
    r2 = tolvane.decode(sent, out_dir=str(out))
    assert r2["name"] == "p.bin.1"
    assert sorted(os.listdir(out)) == ["p.bin", "p.bin.1"]


def test_file_path_and_pathlike(sent, tmp_path):
    path = tmp_path / "rec.wav"
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(11025)
        w.writeframes(sent.astype("<i2").tobytes())
    for source in (str(path), pathlib.Path(path)):
        r = tolvane.decode(source)
        assert r["result"] == "intact" and r["data"] == BODY
        assert r["input"]["path"] == str(path)
    assert sorted(os.listdir(tmp_path)) == ["rec.wav"]  # nothing beside the recording


def test_junk_fails_plainly():
    r = tolvane.decode(np.zeros(50000, np.int16))
    assert r["result"] == "failed"
    assert r["exit_value"] < 0
    assert r["data"] is None and r["name"] is None
    assert "leader" in r["messages"]


def test_decodes_run_side_by_side(sent):
    results = [None, None]

    def one(i):
        results[i] = tolvane.decode(noisy(sent, 20, 10 + i), threads=1)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r["data"] for r in results] == [BODY, BODY]


@pytest.mark.parametrize("call, error", [
    (lambda: tolvane.transmit(b"x", ""), ValueError),
    (lambda: tolvane.transmit(b"x", "n" * 81), ValueError),
    (lambda: tolvane.transmit(b"x" * 65536, "n"), ValueError),
    (lambda: tolvane.transmit(b"x", "n", mode=4), ValueError),
    (lambda: tolvane.transmit(b"x", "n", papr=20.0), ValueError),
    (lambda: tolvane.transmit("text", "n"), TypeError),
    (lambda: tolvane.decode(np.zeros((2, 100), np.int16)), ValueError),
    (lambda: tolvane.decode(np.array(["a", "b"])), TypeError),
    (lambda: tolvane.decode(np.zeros(100, np.int16), rate=11025.5), ValueError),
    (lambda: tolvane.decode("rec.wav", rate=8000), ValueError),
    (lambda: tolvane.decode(np.zeros(100, np.int16), threads=-1), ValueError),
])
def test_bad_arguments_are_refused(call, error):
    with pytest.raises(error):
        call()
