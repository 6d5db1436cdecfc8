// WFDB records: the header, the signal files in every sample format we meet, multi-
// segment records, and annotation files.
//
//   OpenWfdb          a record from its header (path with or without ".hea"), open for
//                     reading a stretch at a time
//   ReadWfdb          the same, every signal read whole
//   ReadWfdbFromMemory, OpenWfdbFromMemory   the same from files held in memory, by name
//   DecodeSamples     the digital samples of one signal file's byte stream (not FLAC)
//   BytesForSamples, SamplesInBytes   how many bytes so many samples take, and back
//   InvalidValue      the value a format stores for a missing sample
//   Checksum16        the sum of digital samples modulo 65536, as a signed 16-bit number
//   Annotation, AnnotationFile, ReadAnnotations   the labels of an annotation file and
//                     the time resolution it says
//   AnnotationText    the label of a code as the field writes it ("N", "V", "(AFIB", ...)
//   ReadWfdbAnnotations   a record's annotation file NAME.EXT as timed marks
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "formats/recording.h"
#include "support/result.h"

namespace formats {

// The header names its signal files and segments beside it; a name that leads out of
// the header's folder (an absolute path, "..") is refused, and so is a link there that
// leads out of it unless options.FollowLinks. Recording::Files lists each file read.
//
// A multi-segment record opens with segments whose files are not there (a database
// downloaded in part): each is a Part that is Absent, and its stretch of every signal an
// Absent Span, read as missing. A segment naming a multi-segment record (the record
// itself among them) is refused.
support::Result<OpenedRecording> OpenWfdb(const std::string& path, const ReadOptions& options = {});
support::Result<Recording> ReadWfdb(const std::string& path, const ReadOptions& options = {});

// The record NAME whose header is files["NAME.hea"], its other files (signal files,
// segment headers NAME.hea) taken from `files` by the names the headers give. For the
// harnesses that feed the reader from memory: it reads as ReadWfdb reads a folder.
support::Result<Recording> ReadWfdbFromMemory(
    const std::string& name, const std::map<std::string, std::vector<uint8_t>>& files);
// The same record open for reading a stretch at a time; `files` must outlive it.
support::Result<OpenedRecording> OpenWfdbFromMemory(
    const std::string& name, const std::map<std::string, std::vector<uint8_t>>& files);

// The formats whose bytes DecodeSamples reads (8, 16, 61, 80, 160, 212, 310, 311, 24,
// 32). `count` samples counted across all signals of the file in frame order; a short
// last group reads as if padded with zero bytes. Format 8 gives the differences; the
// caller adds them up per signal.
std::vector<int32_t> DecodeSamples(int format, const std::vector<uint8_t>& bytes, size_t count);
// The bytes `count` samples take in `format` (a short last group in its shortest form).
size_t BytesForSamples(int format, size_t count);
// The most samples of `format` that `bytes` bytes hold (BytesForSamples of it fits).
uint64_t SamplesInBytes(int format, uint64_t bytes);
std::optional<int32_t> InvalidValue(int format);
int Checksum16(const std::vector<int32_t>& digital);

struct Annotation {
  long long Sample = 0;  // at the frame rate
  int Code = 0;          // 1..49 labels; 1 a normal beat
  std::string Aux;       // the text that follows it, if any (a rhythm "(AFIB", a note)
};

// The labels of an annotation file, and the time resolution the file says it has (a
// note "## time resolution: N" at its start), 0 when it says none: then the record's
// frame rate applies.
struct AnnotationFile {
  std::vector<Annotation> Labels;
  double Resolution = 0;
};

// The annotations of the file, refused when it cannot be read or is damaged.
support::Result<AnnotationFile> ReadAnnotations(const std::string& path);

// Codes 1-13, 25, 30, 31, 34, 35, 38 and 41 mark a beat (QRS complex).
bool IsBeatCode(int code);

// The label of a code: "N", "V", "+" (a rhythm change), ...; "#CODE" for one without.
std::string AnnotationText(int code);

// The annotation file `extension` of the record (its header's name with ".EXT" in
// place of ".hea"), found as the record's signal files are (options.FollowLinks), as
// marks: each label's time in seconds from the record's start (by the file's own time
// resolution, else the record's frame rate), its label and any text after it.
// `extension` is a plain name part ("atr", "qrs"): one with a '/' is refused.
support::Result<std::vector<Mark>> ReadWfdbAnnotations(const std::string& record,
                                                       const std::string& extension,
                                                       const ReadOptions& options = {});

}  // namespace formats
