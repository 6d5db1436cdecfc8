// Any bytes decode into both records and encode back to the same bytes.
#include "tests/fuzz/fuzz.h"

// Take pads short input with zeros, so even an empty input gives two full records; the encoded
// bytes are compared with these padded copies, not with data itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto patient = fuzz::Take(data, size, 0, kPatientRecordSize);
  const auto visit = fuzz::Take(data, size, kPatientRecordSize, kVisitRecordSize);
  PatientRecord p;
  VisitRecord v;
  DecodePatient(patient.data(), p);
  DecodeVisit(visit.data(), v);
  std::vector<uint8_t> patientAgain(kPatientRecordSize), visitAgain(kVisitRecordSize);
  EncodePatient(p, patientAgain.data());
  EncodeVisit(v, visitAgain.data());
  fuzz::Check(patientAgain == patient, "Patient encodes back to its bytes");
  fuzz::Check(visitAgain == visit, "Visit encodes back to its bytes");
  // Sites count from 1; the index decoded from the input, tried next, is not held to this range.
  for (int site = 1; site <= kFilterSets; ++site) (void)SiteName(site);
  (void)SiteName(v.Waveform1.SiteIndex);
  (void)v.VisitStamp.Text();
  (void)p.PatientName.Text();
  return 0;
}
