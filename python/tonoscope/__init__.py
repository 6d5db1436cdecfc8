"""tonoscope from Python: records of the field's formats, the pulse wave analysis of an
array, the scan of whole records, and the Patient and Visit record files.

Each function runs the same code as the ``frontend`` program, so the results are those
of ``frontend analyse --json``, ``frontend scan`` and ``frontend show --json``.

    read_record(path, pressure=None, trigger=None)   the signals of a WFDB, EDF/EDF+/BDF
                                                     or CSV record, as numpy arrays
    analyse(pressure, fs, trigger=None, site="radial", calibration=None)
                                                     8 s of an array through import and
                                                     analyse
    scan(records, every=8.0, jobs=None)              the scan's table, one row a stretch
    load_records(folder), save_records(folder, patient, visit)
                                                     the two record files as dicts

A refusal (a record that cannot be read, a stretch with a gap, too few beats, ...) raises
``Refused``, a ``ValueError`` with ``.kind`` and ``.text``.
"""

import csv
import datetime
import json
import math
import os
import numbers

import numpy as np

from . import _tonoscope

__all__ = ["Refused", "read_record", "analyse", "scan", "load_records", "save_records"]

Refused = _tonoscope.Refused

#: The rate every analysis works at, samples a second.
SAMPLING_RATE = _tonoscope.sampling_rate
#: Seconds of signal one analysis needs: the saved 8 s, the two seconds of beat marking
#: after them and the quarter second of the transfer filter's lead-in.
STRETCH_SECONDS = _tonoscope.stretch_seconds

# Columns of the scan's table that hold text; every other one holds a number or nothing.
_TEXT_COLUMNS = {"record", "clock", "status", "grade", "reason"}


def _path(p, what):
    try:
        return os.fspath(p)
    except TypeError:
        raise TypeError(f"{what} must be a path (str or os.PathLike), not {type(p).__name__}") from None


def _signal_name(value, what):
    """A signal named by name or by number (from 1), as frontend's --pressure takes it."""
    if value is None:
        return ""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be a signal's name or number, not a bool")
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, str):
        return value
    raise TypeError(f"{what} must be a signal's name or number, not {type(value).__name__}")


def _positive(value, what):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    value = float(value)
    if not math.isfinite(value) or value <= 0:
        raise ValueError(f"{what} must be a positive number, not {value!r}")
    return value


def _clock(start):
    """The record's start as a datetime (a time of day when the record gives no date)."""
    if start is None:
        return None
    year, month, day, hour, minute, second = start
    since = datetime.timedelta(hours=hour, minutes=minute, seconds=second)
    if year > 0:
        # A day past the month's end counts on into the next month, as the scan's clock does.
        return datetime.datetime(year, month, 1) + datetime.timedelta(days=day - 1) + since
    return (datetime.datetime(2000, 1, 1) + since).time()


def read_record(path, pressure=None, trigger=None, *, rate=None):
    """The signals of a record as the readers give them.

    ``path`` names a WFDB record (its header, with or without ``.hea``), an EDF/EDF+/BDF
    file or a CSV file. ``pressure`` and ``trigger`` name the signals to take (a name or a
    number from 1), as ``frontend import --pressure/--trigger``; without them they are
    chosen by the usual names. ``rate`` is the rate of a CSV file without a time column.

    Returns a dict: ``name``, ``kind`` ("WFDB", "EDF", "EDF+", "BDF", "BDF+", "CSV"),
    ``start`` (a datetime, a time, or None), ``comments``, ``marks`` (seconds, text),
    ``signals`` (a list of dicts: ``name``, ``units``, ``fs`` in Hz, ``samples`` a float64
    array in the signal's physical units, NaN where a sample is missing, and how it is
    stored), and ``pressure`` and ``trigger``: the signals import would take (entries of
    ``signals``), or None; ``choice_refusal`` says why when none could be chosen.
    """
    path = _path(path, "path")
    rate = 0.0 if rate is None else _positive(rate, "rate")
    record = _tonoscope._read_record(path, _signal_name(pressure, "pressure"),
                                     _signal_name(trigger, "trigger"), rate)
    record["start"] = _clock(record["start"])
    return record


def _samples(values, what):
    """A 1-D float64 array of physical values; NaN marks a missing sample."""
    a = np.asarray(values)
    if a.dtype.kind not in "fiu":
        raise TypeError(f"{what} must be an array of real numbers, not of dtype {a.dtype}")
    if a.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional, not of shape {a.shape}")
    if a.size == 0:
        raise ValueError(f"{what} holds no samples")
    a = np.ascontiguousarray(a, dtype=np.float64)
    if np.isinf(a).any():
        raise ValueError(f"{what} holds an infinite value at sample {int(np.argmax(np.isinf(a)))} "
                         "(a missing sample is NaN)")
    return a


