#pragma once

// A long-running exiftool reads its arguments from standard input, one per
// line, and runs them as a command at each "-executeN" line. zarn starts it as
//
//   exiftool -stay_open True -@ - -common_args -json
//
// so that every command also gets the arguments after -common_args, and for
// each file sends
//
//   -q / -echo3 / MARK${status} / ARGUMENT / -execute
//
// exiftool answers on standard output with exactly what `exiftool -json
// ARGUMENT` prints, then a line of MARK and the command's exit status (the
// "${status}" of -echo3, exiftool 12.10 and later), in one write: with -q an
// -execute without a number prints no "{ready}" after it, and -q changes
// nothing else on standard output. Its messages on standard error are read
// and dropped. MARK is made up per process and per command, so no file name
// or tag value can pass for it, and the line that holds it closes the answer.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/process.h"

namespace zarn {

// The line (newline included) that hands `argument` to a long-running
// exiftool as one argument, or nullopt when no line can. A line loses its
// leading white space and its trailing CR, and one that begins with "#" is a
// comment, so such an argument, and one holding a newline, goes as a C string
// ("#[CSTR]" then the text with "\\", "\n" and "\r" escaped). exiftool reads
// "$" and "@" in a C string as escaped, adding a backslash, so an argument
// that needs a C string and holds either cannot be carried at all.
std::optional<std::string> argumentLine(std::string_view argument);

// One long-running exiftool. Not for use by two threads at once.
class exiftoolSession {
 public:
  // Starts `program` as a long-running exiftool; fails as Coprocess::start
  // does. Two steps, so that one thread can start it and another ask it.
  static Result<std::unique_ptr<exiftoolSession>> launch(const std::string& program);
  // Asks the new process for its version: false when it does not answer as
  // above (it ends, answers something else, or takes more than ten seconds),
  // so it does not speak the protocol.
  bool speaksProtocol();

  // What `exiftool -json ARGUMENT` printed on standard output, and its exit status.
  struct answer {
    std::string output;
    int status = 0;
  };
  // Runs `-json OPTIONS…` on the argument of `line` (from argumentLine); each
  // option is a plain word such as "-G0". nullopt when the process died or
  // broke the protocol: the session is then of no further use.
  std::optional<answer> json(const std::string& line, const std::vector<std::string>& options = {});

  // Asks the process to end (-stay_open False) and closes its input; then
  // closeAndWait waits for it, killing it should it not end within a second.
  void askToEnd();
  void closeAndWait();

  // The program the process runs.
  const std::string& program() const { return process_->path(); }

 private:
  exiftoolSession(std::unique_ptr<Coprocess> process, std::string token);
  std::optional<answer> command(std::string_view arguments, int answerTimeoutMs);

  std::unique_ptr<Coprocess> process_;
  std::string token_;
  unsigned long nextCommand_ = 0;
};

}  // namespace zarn
