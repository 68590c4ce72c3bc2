// Helpers shared by the tests: running the built tool, temporary folders, small databases.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "scoped_time_zone.h"

struct RunResult {
  std::string out;
  std::string err;
  int exitStatus = -1;  // -1 when the process did not exit normally
  int signal = 0;       // the signal that ended the process, if one did
};

// Which output stream of the child the test stops reading, as a reader that goes away would.
enum class CloseOutput {
  Never,
  AfterFirstLine,  // standard output, once its first line has arrived (| head -1)
  Stderr,          // standard error, before anything arrives
};

struct ChildOptions {
  std::string workingDirectory;  // empty: the test's own
  CloseOutput closeOutput = CloseOutput::Never;
};

// Runs body in a child process with standard input from /dev/null and collects its two output
// streams and how it ended. The body should end the process (exec, exit); if it returns, the
// child exits with status 125.
RunResult runInChild(const std::function<void()>& body, const ChildOptions& options = {});

// Runs the program words[0] (found on the PATH) with the other words as its arguments, as
// runInChild runs a body; exit status 127 when it cannot be started.
RunResult runCommand(std::vector<std::string> words, const ChildOptions& options = {});

struct RunOptions {
  std::vector<std::string> prefix;  // a command that runs the tool, such as setpriv and its options
  std::string workingDirectory;     // empty: the test's own
  CloseOutput closeOutput = CloseOutput::Never;
};

// Runs the built paramfit with args and standard input from /dev/null.
RunResult runTool(const std::vector<std::string>& args, const RunOptions& options = {});

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::string& path, const std::string& contents);
std::string readFile(const std::string& path);

// Runs sql (several statements allowed) on the database at path, creating it if needed.
// Fails the current test on an SQL error.
void execSql(const std::string& path, const std::string& sql);

// The rows of a query as texts, columns joined by "|" and NULL shown as "NULL".
std::vector<std::string> queryRows(const std::string& path, const std::string& sql);

// The lines of a text, without their line feeds.
std::vector<std::string> linesOf(const std::string& text);

// The lines of a run's standard output without the contraction lines ("Xr = ...", "Xn = ..."),
// which depend on the draw.
std::vector<std::string> linesWithoutContractions(const std::string& text);

// The two tables of a measurement database, empty.
extern const char* const kSchemaSql;

struct Console {
  std::string out;
  std::string err;
};

// What action writes on standard output and on standard error, each on its own.
Console captureConsole(const std::function<void()>& action);

// A run's two input files, not written yet, in a fresh folder, with the clock pinned to UTC.
class RunFilesTest : public ::testing::Test {
 protected:
  ScopedTimeZone zone_{"UTC0"};
  TempDir dir_;
  std::string db_ = dir_.file("measurements.db");
  std::string bounds_ = dir_.file("bounds.txt");
};

// Both streams of action into one text, to see the order of lines across them.
std::string captureInterleaved(const std::function<void()>& action);
