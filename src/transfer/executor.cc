#include "transfer/executor.h"

#include <optional>
#include <string_view>

#include "transfer/copy_move.h"
#include "util/strings.h"
#include "util/unicode.h"

namespace zarn {
namespace {

// Moves or copies, and reports it only once it has succeeded.
Error act(bool move, copyCheck check, NamingLadder& ladder, const openedSource& src, const std::string& dst,
          Sink& out) {
  Error failure = move ? moveOpenFile(src, dst, ladder, check) : copyOpenFile(src, dst, ladder, check);
  if (failure) {
    return failure;
  }
  out.write(actionLine(move, src.path, dst));
  return {};
}

bool accepts(std::string_view answer) {
  std::string lowered = toLowerUnicode(answer);
  std::string_view trimmed = trimUnicodeSpace(lowered);
  return trimmed == "y" || trimmed == "yes";
}

}  // namespace

std::string_view actionWord(bool move) {
  return move ? "move" : "copy";
}

std::string actionLine(bool move, const std::string& src, const std::string& dst) {
  return strCat(actionWord(move), " ", src, " -> ", dst, "\n");
}

std::optional<bool> askToAct(bool move, const std::string& src, const std::string& dst, Sink& out,
                             LineReader& in) {
  // Written whole and unbuffered before the read, so the question shows while
  // the answer is awaited.
  out.write(strCat("do you want to ", actionWord(move), " ", src, " -> ", dst, "? [y/n]: "));
  if (out.failure()) {
    return std::nullopt;
  }
  return accepts(in.readLine());
}

Error transferExecutor::execute(const openedSource& src, const std::string& dst) {
  return act(move_, check_, ladder_, src, dst, out_);
}

Error dryRunExecutor::execute(const openedSource& src, const std::string& dst) {
  out_.write(strCat("[dryrun] ", actionWord(move_), " ", src.path, " -> ", dst, "\n"));
  return {};
}

Error interactiveExecutor::execute(const openedSource& src, const std::string& dst) {
  declined_ = false;
  const std::optional<bool> accepted = askToAct(move_, src.path, dst, out_, reader_);
  if (!accepted) {
    return {};  // a question nobody saw is not answered; the loop ends the run
  }
  if (*accepted) {
    return act(move_, check_, ladder_, src, dst, out_);
  }
  declined_ = true;
  out_.write(strCat("skipped ", src.path, "\n"));
  return {};
}

}  // namespace zarn
