// A pseudo-terminal for a program of the build to run on: the master side to type into,
// a second handle on the terminal to read its settings, and the step that makes it the
// child's controlling terminal and standard input.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>

struct PseudoTerminal {
  int Master = -1;
  int Watch = -1;  // the terminal itself, for its settings
  std::string Slave;

  PseudoTerminal() {
    Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Master < 0 || ::grantpt(Master) != 0 || ::unlockpt(Master) != 0) return;
    Slave = ::ptsname(Master);
    Watch = ::open(Slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~PseudoTerminal() {
    if (Watch >= 0) ::close(Watch);
    if (Master >= 0) ::close(Master);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool Usable() const { return Watch >= 0; }
  termios Settings() const {
    termios t{};
    ::tcgetattr(Watch, &t);
    return t;
  }
  // For ProgramOptions::InChild: a session of its own, with the terminal as its
  // controlling terminal and standard input.
  std::function<void()> InChild() const {
    return [slave = Slave] {
      ::setsid();
      const int fd = ::open(slave.c_str(), O_RDWR);
      if (fd >= 0) ::dup2(fd, STDIN_FILENO);
    };
  }
};