def _site(site):
    if isinstance(site, bool):
        raise TypeError("site must be a site's name or number 1..8, not a bool")
    if isinstance(site, numbers.Integral):
        if 1 <= int(site) <= 8:
            return int(site)
        raise ValueError(f"site must be 1..8 (a site with a transfer filter), not {site}")
    if isinstance(site, str):
        index = _tonoscope._site(site.strip())
        if index:
            return index
        raise ValueError(f"no measuring site with a transfer filter is named {site!r}: "
                         "RADIAL, CAROTID, FEMORAL, BRACHIAL, AXILLA, SUBCLAVIAN, "
                         "DORSALIS PEDIS or AORTIC")
    raise TypeError(f"site must be a site's name or number 1..8, not {type(site).__name__}")


def _calibration(calibration):
    if calibration is None:
        return None, None, None
    if not isinstance(calibration, dict):
        raise TypeError("calibration must be a dict of cuff pressures in mmHg: "
                        "{'sbp': S, 'dbp': D} or {'dbp': D, 'map': M}")
    unknown = sorted(set(calibration) - {"sbp", "dbp", "map"})
    if unknown:
        raise ValueError(f"calibration takes the cuff pressures sbp, dbp and map, not {unknown}")
    values = []
    for key in ("sbp", "dbp", "map"):
        v = calibration.get(key)
        if v is not None:
            if isinstance(v, bool) or not isinstance(v, numbers.Real) or not math.isfinite(v):
                raise ValueError(f"calibration {key!r} must be a pressure in mmHg, not {v!r}")
            v = float(v)
        values.append(v)
    return tuple(values)


def _reference(reference):
    """A file (its path) or rows of (age in years, central augmentation index in %)."""
    if reference is None:
        return None, None
    if isinstance(reference, (str, os.PathLike)):
        return os.fspath(reference), None
    try:
        rows = [(float(age), float(index)) for age, index in reference]
    except (TypeError, ValueError):
        raise TypeError("reference must be a table file's path or rows of "
                        "(age in years, central augmentation index in %)") from None
    return None, rows


def _beats_columns(beats):
    """The beats as arrays, one a field: Foot, NextFoot, Length, TriggerMark, ..."""
    columns = {}
    for key in (beats[0] if beats else {}):
        values = [b[key] for b in beats]
        if all(isinstance(v, bool) for v in values):
            columns[key] = np.array(values, dtype=bool)
        elif all(isinstance(v, int) and not isinstance(v, bool) for v in values):
            columns[key] = np.array(values, dtype=np.int64)
        elif all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
            columns[key] = np.array(values, dtype=np.float64)
        else:
            columns[key] = values
    return columns


def analyse(pressure, fs, trigger=None, site="radial", calibration=None, *, trigger_fs=None,
            start=None, reference=None):
    """The pulse wave analysis of 8 s of an array, as frontend import and analyse give it.

    ``pressure`` is the arterial pressure in mmHg at ``fs`` samples a second (NaN where a
    sample is missing), ``trigger`` an ECG lead in mV at ``trigger_fs`` (default ``fs``).
    Both are resampled to 128 a second and go through the measured site's transfer
    filter and the beat marking as ``frontend import`` puts a recording into the Visit;
    the 8 s begin at ``start`` seconds into the array (to the nearest 1/128 s) or, by
    default, where import would begin them. The pressure becomes counts as the scan's do
    (400 + 20 per mmHg), so the quality grades judge it as they judge a recording of ours.
    ``site`` is the measured site (a name, any case, or 1..8); ``calibration`` the cuff
    pressures in mmHg, ``{'sbp': S, 'dbp': D}`` or ``{'dbp': D, 'map': M}``, as
    ``analyse --sbp/--dbp/--map``; ``reference`` a reference table (a file, or rows of
    age and central augmentation index in %).

    Returns the results of ``frontend analyse --json`` as a dict, with the same names and
    units; a result that cannot be told is None. The averaged pulses
    (``Waveform1/2["AveragedPulse"]``, mmHg) are float64 arrays and ``Beats`` is a dict of
    arrays, one a field. ``Start`` is where the analysed 8 s begin, in seconds.

    Raises ``Refused`` (with ``.kind``: "no stretch", "gap", one of the causes of a stretch
    with no pulse, "flat", "square-wave", "saturation", "ringing", "noise", "out-of-range",
    "step", "too-few-beats", or "refused") when no results can be made; ``TypeError`` or ``ValueError`` for
    an input that is no signal. The analysis runs without the interpreter's lock, so
    threads may analyse at once.
    """
    p = _samples(pressure, "pressure")
    fs = _positive(fs, "fs")
    t = None
    tfs = fs
    if trigger is not None:
        t = _samples(trigger, "trigger")
        tfs = fs if trigger_fs is None else _positive(trigger_fs, "trigger_fs")
    elif trigger_fs is not None:
        raise ValueError("trigger_fs is given without a trigger")
    if start is not None:
        if isinstance(start, bool) or not isinstance(start, numbers.Real) or not math.isfinite(start):
            raise ValueError(f"start must be a number of seconds, not {start!r}")
        start = float(start)
    sbp, dbp, mean = _calibration(calibration)
    reference_file, reference_rows = _reference(reference)
    result = _tonoscope._analyse(p, fs, t, tfs, _site(site), start, sbp, dbp, mean,
                                 reference_file, reference_rows)
    for block in ("Waveform1", "Waveform2"):
        result[block]["AveragedPulse"] = np.array(result[block]["AveragedPulse"], dtype=np.float64)
    result["Beats"] = _beats_columns(result["Beats"])
    return result


