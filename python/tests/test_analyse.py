"""tonoscope.analyse against frontend import + frontend analyse --json on the same
signals, its refusals and bad inputs, and two threads analysing at once."""

import json
import re
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import tonoscope
from conftest import SOURCE, pulse, run, write_csv


def assert_same(module, program, where="result"):
    """The module's result holds what the program's JSON holds, value for value (the
    averaged pulses as arrays, the beats as a dict of arrays)."""
    if isinstance(program, dict):
        assert isinstance(module, dict), where
        if where.endswith("Beats"):
            raise AssertionError(where)
        for key, value in program.items():
            assert key in module, f"{where}.{key} missing"
            assert_same(module[key], value, f"{where}.{key}")
    elif isinstance(module, np.ndarray):
        assert module.tolist() == program, where
    else:
        assert module == program and type(module) is type(program), (where, module, program)


def assert_same_result(module, program):
    program = dict(program)
    beats = program.pop("Beats")
    assert program.pop("Written") is False
    assert_same(module, program)
    columns = module["Beats"]
    assert set(columns) == set(beats[0])
    for key in beats[0]:
        assert list(np.asarray(columns[key]).tolist()) == [b[key] for b in beats], key
    assert isinstance(module["Waveform1"]["AveragedPulse"], np.ndarray)


def program_analysis(tmp_path, record, *import_options, new_options=(), analyse_options=()):
    """frontend new, import RECORD (the scan's calibration) and analyse --json --dry-run:
    the JSON and the start import took."""
    run("frontend", "new", *new_options, cwd=tmp_path)
    imported = run("frontend", "import", record, "--zero", "400", "--gain", "20",
                   *import_options, cwd=tmp_path)
    start = float(re.search(r"Imported 8 s from ([0-9.]+) s", imported.stdout).group(1))
    out = run("frontend", "analyse", "--json", "--dry-run", *analyse_options, cwd=tmp_path)
    return json.loads(out.stdout), start


CASES = {
    # name: (import options, new options, analyse options, module keyword arguments)
    "default": ((), (), (), {}),
    "start": (("--start", "1.25"), (), (), {"start": 1.25}),
    "carotid": ((), ("--site", "CAROTID"), (), {"site": "carotid"}),
    "cuff": ((), (), ("--sbp", "131", "--dbp", "79"), {"calibration": {"sbp": 131, "dbp": 79}}),
    "cuff mean": ((), (), ("--dbp", "79", "--map", "97"), {"calibration": {"dbp": 79, "map": 97}}),
    "reference": ((), (), ("--reference", SOURCE / "data" / "reference-ai.txt"),
                  {"reference": SOURCE / "data" / "reference-ai.txt"}),
}


@pytest.mark.parametrize("case", CASES)
def test_sample_as_the_programs_analyse_it(tmp_path, sample_csv, sample_physical, case):
    import_options, new_options, analyse_options, kwargs = CASES[case]
    program, start = program_analysis(tmp_path, sample_csv, *import_options,
                                      new_options=new_options, analyse_options=analyse_options)
    pressure, trigger = sample_physical
    result = tonoscope.analyse(pressure, 128, trigger=trigger, **kwargs)
    assert_same_result(result, program)
    assert result["Start"] == start
    assert result["HeartRate"] is not None


def test_reference_rows_as_the_file(sample_physical):
    pressure, trigger = sample_physical
    from_file = tonoscope.analyse(pressure, 128, trigger,
                                  reference=str(SOURCE / "data" / "reference-ai.txt"))
    rows = [tuple(map(float, line.split()[:2]))
            for line in (SOURCE / "data" / "reference-ai.txt").read_text().splitlines()
            if line.strip() and not line.lstrip().startswith("#")]
    from_rows = tonoscope.analyse(pressure, 128, trigger, reference=rows)
    assert from_rows["ReferenceAge"] is not None
    assert from_rows["ReferenceAge"] == from_file["ReferenceAge"]
    with pytest.raises(tonoscope.Refused) as refused:
        tonoscope.analyse(pressure, 128, trigger, reference=[(40, 10), (20, 5)])
    assert refused.value.kind == "refused" and "reference table" in refused.value.text


def test_trigger_at_its_own_rate_as_import_takes_it(tmp_path, records):
    """A WFDB record whose ECG runs at 500 Hz beside a 125 Hz pressure."""
    program, start = program_analysis(tmp_path, records["wfdb"], "--start", "12")
    rec = tonoscope.read_record(records["wfdb"])
    p, t = rec["pressure"], rec["trigger"]
    result = tonoscope.analyse(p["samples"], p["fs"], t["samples"], trigger_fs=t["fs"], start=12)
    assert_same_result(result, program)
    assert result["Start"] == start == 12
    assert abs(result["HeartRate"] - 64) < 2


def test_without_trigger_the_beats_are_marked_on_the_pressure(tmp_path, records):
    folder = records["folder"]
    p, _, _ = pulse(20, 200.0, hr=90, seed=8)
    path = write_csv(folder / "no_ecg.csv", 200.0, {"ART (mmHg)": p})
    program, _ = program_analysis(tmp_path, path)
    result = tonoscope.analyse(p, 200)
    assert_same_result(result, program)
    assert abs(result["HeartRate"] - 90) < 2
    assert result["Beats"]["TriggerMark"].tolist() == [b["TriggerMark"] for b in program["Beats"]]


