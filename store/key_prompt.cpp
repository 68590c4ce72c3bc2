#include "store/key_prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "store/console.h"

namespace {

// Reads one key press on a terminal: no echo, no line buffering. The terminal settings are put
// back before returning, and the rest of a multi-byte key (an arrow key sends three bytes) is
// read away so that it does not land in the shell after the exit.
void readOneKeyFromTerminal(int fd) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) {
    char c;
    (void)!read(fd, &c, 1);
    return;
  }
  termios raw = saved;
  // Ctrl-C, Ctrl-Z, Ctrl-S and the like are keys here too: as signals they would end the process
  // with another status, or stop it, with echo still off.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &raw);

  char c;
  (void)!read(fd, &c, 1);

  // The rest of a multi-byte key follows at once; a tenth of a second covers a slow link.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 1;
  tcsetattr(fd, TCSANOW, &raw);
  char rest[16];
  while (read(fd, rest, sizeof rest) > 0) {
  }

  tcsetattr(fd, TCSANOW, &saved);
}

}  // namespace

void waitForKeyAndExit() {
  printOut("Press any key to exit\n");
  std::fflush(stdout);

  const int fd = STDIN_FILENO;
  if (isatty(fd)) {
    readOneKeyFromTerminal(fd);
  } else {
    // No console: one byte, or end of input, ends the wait.
    char c;
    (void)!read(fd, &c, 1);
  }
  std::exit(0);
}
