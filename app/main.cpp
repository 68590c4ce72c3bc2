// paramfit: fits p, cg, c, dt, h and k of the blood-from-ist model to the first segment of a
// measurement database and stores the best set in difuse2params.
#include <csignal>

#include "app/command_line.h"
#include "app/run_sequence.h"

int main(int argc, char** argv) {
  // A reader that goes away (paramfit ... | head -1) must not end the run: the fit goes on and
  // is stored, and what could not be written is lost.
  std::signal(SIGPIPE, SIG_IGN);
  runSequence(parseCommandLine(argc, argv));
}
