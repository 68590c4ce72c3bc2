// The key prompt on a real terminal (a pseudo-terminal): any key, control keys included, ends
// the run with status 0, the terminal settings come back, and no part of a key is left over.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace {

// Reads from fd until text contains what, the child ends, or ten seconds pass.
bool readUntil(int fd, std::string& text, const std::string& what) {
  for (int waited = 0; text.find(what) == std::string::npos; ++waited) {
    if (waited > 1000) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    text.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Waits until the terminal has echo switched off, which the prompt does once it waits.
bool waitForRawMode(int fd) {
  for (int waited = 0; waited < 1000; ++waited) {
    termios settings{};
    if (tcgetattr(fd, &settings) == 0 && (settings.c_lflag & ECHO) == 0) return true;
    usleep(10000);
  }
  return false;
}

TEST(KeyPromptTest, AnyKeyOnATerminalEndsTheRunWithStatusZero) {
  struct Case {
    const char* name;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"letter", "x"},
      {"Ctrl-C", "\x03"},
      {"Ctrl-Z", "\x1a"},
      {"Ctrl-\\", "\x1c"},
      {"arrow key (three bytes)", "\x1b[A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The shell shows the settings before and after the run, its status, and whatever input
      // the run left unread.
      const std::string script = std::string("stty -g; ") + PARAMFIT_BIN +
                                 " -h; echo status=$?; stty -g; stty -icanon min 0 time 3;"
                                 " printf 'left=['; cat -v; echo ']'";
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string output;
    ASSERT_TRUE(readUntil(terminal, output, "Press any key to exit")) << output;
    ASSERT_TRUE(waitForRawMode(terminal));
    ASSERT_EQ(write(terminal, c.key.data(), c.key.size()), static_cast<ssize_t>(c.key.size()));
    readUntil(terminal, output, "]\r\n");
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);

    EXPECT_NE(output.find("Press any key to exit\r\nstatus=0\r\n"), std::string::npos) << output;
    EXPECT_NE(output.find("left=[]"), std::string::npos) << output;
    // The first two lines are the settings before and after the run.
    const size_t firstEnd = output.find("\r\n");
    const std::string before = output.substr(0, firstEnd);
    const size_t statusAt = output.find("status=0\r\n");
    ASSERT_NE(statusAt, std::string::npos);
    const size_t afterStart = statusAt + 10;
    const std::string after =
        output.substr(afterStart, output.find("\r\n", afterStart) - afterStart);
    EXPECT_EQ(after, before);
  }
}

// Keyboard on a terminal, output into a pipe (paramfit ... | tee log): the prompt must reach the
// pipe before the key is pressed, or the tool would look hung.
TEST(KeyPromptTest, PromptReachesAPipedOutputBeforeTheKeyIsPressed) {
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(output[1], STDOUT_FILENO);
    close(output[0]);
    close(output[1]);
    execl(PARAMFIT_BIN, PARAMFIT_BIN, "-h", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(output[1]);
  std::string piped;
  const bool promptArrived = readUntil(output[0], piped, "Press any key to exit\n");
  EXPECT_TRUE(promptArrived) << "before the key: [" << piped << "]";
  EXPECT_EQ(piped, promptArrived ? "idk now\nPress any key to exit\n" : piped);

  ASSERT_TRUE(waitForRawMode(terminal));
  ASSERT_EQ(write(terminal, "x", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  close(output[0]);
  close(terminal);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
