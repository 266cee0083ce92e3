// SPDX-License-Identifier: MIT
#pragma once

// End-to-end test support: fixture trees in temporary directories, runs of the
// built binary with its settings pointed at them, and a driven reader session.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"

namespace vantrel::test {

// A temporary directory (mode 0755) removed with everything below it on destruction.
class FixtureTree {
 public:
  FixtureTree();
  ~FixtureTree();
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view relative) const;

  // Creates parent directories as needed; replaces an existing file.
  void write(std::string_view relative, std::string_view content);
  void mkdir(std::string_view relative);
  void symlink(std::string_view relative, std::string_view target);
  void remove(std::string_view relative);  // file, link or whole directory

  // Applies a compact description, one entry per line (blank lines and lines
  // starting with '#' are skipped; leading blanks are ignored):
  //   path: content      a file; \n \t \\ and \xHH escapes in content
  //   path:              an empty file
  //   path -> target     a symbolic link
  //   path/              a directory
  void apply(std::string_view description);

 private:
  std::string root_;
};

// Settings that point every data source below the tree: proc, sys, passwd,
// the root file system (the tree itself) and udev.
std::map<std::string, std::string> fixtureEnvironment(const FixtureTree& tree);

struct RunOptions {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // the child's whole environment (plus PATH)
  std::string input;                       // written to standard input, then closed
  std::string stdoutPath;                  // when set, standard output goes to this file
  bool asNobody = false;                   // as an ordinary user (see ChildOptions)
  std::string binary;                      // defaults to the built binary
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

RunResult run(const RunOptions& options);
// Shorthand: the binary with one argument and the given environment.
RunResult run(std::string_view argument, const std::map<std::string, std::string>& env);

// A long-lived reader: send a request, read its answer up to the closing line.
class ReaderSession {
 public:
  ReaderSession(std::vector<std::string> args, std::map<std::string, std::string> env,
                bool asNobody = false);
  ~ReaderSession();
  ReaderSession(const ReaderSession&) = delete;
  ReaderSession& operator=(const ReaderSession&) = delete;

  void send(std::string_view text);  // raw bytes
  // Sends line plus a line feed and returns the answer up to and including
  // "snapshot-end\t<kind>\n". Fails the test (returns what arrived) on a timeout.
  std::string request(std::string_view line, std::string_view kind);
  // Closes standard input and returns everything still written plus the status.
  RunResult finish();

 private:
  std::unique_ptr<ChildProcess> child_;
};

// Lines of text, without their line feeds.
std::vector<std::string> lines(std::string_view text);
// Fields of a line split at every tab.
std::vector<std::string> fields(std::string_view line);
// True when every line ends with a line feed and no line is empty.
bool wellFormed(std::string_view output);

// Runs body in a child process of the test (to change what is the whole
// process's: its namespaces, its descriptor limits) and returns the text body
// returned, with " (the child failed)" added when the child did not end well.
std::string inChildProcess(const std::function<std::string()>& body);

// Swaps the names of two entries of a tree, as two devices that trade names
// do; false when a rename fails.
bool swapNames(const FixtureTree& tree, std::string_view first, std::string_view second);

}  // namespace vantrel::test
