/*
 * Runs test bodies and commands in forked child processes and collects their output, and provides
 * helpers for temporary folders, files, SQLite databases and console capture. runTool puts the
 * prefix, the built binary and the arguments into one word list, and runCommand execs that list
 * inside runInChild. runInChild feeds both of the child's output streams through pipes, which the
 * parent drains with poll until each reaches end of file or is closed early, then reaps the child.
 * captureConsole and captureInterleaved work in the test's own process instead: they redirect
 * standard output and standard error while the action runs.
 */
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "store/sql_statements.h"

namespace fs = std::filesystem;

// Exit statuses tell the cases apart: 126 when chdir fails, 125 when body returns, 127 (from
// runCommand) when exec fails, and -1 in exitStatus when a signal ended the child.
RunResult runInChild(const std::function<void()>& body, const ChildOptions& options) {
  RunResult result;
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  // No reader from the start: every write to standard error fails.
  if (options.closeOutput == CloseOutput::Stderr) {
    close(errPipe[0]);
    errPipe[0] = -1;
  }
  // The child's exit flushes what it inherited; nothing of the parent's may be written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // As a shell starts a command: a reader that goes away raises SIGPIPE, whatever the test
    // process does with it.
    signal(SIGPIPE, SIG_DFL);
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    if (errPipe[0] >= 0) close(errPipe[0]);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
      _exit(126);
    }
    body();
    _exit(125);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // A closed reader: the output that the first line left unread is dropped with it.
  const bool closeOutEarly = options.closeOutput == CloseOutput::AfterFirstLine;
  // Counts the streams still being read; poll ignores a negative descriptor, so a closed standard
  // error is simply skipped.
  int open = errPipe[0] >= 0 ? 2 : 1;
  while (open > 0) {
    // Any poll error, EINTR included, stops reading; the child is still reaped below.
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      // A read of 0 means end of file: every writer, the child included, has closed its end.
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      }
      const bool firstLineRead =
          closeOutEarly && i == 0 && sinks[0]->find('\n') != std::string::npos;
      if (n <= 0 || firstLineRead) {
        // Keeps output up to the first line feed: "a\nb" is cut to "a\n".
        if (firstLineRead) sinks[0]->erase(sinks[0]->find('\n') + 1);
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

RunResult runCommand(std::vector<std::string> words, const ChildOptions& options) {
  return runInChild(
      [&] {
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        // argv ends in nullptr as execvp requires; the non-const data() of a std::string supplies
        // the char* it takes.
        execvp(argv[0], argv.data());
        _exit(127);
      },
      options);
}

RunResult runTool(const std::vector<std::string>& args, const RunOptions& options) {
  // Word order is prefix, then binary, then args, so the prefix command runs the tool.
  std::vector<std::string> words = options.prefix;
  words.push_back(PARAMFIT_BIN);
  words.insert(words.end(), args.begin(), args.end());
  return runCommand(std::move(words), {.workingDirectory = options.workingDirectory,
                                       .closeOutput = options.closeOutput});
}

TempDir::TempDir() {
  std::random_device rd;
  // create_directory returns false when the name already exists, so the loop draws a new name
  // until it gets a fresh folder.
  for (;;) {
    path_ = fs::temp_directory_path() / ("paramfit-test-" + std::to_string(rd()));
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing if removal fails.
  fs::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream file(path, std::ios::binary);
  file << contents;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void execSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // ASSERT_EQ returns from this void function on failure, before anything is executed.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in: " << sql;
  sqlite3_free(error);
  sqlite3_close(db);
}

std::vector<std::string> queryRows(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    // sqlite3_open_v2 may hand back a handle even when it fails, so the handle is closed here too.
    sqlite3_close(db);
    return rows;
  }
  char* error = nullptr;
  // Called once per result row; returning 0 tells sqlite3_exec to go on to the next row.
  auto collect = [](void* sink, int count, char** texts, char**) {
    std::string row;
    for (int i = 0; i < count; ++i) {
      if (i > 0) row += "|";
      row += texts[i] ? texts[i] : "NULL";
    }
    static_cast<std::vector<std::string>*>(sink)->push_back(row);
    return 0;
  };
  const int rc = sqlite3_exec(db, sql.c_str(), collect, &rows, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in: " << sql;
  sqlite3_free(error);
  sqlite3_close(db);
  return rows;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> linesWithoutContractions(const std::string& text) {
  std::vector<std::string> kept;
  for (const auto& line : linesOf(text)) {
    // rfind with position 0 only tests whether the line starts with the prefix.
    if (line.rfind("Xr = ", 0) != 0 && line.rfind("Xn = ", 0) != 0) kept.push_back(line);
  }
  return kept;
}

const char* const kSchemaSql = measurementTablesSql;

Console captureConsole(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  action();
  Console console;
  console.err = testing::internal::GetCapturedStderr();
  console.out = testing::internal::GetCapturedStdout();
  return console;
}

std::string captureInterleaved(const std::function<void()>& action) {
  // Flushing here sends earlier buffered output to the real streams, not into the file.
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* file = std::tmpfile();
  const int savedOut = dup(STDOUT_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  // Both descriptors share one open file and one offset, so lines land in the order they were
  // written.
  dup2(fileno(file), STDOUT_FILENO);
  dup2(fileno(file), STDERR_FILENO);
  action();
  // Flushing again before restoring the streams makes the action's buffered output reach the file.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  std::rewind(file);
  std::string text;
  char buffer[256];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}
