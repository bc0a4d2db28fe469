#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transfer/atomic_file.h"
#include "transfer/copy_move.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/line_reader.h"
#include "util/output.h"

namespace zarn {

// "move" or "copy", as the lines of a run say it.
std::string_view actionWord(bool move);

// "ACTION SRC -> DST\n": the line of a file copied or moved.
std::string actionLine(bool move, const std::string& src, const std::string& dst);

// Asks "do you want to ACTION SRC -> DST? [y/n]: " on out, written whole
// before the answer is read from in, and tells whether the answer was "y" or
// "yes" (any case, white space around); end of input declines. nullopt when
// the question could not be written: nobody saw it.
std::optional<bool> askToAct(bool move, const std::string& src, const std::string& dst, Sink& out,
                             LineReader& in);

// The action taken on one media file once its destination is settled. The
// source is already open, and a copy reads it from there, never by its path
// again. Failures are returned without context; the caller reports them.
class executor {
 public:
  virtual ~executor() = default;
  virtual Error execute(const openedSource& src, const std::string& dst) = 0;
  // Whether the last execute() left the file alone at the user's word.
  virtual bool lastDeclined() const { return false; }
};

// Copies or moves, naming files through the run's ladder and checking each
// copy as `check` asks, then prints "ACTION SRC -> DST\n" on out.
class transferExecutor final : public executor {
 public:
  transferExecutor(bool move, NamingLadder& ladder, Sink& out, copyCheck check)
      : move_(move), check_(check), ladder_(ladder), out_(out) {}
  Error execute(const openedSource& src, const std::string& dst) override;

 private:
  bool move_;
  copyCheck check_;
  NamingLadder& ladder_;
  Sink& out_;
};

// Prints "[dryrun] ACTION SRC -> DST\n" and neither copies nor moves. The
// destination's directory, which the transfer loop creates and flushes before
// any executor runs, stays.
class dryRunExecutor final : public executor {
 public:
  dryRunExecutor(bool move, Sink& out) : move_(move), out_(out) {}
  Error execute(const openedSource& src, const std::string& dst) override;

 private:
  bool move_;
  Sink& out_;
};

// Asks "do you want to ACTION SRC -> DST? [y/n]: ", reads one answer line from
// reader, and acts on "y"/"yes" (any case, white space around); otherwise
// prints "skipped SRC\n". End of input declines.
class interactiveExecutor final : public executor {
 public:
  interactiveExecutor(bool move, NamingLadder& ladder, LineReader& reader, Sink& out, copyCheck check)
      : move_(move), check_(check), ladder_(ladder), reader_(reader), out_(out) {}
  Error execute(const openedSource& src, const std::string& dst) override;
  bool lastDeclined() const override { return declined_; }

 private:
  bool move_;
  copyCheck check_;
  NamingLadder& ladder_;
  LineReader& reader_;
  Sink& out_;
  bool declined_ = false;
};

}  // namespace zarn
