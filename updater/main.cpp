#include "Interruption.h"
#include "main_dispatch.h"

int main(int argc, char** argv) {
  // A closed output pipe (Updater -U ... | head) must not stop device work.
  IgnoreBrokenPipe();
  return updater_main(argc, argv);
}