def test_program_and_module_refuse_alike(tmp_path, records):
    """A stretch with a gap: the same words from frontend import and from the module."""
    p, ecg, _ = pulse(20, 128.0, seed=2)
    p[int(6 * 128)] = np.nan
    path = write_csv(records["folder"] / "gap.csv", 128.0, {"ABP (mmHg)": p, "II (mV)": ecg})
    run("frontend", "new", cwd=tmp_path)
    done = run("frontend", "import", path, "--zero", "400", "--gain", "20", "--start", "5",
               cwd=tmp_path, check=False)
    assert done.returncode == 1
    with pytest.raises(tonoscope.Refused) as refused:
        tonoscope.analyse(p, 128, ecg, start=5)
    assert refused.value.kind == "gap"
    assert done.stderr.strip() == "frontend: " + refused.value.text


def _flat(n=128 * 20):
    return np.full(n, 90.0)


def _sample_pressure():
    return (np.loadtxt(SOURCE / "data" / "sample" / "pressure.txt") - 400) / 20


def _with_nan():
    p = _sample_pressure()
    p[600] = np.nan
    return p


# name: (pressure, keyword arguments, exception, kind or None, words in the message)
BAD = {
    "strings": (np.array(["1"] * 2000), {}, TypeError, None, "dtype"),
    "complex": (np.ones(2000, dtype=complex), {}, TypeError, None, "dtype"),
    "bools": (np.ones(2000, dtype=bool), {}, TypeError, None, "dtype"),
    "two-dimensional": (np.ones((2, 2000)), {}, ValueError, None, "one-dimensional"),
    "empty": (np.array([]), {}, ValueError, None, "no samples"),
    "infinite": (np.r_[np.ones(10), np.inf], {}, ValueError, None, "infinite"),
    "rate zero": (np.ones(2000), {"fs": 0}, ValueError, None, "positive"),
    "rate NaN": (np.ones(2000), {"fs": float("nan")}, ValueError, None, "positive"),
    "rate too low": (np.ones(2000), {"fs": 20}, tonoscope.Refused, "refused", "50"),
    "too short": (np.ones(128 * 5), {}, tonoscope.Refused, "no stretch", "holds 5.000 s"),
    "all NaN": (np.full(128 * 20, np.nan), {}, tonoscope.Refused, "no stretch", "pulsating"),
    "NaN in the stretch": (None, {"start": 1}, tonoscope.Refused, "gap", "missing at"),
    "no pulse": (_flat(), {"start": 2}, tonoscope.Refused, "flat", "no recording"),
    "start too late": (None, {"start": 9}, tonoscope.Refused, "refused", "ends before"),
    "start NaN": (None, {"start": float("nan")}, ValueError, None, "start"),
    "site unknown": (None, {"site": "elbow"}, ValueError, None, "elbow"),
    "site ECG": (None, {"site": 0}, ValueError, None, "1..8"),
    "cuff alone": (None, {"calibration": {"sbp": 120}}, tonoscope.Refused, "refused", "--dbp"),
    "cuff unknown": (None, {"calibration": {"systolic": 120}}, ValueError, None, "systolic"),
    "cuff below": (None, {"calibration": {"sbp": 70, "dbp": 80}}, tonoscope.Refused, "refused",
                   ""),
    "trigger rate alone": (None, {"trigger_fs": 500}, ValueError, None, "trigger"),
}


@pytest.mark.parametrize("case", BAD)
def test_bad_input_gives_its_error(case):
    pressure, kwargs, error, kind, words = BAD[case]
    if pressure is None:
        pressure = _with_nan() if case == "NaN in the stretch" else _sample_pressure()
    kwargs = {"fs": 128, **kwargs}
    with pytest.raises(error) as raised:
        tonoscope.analyse(pressure, **kwargs)
    assert words in str(raised.value)
    if error is tonoscope.Refused:
        assert isinstance(raised.value, ValueError)
        assert raised.value.text == str(raised.value)
        if kind is not None:
            assert raised.value.kind == kind
        else:
            assert raised.value.kind in {"flat", "square-wave", "saturation", "ringing", "noise",
                                         "out-of-range", "step", "too-few-beats", "refused"}


def test_threads_analyse_at_once_with_the_same_results(sample_physical):
    pressure, trigger = sample_physical
    other, ecg, _ = pulse(30, 250.0, hr=100, seed=11)
    inputs = [(pressure, 128, trigger), (other, 250, ecg)] * 6
    alone = [tonoscope.analyse(*i) for i in inputs[:2]]
    with ThreadPoolExecutor(max_workers=4) as pool:
        together = list(pool.map(lambda i: tonoscope.analyse(*i), inputs))
    for k, result in enumerate(together):
        expected = alone[k % 2]
        assert result["HeartRate"] == expected["HeartRate"]
        assert result["Waveform2"]["AveragedPulse"].tolist() == \
            expected["Waveform2"]["AveragedPulse"].tolist()
        assert result["Beats"]["Foot"].tolist() == expected["Beats"]["Foot"].tolist()


def test_the_interpreter_runs_while_an_analysis_does():
    """Hours at 1 kHz take a while to resample (as many as make a fifth of a second on
    this machine): meanwhile this thread wakes every 10 ms, which it could not if the
    analysis held the interpreter's lock."""
    hour, _, _ = pulse(3600, 1000.0, seed=12)
    for hours in (1, 2, 4, 8, 16):
        p = np.tile(hour, hours)
        state = {}

        def work():
            state["from"] = time.monotonic()
            state["result"] = tonoscope.analyse(p, 1000.0)
            state["to"] = time.monotonic()

        worker = threading.Thread(target=work)
        wakes = []
        worker.start()
        while worker.is_alive():
            time.sleep(0.01)
            wakes.append(time.monotonic())
        worker.join()
        assert state["result"]["HeartRate"] is not None
        took = state["to"] - state["from"]
        if took > 0.2:
            break
    assert took > 0.2, "the analysis was too quick to tell"
    middle = [w for w in wakes if state["from"] + took / 4 < w < state["to"] - took / 4]
    assert len(middle) >= 5, (took, len(middle))
