// report [FILE]: appends a one-page PostScript report of "Patient" and "Visit" to FILE,
// or writes it to standard output.
#include "report/report.h"

int main(int argc, char** argv) { RunReport(argc, argv); }
