// paramfit: fits p, cg, c, dt, h and k of the blood-from-ist model to the first segment of a
// measurement database and stores the best set in difuse2params.
#include "app/command_line.h"
#include "app/run_sequence.h"

int main(int argc, char** argv) {
  runSequence(parseCommandLine(argc, argv));
}
