"""tonoscope.read_record: the signals as the readers give them, against what was written
and against frontend import --list."""

import datetime
import re

import numpy as np
import pytest

import tonoscope
from conftest import SHARED, SAMPLE, run, write_csv


def listed(path):
    """frontend import --list: each signal's name, units, rate and number of samples,
    and the choice it would make."""
    out = run("frontend", "import", path, "--list").stdout
    signals = re.findall(r"^\s+\d+\s+(\S+)\s+(\S+)\s+([0-9.]+)\s+\S+\s+\S+\s+\S+\s+(\d+)\s",
                         out, re.M)
    choice = re.search(r"^Import: (.*)$", out, re.M).group(1)
    return [(n, u, float(r), int(c)) for n, u, r, c in signals], choice


def test_wfdb_physical_values_rates_and_start(records):
    rec = tonoscope.read_record(records["wfdb"])
    assert rec["kind"] == "WFDB" and rec["name"] == "pulse"
    assert rec["start"] == datetime.datetime(1994, 8, 15, 12, 30, 0)
    assert rec["comments"] == ["made by the tests"]
    ecg, abp = rec["signals"]
    # What the header says: physical = (digital - baseline) / gain.
    digital = np.frombuffer((records["folder"] / "pulse.dat").read_bytes(), "<i2").reshape(-1, 5)
    assert np.array_equal(ecg["samples"], digital[:, :4].reshape(-1) / 200.0)
    assert np.array_equal(abp["samples"], (digital[:, 4] + 50) / 10.0)
    assert (ecg["fs"], abp["fs"]) == (500.0, 125.0)
    assert (ecg["units"], abp["units"]) == ("mV", "mmHg")
    assert ecg["samples"].dtype == np.float64
    assert abp["computed_checksum"] == abp["header_checksum"]
    assert rec["pressure"] is abp and rec["trigger"] is ecg
    signals, choice = listed(records["wfdb"])
    assert signals == [(s["name"], s["units"], s["fs"], len(s["samples"])) for s in rec["signals"]]
    assert choice == "pressure 2 ABP, trigger 1 II"


def test_csv_names_units_and_missing_cells(records):
    rec = tonoscope.read_record(records["csv"])
    assert rec["kind"] == "CSV" and rec["start"] is None
    names = [(s["name"], s["units"], s["fs"]) for s in rec["signals"]]
    assert names == [("ABP", "mmHg", 250.0), ("II", "mV", 250.0)]
    p = rec["pressure"]["samples"]
    assert np.isnan(p[int(30.5 * 250)]) and not np.isnan(p[int(20 * 250)])
    signals, _ = listed(records["csv"])
    assert signals == [(s["name"], s["units"], s["fs"], len(s["samples"])) for s in rec["signals"]]


def test_signals_chosen_by_name_or_number(records):
    rec = tonoscope.read_record(records["wfdb"], pressure="abp", trigger=1)
    assert rec["pressure"]["name"] == "ABP" and rec["trigger"]["name"] == "II"
    with pytest.raises(tonoscope.Refused) as refused:
        tonoscope.read_record(records["wfdb"], pressure="CVP")
    assert refused.value.kind == "unreadable"
    done = run("frontend", "import", records["wfdb"], "--pressure", "CVP", "--list")
    assert done.stdout.splitlines()[-1] == "Import: " + refused.value.text


def test_no_pressure_is_said_not_raised(records):
    path = write_csv(records["folder"] / "ecg_only.csv", 250.0, {"II (mV)": np.zeros(3000)})
    rec = tonoscope.read_record(path)
    assert rec["pressure"] is None and rec["trigger"] is None
    assert "no arterial pressure" in rec["choice_refusal"]


def test_exported_sample_reads_back(tmp_path):
    """The bundled sample played into a Visit and exported as EDF+ and CSV by frontend:
    the pressures read back as the Visit holds them (EDF within its 16-bit step)."""
    run("frontend", "new", "--trigger", "--stamp", "2026-01-02 10:11:12", cwd=tmp_path)
    run("frontend", "set", "CalibrationZero=400", "CalibrationGain=20", cwd=tmp_path)
    run("replay", cwd=tmp_path, stdin=f"{SAMPLE / 'pressure.txt'}\n{SAMPLE / 'trigger.txt'}\n")
    run("frontend", "export", "visit.edf", cwd=tmp_path)
    run("frontend", "export", "visit.csv", cwd=tmp_path)
    visit = run("frontend", "get", "Waveform1.Samples", cwd=tmp_path).stdout
    counts = np.array([float(v) for v in visit.strip().split(",")])
    mmHg = (counts - 400) / 20
    edf = tonoscope.read_record(tmp_path / "visit.edf")
    csv = tonoscope.read_record(tmp_path / "visit.csv")
    assert edf["kind"] == "EDF+"
    assert edf["start"] == datetime.datetime(2026, 1, 2, 10, 11, 12)
    measured = edf["signals"][0]
    assert measured["fs"] == 128 and len(measured["samples"]) == 1024
    step = (mmHg.max() - mmHg.min()) / 65535
    assert np.max(np.abs(measured["samples"] - mmHg)) <= step
    assert np.allclose(csv["signals"][0]["samples"], mmHg, atol=1e-9)
    assert edf["marks"] and all(isinstance(s, float) and isinstance(t, str) for s, t in edf["marks"])


# name: (path relative to a folder, what the refusal says)
UNREADABLE = {
    "missing": ("nothing-here.csv", "nothing-here"),
    "no format": ("junk.bin", "junk.bin"),
    "folder": (".", ""),
}


@pytest.mark.parametrize("case", UNREADABLE)
def test_unreadable_records_are_refused(tmp_path, case):
    name, words = UNREADABLE[case]
    (tmp_path / "junk.bin").write_bytes(b"\x00\x01\x02" * 100)
    with pytest.raises(tonoscope.Refused) as refused:
        tonoscope.read_record(tmp_path / name)
    assert refused.value.kind == "unreadable" and words in refused.value.text
    done = run("frontend", "import", tmp_path / name, "--list", check=False)
    assert done.returncode == 1 and done.stderr.strip() == "frontend: " + refused.value.text


def test_bad_arguments():
    with pytest.raises(TypeError):
        tonoscope.read_record(17)
    with pytest.raises(TypeError):
        tonoscope.read_record("x.csv", pressure=1.5)
    with pytest.raises(ValueError):
        tonoscope.read_record("x.csv", rate=-1)


@pytest.mark.skipif(not (SHARED / "wfdb" / "03700181.hea").exists(),
                    reason="the shared intensive care record is not beside the checkout")
def test_shared_record_as_listed():
    path = SHARED / "wfdb" / "03700181"
    rec = tonoscope.read_record(path)
    signals, choice = listed(path)
    assert signals == [(s["name"], s["units"], s["fs"], len(s["samples"])) for s in rec["signals"]]
    assert choice == "pressure 2 ABP, trigger 1 MCL1"
    assert rec["start"] == datetime.datetime(1994, 8, 15, 17, 27, 45)
