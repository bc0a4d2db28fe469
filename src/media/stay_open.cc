#include "media/stay_open.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "util/strings.h"

namespace zarn {

namespace {

// How long a new process may take to answer its first question, and to end.
constexpr int kFirstAnswerMs = 10'000;
constexpr int kEndMs = 1'000;

// White space as the argument reader takes it off the front of a line: Perl's
// \s, which under byte rules may also take NEL and NBSP.
bool isLeadingSpace(char c) {
  switch (static_cast<unsigned char>(c)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
      return true;
    default:
      return false;
  }
}

bool needsCString(std::string_view argument) {
  return argument.empty() || isLeadingSpace(argument.front()) || argument.front() == '#' ||
         argument.find_first_of("\n\r") != std::string_view::npos;
}

// Sixteen hex digits no file of the run can foresee.
std::string randomToken() {
  std::array<unsigned char, 8> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) != static_cast<ssize_t>(bytes.size())) {
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::uint64_t mixed = now ^ (static_cast<std::uint64_t>(::getpid()) << 40);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<unsigned char>(mixed >> (8 * i));
    }
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xF];
  }
  return token;
}

// The status on the last line of `text` once that line is complete and
// holds MARK, with where MARK begins; nullopt before. The status is -1 when
// what follows MARK is not a number (an exiftool that does not know
// ${status}).
struct statusAt {
  int status = 0;
  std::size_t at = 0;
};
std::optional<statusAt> statusLine(std::string_view text, const std::string& mark) {
  if (!text.ends_with('\n')) {
    return std::nullopt;
  }
  const std::size_t lineEnd = text.size() - 1;
  const std::size_t previous = lineEnd == 0 ? std::string_view::npos : text.rfind('\n', lineEnd - 1);
  const std::size_t at = text.find(mark, previous == std::string_view::npos ? 0 : previous + 1);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view status = text.substr(at + mark.size(), lineEnd - at - mark.size());
  if (status.empty() || status.size() > 3 ||
      status.find_first_not_of("0123456789") != std::string_view::npos) {
    return statusAt{-1, at};
  }
  return statusAt{std::stoi(std::string(status)), at};
}

}  // namespace

std::optional<std::string> argumentLine(std::string_view argument) {
  if (!needsCString(argument)) {
    return strCat(argument, "\n");
  }
  if (argument.find_first_of("$@") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string line = "#[CSTR]";
  for (char c : argument) {
    switch (c) {
      case '\\':
        line += "\\\\";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      default:
        line += c;
    }
  }
  line += '\n';
  return line;
}

exiftoolSession::exiftoolSession(std::unique_ptr<Coprocess> process, std::string token)
    : process_(std::move(process)), token_(std::move(token)) {}

Result<std::unique_ptr<exiftoolSession>> exiftoolSession::launch(const std::string& program) {
  auto process =
      Coprocess::start(program, {"exiftool", "-stay_open", "True", "-@", "-", "-common_args", "-json"});
  if (!process) {
    return std::unexpected(process.error());
  }
  return std::unique_ptr<exiftoolSession>(new exiftoolSession(std::move(*process), randomToken()));
}

bool exiftoolSession::speaksProtocol() {
  auto version = command("-ver\n", kFirstAnswerMs);
  return version && version->status == 0;
}

std::optional<exiftoolSession::answer> exiftoolSession::json(const std::string& line,
                                                             const std::vector<std::string>& options) {
  std::string arguments;
  for (const std::string& option : options) {
    arguments += strCat(option, "\n");
  }
  return command(strCat(arguments, line), -1);
}

std::optional<exiftoolSession::answer> exiftoolSession::command(std::string_view arguments,
                                                                int answerTimeoutMs) {
  const std::string mark = strCat("{zarn-", token_, "-", std::to_string(nextCommand_++), "}");
  // -q and the echo go first: an argument exiftool refuses skips the rest of
  // the command, the common arguments too.
  if (process_->writeInput(strCat("-q\n-echo3\n", mark, "${status}\n", arguments, "-execute\n"))) {
    return std::nullopt;
  }
  std::string output;
  std::string errors;  // read only so that exiftool never blocks on a full pipe
  for (;;) {
    auto got = process_->readSome(output, errors, answerTimeoutMs);
    if (!got || !*got) {
      return std::nullopt;
    }
    errors.clear();
    if (std::optional<statusAt> end = statusLine(output, mark)) {
      if (end->status < 0) {
        return std::nullopt;
      }
      output.resize(end->at);
      return answer{std::move(output), end->status};
    }
    if (process_->outputEnded()) {
      return std::nullopt;
    }
  }
}

void exiftoolSession::askToEnd() {
  (void)process_->writeInput("-stay_open\nFalse\n");
  process_->closeInput();
}

void exiftoolSession::closeAndWait() {
  (void)process_->closeAndWait(kEndMs);
}

}  // namespace zarn
