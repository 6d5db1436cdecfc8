// Any bytes decode into both records and encode back to the same bytes.
#include "tests/fuzz/fuzz.h"

// Cuts the input into the bytes of the two records, padded with zeros when it is short, decodes
// and encodes them, and compares the result with those padded bytes rather than with the raw
// input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto patient = fuzz::Take(data, size, 0, records::kPatientRecordSize);
  const auto visit = fuzz::Take(data, size, records::kPatientRecordSize, records::kVisitRecordSize);
  records::PatientRecord p;
  records::VisitRecord v;
  records::DecodePatient(patient.data(), p);
  records::DecodeVisit(visit.data(), v);
  std::vector<uint8_t> patientAgain(records::kPatientRecordSize),
      visitAgain(records::kVisitRecordSize);
  records::EncodePatient(p, patientAgain.data());
  records::EncodeVisit(v, visitAgain.data());
  fuzz::Check(patientAgain == patient, "Patient encodes back to its bytes");
  fuzz::Check(visitAgain == visit, "Visit encodes back to its bytes");
  // The names and texts are asked for only to see that the calls return, whatever the input put
  // into the fields.
  for (int site = 1; site <= records::kFilterSets; ++site) (void)records::SiteName(site);
  (void)records::SiteName(v.Waveform1.SiteIndex);
  (void)v.VisitStamp.Text();
  (void)p.PatientName.Text();
  return 0;
}
