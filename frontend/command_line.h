// The command line of frontend: its commands and options, their help, and which command
// runs. Returns the exit status (0 done, 1 refused, 64 a wrong command line).
#pragma once

namespace frontend {

int RunFrontend(int argc, char** argv);

}  // namespace frontend
