// A process that loads the shared libraries replay loads and does nothing: what starting
// and ending a process costs this machine, beside replay's whole runs in startup_ratios.
int main() {
  return 0;
}
