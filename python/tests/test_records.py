"""tonoscope.load_records and save_records: frontend show --json's fields, the locked
pair save, and the failures each as its error."""

import fcntl
import os
import threading
import time

import pytest

import tonoscope
from conftest import SAMPLE, run, show_json


@pytest.fixture
def session(tmp_path):
    """A folder with the bundled sample recorded into it, as scripts/demo makes one."""
    run("frontend", "new", "--name", "SAMPLE, PATIENT", "--id", "D-0001", "--age", "58",
        "--trigger", "--stamp", "2026-01-02 10:11", cwd=tmp_path)
    run("frontend", "set", "CalibrationZero=400", "CalibrationGain=20", cwd=tmp_path)
    run("replay", cwd=tmp_path, stdin=f"{SAMPLE / 'pressure.txt'}\n{SAMPLE / 'trigger.txt'}\n")
    run("frontend", "analyse", cwd=tmp_path)
    return tmp_path


def files(folder):
    return {n: (folder / n).read_bytes() for n in ("Patient", "Visit")}


def test_load_is_show_json(session):
    patient, visit = tonoscope.load_records(session)
    shown = show_json(session)
    assert patient == shown["Patient"] and visit == shown["Visit"]
    assert patient["PatientName"] == "SAMPLE, PATIENT"
    assert visit["Waveform1"]["PulseLength"] > 0


def test_save_writes_the_fields_through_the_pair_save(session):
    patient, visit = tonoscope.load_records(session)
    patient["PatientName"] = "DOE, JANE"
    visit["OperatorId"] = 17
    tonoscope.save_records(session, patient, visit)
    shown = show_json(session)
    assert shown["Patient"] == patient and shown["Visit"] == visit
    assert run("frontend", "get", "PatientName", "OperatorId", cwd=session).stdout == \
        "DOE, JANE\n17\n"
    leftovers = [n for n in os.listdir(session) if n.startswith((".Patient", "Patient.", "Visit."))]
    assert leftovers == []


def test_saving_what_was_loaded_writes_nothing(session):
    before = {n: os.stat(session / n) for n in ("Patient", "Visit")}
    tonoscope.save_records(session, *tonoscope.load_records(session))
    for n, st in before.items():
        now = os.stat(session / n)
        assert (now.st_ino, now.st_mtime_ns) == (st.st_ino, st.st_mtime_ns), n


def test_fields_not_named_keep_what_another_program_saved(session):
    run("frontend", "set", "OperatorId=9", cwd=session)
    tonoscope.save_records(session, {"PatientAge": 61}, {})
    assert run("frontend", "get", "OperatorId", "PatientAge", cwd=session).stdout == "9\n61\n"


def test_a_folder_without_records_gets_both(tmp_path):
    tonoscope.save_records(tmp_path, {"PatientName": "NEW, ONE"}, {"Waveform1": {"SiteIndex": 2}})
    assert run("frontend", "get", "PatientName", "Waveform1.SiteIndex", cwd=tmp_path).stdout == \
        "NEW, ONE\n2\n"
    patient, visit = tonoscope.load_records(tmp_path)
    assert patient["PatientName"] == "NEW, ONE" and visit["Waveform1"]["SiteIndex"] == 2


def test_save_waits_for_the_folders_lock(session):
    """Another save holds the folder's lock: this one waits for it, then saves."""
    fd = os.open(session, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    saver = threading.Thread(target=tonoscope.save_records, args=(session, {"PatientAge": 70}, {}))
    saver.start()
    time.sleep(0.5)
    waited = saver.is_alive()
    age_meanwhile = run("frontend", "get", "PatientAge", cwd=session).stdout
    fcntl.flock(fd, fcntl.LOCK_UN)
    os.close(fd)
    saver.join(30)
    assert waited and age_meanwhile == "58\n"
    assert run("frontend", "get", "PatientAge", cwd=session).stdout == "70\n"


# name: (patient fields, visit fields, what the refusal says)
REFUSED = {
    "age out of range": ({"PatientAge": 999}, {}, "PatientAge"),
    "unknown field": ({"PatientColour": "blue"}, {}, "PatientColour"),
    "text too long": ({"PatientId": "X" * 11}, {}, "PatientId"),
    "wrong type": ({}, {"OperatorId": "many"}, "OperatorId"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_a_value_a_field_cannot_take_is_refused(session, case):
    patient, visit, words = REFUSED[case]
    before = files(session)
    with pytest.raises(tonoscope.Refused) as refused:
        tonoscope.save_records(session, patient, visit)
    assert words in refused.value.text and refused.value.kind == "refused"
    assert files(session) == before


def test_failed_file_operations_are_os_errors(session, tmp_path):
    with pytest.raises(FileNotFoundError):
        tonoscope.load_records(tmp_path / "no-such-folder")
    (tmp_path / "empty").mkdir()
    with pytest.raises(FileNotFoundError) as missing:
        tonoscope.load_records(tmp_path / "empty")
    assert "Patient" in str(missing.value)
    os.remove(session / "Visit")
    with pytest.raises(FileNotFoundError) as half:
        tonoscope.load_records(session)
    # The run time's line, as the programs print it.
    assert half.value.strerror == "Runtime error 2: file not found: Visit (No such file or directory)"


def test_a_read_only_record_is_a_permission_error(session):
    before = files(session)
    os.chmod(session / "Visit", 0o444)
    with pytest.raises(PermissionError) as denied:
        tonoscope.save_records(session, {"PatientAge": 30}, {})
    assert "read-only" in str(denied.value)
    assert files(session) == before


def test_a_short_record_is_an_os_error(session):
    with open(session / "Visit", "r+b") as f:
        f.truncate(100)
    with pytest.raises(OSError, match="shorter than one record"):
        tonoscope.load_records(session)


def test_bad_arguments(session):
    with pytest.raises(TypeError):
        tonoscope.save_records(session, ["PatientAge"], {})
    with pytest.raises(TypeError):
        tonoscope.save_records(session, {"PatientAge": object()}, {})
    with pytest.raises(TypeError):
        tonoscope.load_records(3)
