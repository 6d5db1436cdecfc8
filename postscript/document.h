// The report document: a one-page Encapsulated PostScript text, one statement a line,
// every line ended by CR LF, appended to the report file.
//
//   OpenOutput        binds the report file (append, or create), or standard output
//   BeginDocument     header, prolog, setup, page comment, first font
//   EndDocument       showpage, trailer with the fonts used, end-of-file comment
//   CloseOutput       puts the whole document into the report file in one checked write
//   SetFont, SetLineWidth, DrawLine, DrawText, DrawDot       drawing primitives
//   PageTextWidth, PageTextHeight, PageWidth, PageHeight     sizes in drawing units
//   FontTable, PaperSizes, HeaderLines
//
// The document is built in memory and reaches the report file only in CloseOutput, so a
// run that stops before the end (a missing record file, a signal) leaves the file as it
// was, and a failed write puts the file back the way it was before it is refused.
//
// Refusals carry the run time's report of the failure as their Why ("access denied:
// out.eps (Permission denied)"), its run-time error number as their Code, and the kind
// refusal::FileFailed; the program reports them (RunError(Code, Why)).
#pragma once

#include <cstdint>
#include <string>

#include "support/result.h"

namespace postscript {

inline constexpr int kFontCount = 13;
inline constexpr int kHeaderLineCount = 26;

// Each entry with its leading slash and one trailing blank, as SetFont writes it.
extern const char* const FontTable[kFontCount];
// (width, height) in drawing units.
extern const int16_t PaperSizes[2][2];
// Index 1..26; entry 4 is only the start of the creation date line, entry 0 unused.
extern const char* const HeaderLines[kHeaderLineCount + 1];

// Binds the report file: an existing file is appended to, a missing one created; an empty
// name stands for standard output. Refused when neither worked. An existing file is never
// emptied here.
support::Result<> OpenOutput(const std::string& name);
bool OutputOpen();
// Whether the bound report file (or standard output) is the file at `path`.
bool OutputIsFile(const std::string& path);

// paper 0..1 (an index into PaperSizes); orientation 1 is portrait, anything else
// landscape (width and height swapped).
void BeginDocument(int paper, int orientation);
void EndDocument();

// Puts the document into the report file: from the first Ctrl-Z in the file's last 128
// bytes on, or at its end. On a failed write or close the file is given back its old
// length and bytes (a file this run created is removed), the report file is let go, and
// the failure is refused with its run-time error.
support::Result<> CloseOutput();

void SetFont(int font, int size);
void SetLineWidth(float width);
void DrawLine(int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void DrawText(int16_t x, int16_t y, const std::string& text);
void DrawDot(int16_t x, int16_t y);

int16_t PageTextWidth(const std::string& text);
int16_t PageTextHeight(const std::string& text);
int16_t PageWidth();
int16_t PageHeight();

// The document built so far, and a fresh start of it (for the tests and the benchmark,
// which look at the text without a report file).
const std::string& DocumentText();
void DiscardDocument();

}  // namespace postscript
