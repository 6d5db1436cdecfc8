// frontend: creates, shows and fills the record files "Patient" and "Visit".
#include "frontend/command_line.h"
#include "runtime/runtime.h"

int main(int argc, char** argv) {
  runtime::StartRuntime();
  return frontend::RunFrontend(argc, argv);
}
