// frontend: creates, shows and fills the record files "Patient" and "Visit".
#include "frontend/command_line.h"
#include "platform/runtime.h"

int main(int argc, char** argv) {
  platform::StartRuntime();
  return RunFrontend(argc, argv);
}
