// The command line, through the built tool with standard input from /dev/null.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

const std::string kPrompt = "Press any key to exit\n";

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;  // standard output before the prompt
};

TEST(CommandLineTest, EveryProblemPrintsItsMessageAndEndsAtThePrompt) {
  const std::vector<CommandLineCase> cases = {
      {"no arguments",
       {},
       "The wrong count of arguments.\n"
       "Using documentation of part 'execute app' or parameter '-h' for showing help\n"},
      {"help alone", {"-h"}, "idk now\n"},
      {"help after three good options",
       {"-d", "missing.db", "-b", "missing.txt", "-e", "x", "-h"},
       "idk now\n"},
      {"unknown argument before help", {"-x", "-h"}, "Unknown parameter -x\n"},
      {"database option last", {"-b", "b.txt", "-d"}, "Missing name of database\n"},
      {"bounds option last", {"-b"}, "Missing name of bounds\n"},
      {"calculation option last", {"-d", "a", "-e"}, "Missing a choice of calculation\n"},
      {"help taken as the database path",
       {"-d", "-h"},
       "One or more of required arguments is missing.\n"},
      {"upper-case option", {"-D", "a.db"}, "Unknown parameter -D\n"},
      {"glued value", {"-da.db"}, "Unknown parameter -da.db\n"},
      {"glued value with equals sign", {"-d=a.db"}, "Unknown parameter -d=a.db\n"},
      {"long option", {"--help"}, "Unknown parameter --help\n"},
      {"missing calculation",
       {"-d", "a.db", "-b", "b.txt"},
       "One or more of required arguments is missing.\n"},
      {"extra plain argument",
       {"-d", "a.db", "-b", "b.txt", "-e", "1", "extra"},
       "Unknown parameter extra\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = runTool(c.args);
    EXPECT_EQ(run.out, c.out + kPrompt);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 0);
  }
}

// The options are accepted in any order and any text, the empty one included, is a value. The run
// then goes on to the bounds file, which here does not exist, so it stops before any database is
// opened.
TEST(CommandLineTest, AcceptedCommandLineGoesOnToTheBoundsFile) {
  TempDir dir;
  const RunResult run = runTool({"-e", "", "-d", dir.file("a.db"), "-b", dir.file("none.txt")});
  EXPECT_EQ(run.out, "Loading bounds: " + dir.file("none.txt") + "\n" + kPrompt);
  EXPECT_EQ(run.err, "Cannot open bounds file: " + dir.file("none.txt") + "\n");
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(CommandLineTest, SecondDatabaseOptionWinsWhenTheRunOpensIt) {
  TempDir dir;
  const std::string bounds = dir.file("bounds.txt");
  writeFile(bounds, "a=0\nb=1\nc=0\nd=1\ne=0\nf=1\ng=0\nh=1\ni=0\nj=1\nk=0\nl=1\n");
  const std::string first = dir.file("first.db");
  const std::string second = dir.file("second.db");
  const RunResult run = runTool({"-d", first, "-b", bounds, "-e", "x", "-d", second});
  EXPECT_NE(run.out.find("Opening database: " + second + "\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_TRUE(std::filesystem::exists(second));
  EXPECT_EQ(run.exitStatus, 0);
}

}  // namespace