def _cell(column, text):
    if column in _TEXT_COLUMNS:
        return text
    if text == "":
        return None
    try:
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        return text


def scan(records, every=8.0, jobs=None, *, frame=False, pressure=None, trigger=None, rate=None):
    """The table of ``frontend scan`` over whole records: one row a stretch.

    ``records`` is a path or a list of paths (WFDB, EDF/EDF+/BDF, CSV); ``every`` the
    seconds from one stretch to the next; ``jobs`` the threads to analyse with (None or
    0: every core this process may use). ``pressure``, ``trigger`` and ``rate`` as for
    ``read_record``.

    Returns a list of dicts, one a row, keyed by the table's columns (``record``,
    ``start_s``, ``clock``, ``status``, ``hr_bpm``, ``sys_mmHg``, ...): the same numbers,
    to the same digits, as the table ``frontend scan`` writes, None where its field is
    empty. With ``frame=True`` a pandas DataFrame of the same rows (pandas must be
    installed). A record that cannot be scanned gives a row of status "unreadable" with
    its reason, as in the table.
    """
    if isinstance(records, (str, os.PathLike)):
        records = [records]
    names = [_path(r, "a record") for r in records]
    if isinstance(every, bool) or not isinstance(every, numbers.Real):
        raise TypeError(f"every must be a number of seconds, not {type(every).__name__}")
    if jobs is None:
        jobs = 0
    elif isinstance(jobs, bool) or not isinstance(jobs, numbers.Integral) or jobs < 0:
        raise ValueError(f"jobs must be a number of threads (0 or None: every core), not {jobs!r}")
    rate = 0.0 if rate is None else _positive(rate, "rate")
    if frame:
        try:
            import pandas
        except ImportError as e:
            raise ImportError("scan(..., frame=True) needs pandas (Debian: python3-pandas)") from e
    header, lines = _tonoscope._scan(names, names, float(every), int(jobs),
                                     _signal_name(pressure, "pressure"),
                                     _signal_name(trigger, "trigger"), rate)
    columns = next(csv.reader([header.rstrip("\n")]))
    rows = []
    for line in lines:
        fields = next(csv.reader([line.rstrip("\n")]))
        rows.append({c: _cell(c, f) for c, f in zip(columns, fields)})
    if frame:
        return pandas.DataFrame(rows, columns=columns)
    return rows


def load_records(folder="."):
    """The two record files of ``folder`` as two dicts, ``(patient, visit)``, with the
    field names and values of ``frontend show --json`` (its "Patient" and "Visit").

    Read as the programs read them (a save under way or cut short stands for the pair it
    leaves). A file that cannot be read raises ``OSError`` (``FileNotFoundError`` for a
    missing one) with the programs' report.
    """
    return _tonoscope._load_records(_path(folder, "folder"))


def _plain(value):
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"a record field cannot hold a {type(value).__name__}")


def save_records(folder, patient, visit):
    """Writes the fields ``patient`` and ``visit`` name (dicts laid out as
    ``load_records`` gives them; any subset of the fields) into the record files of
    ``folder``, through the programs' locked save of the pair: the files are replaced
    together or not at all, and fields left as they were go onto the files as they are
    now. A folder without records gets both, made as ``frontend new`` makes them.

    A value a field cannot take raises ``Refused`` (nothing is written); a file that
    cannot be written raises ``OSError`` with the programs' report.
    """
    folder = _path(folder, "folder")
    if not isinstance(patient, dict) or not isinstance(visit, dict):
        raise TypeError("patient and visit must be dicts of fields, as load_records gives them")
    document = json.dumps({"Patient": patient, "Visit": visit}, default=_plain, allow_nan=False)
    _tonoscope._save_records(folder, document)
