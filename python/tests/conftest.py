"""What the tests of the module share: the programs of the same build, the bundled
sample, and records made here (a pulse whose rate is known, as CSV and as WFDB)."""

import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

SOURCE = Path(os.environ.get("TONO_SOURCE", Path(__file__).resolve().parents[2]))
BIN = Path(os.environ.get("TONO_BIN", SOURCE / "build" / "bin"))
SHARED = Path(os.environ.get("TONO_SHARED_DATA", SOURCE.parent / "shared" / "data"))
SAMPLE = SOURCE / "data" / "sample"


def run(*args, cwd=None, stdin=None, check=True):
    """A program of this build; its exit code, standard output and standard error."""
    program = str(BIN / args[0])
    done = subprocess.run([program, *map(str, args[1:])], cwd=cwd, input=stdin,
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "TONO_VIDEO": "headless", "TONO_CLOCK": "fast"})
    if check and done.returncode != 0:
        raise AssertionError(f"{args} ended with {done.returncode}: {done.stderr}{done.stdout}")
    return done


def show_json(folder):
    return json.loads(run("frontend", "show", "--json", cwd=folder).stdout)


@pytest.fixture(scope="session")
def sample_counts():
    """The bundled sample: pressure and trigger counts, 128 a second."""
    pressure = np.loadtxt(SAMPLE / "pressure.txt")
    trigger = np.loadtxt(SAMPLE / "trigger.txt")
    return pressure, trigger


@pytest.fixture(scope="session")
def sample_physical(sample_counts):
    """The sample in mmHg (its calibration: 400 counts at 0 mmHg, 20 a mmHg) and mV (the
    trigger's 2048 + 400 per mV)."""
    pressure, trigger = sample_counts
    return (pressure - 400.0) / 20.0, (trigger - 2048.0) / 400.0


def write_csv(path, fs, columns):
    """A CSV record: a time column and the named columns, each value written in full so
    that the reader gets the very doubles given (NaN where a value is missing)."""
    names = list(columns)
    n = len(next(iter(columns.values())))
    with open(path, "w") as f:
        f.write(",".join(["time"] + names) + "\n")
        for k in range(n):
            cells = [repr(k / fs)]
            for name in names:
                v = float(columns[name][k])
                cells.append("" if np.isnan(v) else repr(v))
            f.write(",".join(cells) + "\n")
    return path


@pytest.fixture(scope="session")
def sample_csv(tmp_path_factory, sample_physical):
    pressure, trigger = sample_physical
    return write_csv(tmp_path_factory.mktemp("sample") / "sample.csv", 128.0,
                     {"ABP (mmHg)": pressure, "II (mV)": trigger})


def pulse(seconds, fs, hr=72.0, sbp=120.0, dbp=80.0, seed=1):
    """A radial-like pressure pulse (upstroke, late systolic shoulder, dicrotic wave,
    diastolic decay) at `hr` beats a minute, each beat a little different, with an ECG
    spike (mV) 0.12 s before each foot. Returns (pressure mmHg, ecg mV, feet in s)."""
    rng = np.random.default_rng(seed)
    n = int(round(seconds * fs))
    t = np.arange(n) / fs
    p = np.full(n, float(dbp))
    ecg = 0.02 * rng.standard_normal(n)
    feet = []
    foot = 0.3
    while foot < seconds:
        feet.append(foot)
        period = 60.0 / hr * (1 + 0.02 * rng.standard_normal())
        lo, hi = max(0, int((foot - 0.5) * fs)), min(n, int((foot + 1.6) * fs) + 1)
        x = t[lo:hi] - foot
        height = (sbp - dbp) * (1 + 0.02 * rng.standard_normal())
        p[lo:hi] += height * (0.75 * np.exp(-((x - 0.11) / 0.045) ** 2)
                              + 0.55 * np.exp(-((x - 0.24) / 0.07) ** 2)
                              + 0.18 * np.exp(-((x - 0.42) / 0.05) ** 2))
        r = x + 0.12
        ecg[lo:hi] += 1.2 * np.exp(-(np.clip(r / 0.008, -30, 30)) ** 2)
        foot += period
    return p + 0.05 * rng.standard_normal(n), ecg, np.array(feet)


def write_wfdb(folder, name, fs, signals, base="12:30:00 15/08/1994", comments=()):
    """A WFDB record in format 16: `signals` is a list of (name, units, gain, baseline,
    samples a frame, digital samples). Returns the header's path."""
    folder = Path(folder)
    frames = min(len(d) // spf for _, _, _, _, spf, d in signals)
    lines = [f"{name} {len(signals)} {fs} {frames} {base}".rstrip()]
    columns = []
    for sig_name, units, gain, baseline, spf, digital in signals:
        d = np.asarray(digital, dtype=np.int64)[: frames * spf]
        checksum = int(np.int16(np.uint16(int(d.sum()) & 0xFFFF)))
        fmt = "16" if spf == 1 else f"16x{spf}"
        lines.append(f"{name}.dat {fmt} {gain}({baseline})/{units} 16 0 {int(d[0])} {checksum} 0 "
                     f"{sig_name}")
        columns.append(d.reshape(frames, spf))
    lines += [f"# {c}" for c in comments]
    (folder / f"{name}.hea").write_text("\n".join(lines) + "\n")
    (folder / f"{name}.dat").write_bytes(np.hstack(columns).astype("<i2").tobytes())
    return folder / f"{name}.hea"


@pytest.fixture(scope="session")
def records(tmp_path_factory):
    """Records made here: a 70 s CSV pulse at 250 Hz with a gap and a flat stretch in it,
    and a 45 s WFDB pulse at 125 Hz with its ECG at 500 Hz (four samples a frame)."""
    folder = tmp_path_factory.mktemp("records")
    p, ecg, _ = pulse(70, 250.0, hr=80, sbp=130, dbp=75, seed=3)
    p[int(30.2 * 250):int(30.9 * 250)] = np.nan       # a gap
    p[int(46 * 250):int(58 * 250)] = 92.0             # no pulse
    csv_path = write_csv(folder / "pulse.csv", 250.0, {"ABP (mmHg)": p, "II (mV)": ecg})
    p500, ecg500, _ = pulse(45, 500.0, hr=64, seed=5)
    wfdb = write_wfdb(folder, "pulse", 125, [
        ("II", "mV", 200, 0, 4, np.round(ecg500 * 200)),
        ("ABP", "mmHg", 10, -50, 1, np.round(p500[::4] * 10) - 50),
    ], comments=["made by the tests"])
    return {"csv": csv_path, "wfdb": wfdb, "folder": folder}
