"""tonoscope.scan: the rows of frontend scan, field for field, whatever the threads."""

import csv
import io
import sys

import pytest

import tonoscope
from conftest import SHARED, run


def program_table(*args):
    """frontend scan's table: its header and rows as lists of fields."""
    out = run("frontend", "scan", *args, check=False)
    assert out.returncode in (0, 1), out.stderr
    rows = list(csv.reader(io.StringIO(out.stdout)))
    return rows[0], rows[1:]


def assert_rows_as_table(rows, header, table):
    assert len(rows) == len(table)
    for row, fields in zip(rows, table):
        assert list(row) == header
        for column, text in zip(header, fields):
            value = row[column]
            if text == "":
                assert value is None or value == "", (column, value)
            elif isinstance(value, str):
                assert value == text, column
            else:
                # The number the table's text stands for, to its digits.
                assert value == float(text), (column, value, text)


@pytest.mark.parametrize("jobs", [1, 3, None])
def test_rows_as_the_programs_table(records, sample_csv, jobs):
    paths = [str(records["csv"]), str(records["wfdb"]), str(sample_csv)]
    header, table = program_table(*paths, "--jobs", "2")
    rows = tonoscope.scan(paths, jobs=jobs)
    assert_rows_as_table(rows, header, table)
    statuses = [r["status"] for r in rows]
    assert {"ok", "gap", "flat"} <= set(statuses)
    assert all(isinstance(r["hr_bpm"], float) for r in rows if r["status"] == "ok")
    assert all(isinstance(r["beats_averaged"], int) for r in rows if r["status"] == "ok")


def test_every_and_the_signals_chosen(records):
    header, table = program_table(records["wfdb"], "--every", "2.5", "--trigger", "II")
    rows = tonoscope.scan(records["wfdb"], every=2.5, trigger="II")
    assert_rows_as_table(rows, header, table)
    assert [r["start_s"] for r in rows[:3]] == [1.0, 3.5, 6.0]
    assert rows[0]["clock"] == "1994-08-15 12:30:01.000"


def test_a_record_that_cannot_be_scanned_has_its_row(records, tmp_path):
    short = tmp_path / "short.csv"
    short.write_text("time,ABP (mmHg)\n0,80\n0.01,81\n")
    paths = [str(tmp_path / "missing.csv"), str(short), str(records["wfdb"])]
    header, table = program_table(*paths)
    rows = tonoscope.scan(paths, jobs=2)
    assert_rows_as_table(rows, header, table)
    assert [r["status"] for r in rows[:2]] == ["unreadable", "unreadable"]
    assert rows[0]["start_s"] is None and rows[1]["reason"]


def test_frame(records):
    pandas = pytest.importorskip("pandas")
    rows = tonoscope.scan(records["wfdb"])
    frame = tonoscope.scan(records["wfdb"], frame=True)
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns) == list(rows[0])
    assert frame["hr_bpm"].tolist() == [r["hr_bpm"] for r in rows]


def test_frame_without_pandas_says_so(records, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match="pandas"):
        tonoscope.scan(records["wfdb"], frame=True)


# name: (keyword arguments, exception)
BAD = {
    "every zero": ({"every": 0}, ValueError),
    "every NaN": ({"every": float("nan")}, ValueError),
    "every text": ({"every": "8"}, TypeError),
    "jobs negative": ({"jobs": -1}, ValueError),
    "jobs fraction": ({"jobs": 1.5}, ValueError),
    "record no path": ({"records": [3]}, TypeError),
}


@pytest.mark.parametrize("case", BAD)
def test_bad_arguments(records, case):
    kwargs, error = BAD[case]
    kwargs = {"records": records["wfdb"], **kwargs}
    with pytest.raises(error):
        tonoscope.scan(**kwargs)


@pytest.mark.skipif(not (SHARED / "wfdb" / "03700181.hea").exists(),
                    reason="the shared intensive care record is not beside the checkout")
def test_shared_record_as_the_programs_table():
    path = str(SHARED / "wfdb" / "03700181")
    header, table = program_table(path)
    rows = tonoscope.scan(path, jobs=4)
    assert len(rows) == 74
    assert_rows_as_table(rows, header, table)
