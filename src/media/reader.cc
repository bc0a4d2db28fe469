#include "media/reader.h"
#include "media/exiftool_run.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "media/capture_date.h"
#include "media/exiftool_json.h"
#include "media/media_types.h"
#include "media/stay_open.h"
#include "util/process.h"
#include "util/strings.h"
#include "util/task_thread.h"
#include "util/termination.h"

namespace zarn {

namespace {

// What exiftool is asked, beyond -json, to tell a QuickTime date from the
// same name in an XMP packet: every CreateDate and ModifyDate under its family.
const std::vector<std::string> kGroupedDateOptions = {"-G0", "-a", "-CreateDate", "-ModifyDate"};

// A tag's text; empty when the tag is missing or not a string.
std::string stringTag(const ExiftoolJSONResponse& tags, const char* name) {
  auto tag = tags.find(name);
  return tag != tags.end() && tag->is_string() ? tag->get<std::string>() : "";
}

// exiftool names tag 0x0011 of Apple's maker notes MediaGroupUUID (once
// ContentIdentifier, before 12.19), and the QuickTime key
// com.apple.quicktime.content.identifier ContentIdentifier.
std::string livePhotoId(const ExiftoolJSONResponse& tags, std::string_view mimeType) {
  std::string id = stringTag(tags, "ContentIdentifier");
  if (id.empty() && isStill(mimeType)) {
    id = stringTag(tags, "MediaGroupUUID");
  }
  return id;
}

mediaFacts factsFrom(const ExiftoolJSONResponse& tags) {
  std::string mimeType = stringTag(tags, "MIMEType");
  std::string id = livePhotoId(tags, mimeType);
  return mediaFacts{dateFromTags(tags), std::move(mimeType), std::move(id), sidecarDateFromTags(tags)};
}

// A reader that asks exiftool for a file's tags, by whichever way its
// subclass runs exiftool; with quickTimeUtc, a video's QuickTime dates are
// then read as UTC (see quickTimeDate), which may take a second question.
class exiftoolReader : public MetadataReader {
 public:
  explicit exiftoolReader(bool quickTimeUtc) : quickTimeUtc_(quickTimeUtc) {}

  Result<mediaFacts> read(const std::string& path) final {
    auto all = tags(path, {});
    if (!all) {
      return std::unexpected(all.error());
    }
    mediaFacts facts = factsFrom(*all);
    if (!quickTimeUtc_ || !isVideo(facts.mimeType)) {
      return facts;
    }
    if (auto creation = zonedCreationDate(*all)) {
      facts.taggedDate = creation;
      return facts;
    }
    const std::optional<dateTag> found = findDateTag(*all);
    if (!found || !mayBeQuickTimeDate(*found)) {
      return facts;
    }
    auto grouped = tags(path, kGroupedDateOptions);
    if (!grouped) {
      return std::unexpected(grouped.error());
    }
    if (auto instant = quickTimeDate(*found, *all, *grouped)) {
      facts.taggedDate = instant;
    }
    return facts;
  }

 protected:
  // What `exiftool -json OPTIONS… PATH` answers, decoded.
  virtual Result<ExiftoolJSONResponse> tags(const std::string& path,
                                            const std::vector<std::string>& options) = 0;

 private:
  bool quickTimeUtc_;
};

class oneProcessPerFile final : public exiftoolReader {
 public:
  using exiftoolReader::exiftoolReader;

 protected:
  Result<ExiftoolJSONResponse> tags(const std::string& path,
                                    const std::vector<std::string>& options) override {
    return loadMetadata(path, options);
  }
};

// Long-running exiftool processes, at most one per job, each started when a
// read first needs it and handed to one read at a time. What a file's answer
// or failure is does not depend on them: a file whose name no argument line
// can carry, and a file whose process died or broke the protocol while
// reading it, is read by a process of its own (whose outcome is then the
// file's); an exiftool that does not speak the protocol at all makes every
// read use a process of its own.
class stayOpenReader final : public exiftoolReader {
 public:
  stayOpenReader(std::size_t jobs, bool quickTimeUtc)
      : exiftoolReader(quickTimeUtc), most_(jobs > 0 ? jobs : 1) {}

  // Runs once no read is under way: every process is asked to end at once,
  // then each is waited for.
  ~stayOpenReader() override {
    for (auto& session : idle_) {
      session->askToEnd();
    }
    for (auto& session : idle_) {
      session->closeAndWait();
    }
  }
  stayOpenReader(const stayOpenReader&) = delete;
  stayOpenReader& operator=(const stayOpenReader&) = delete;

 protected:
  Result<ExiftoolJSONResponse> tags(const std::string& path,
                                    const std::vector<std::string>& options) override {
    const std::optional<std::string> line = argumentLine(exiftoolArgument(path));
    if (!line) {
      return loadMetadata(path, options);
    }
    auto session = take();
    if (!session) {
      return std::unexpected(session.error());
    }
    if (!*session) {
      return loadMetadata(path, options);
    }
    std::optional<exiftoolSession::answer> answer = (*session)->json(*line, options);
    if (!answer) {
      // Once termination has begun its handler has killed the process: it did
      // not die of this file, and nothing may start to read it again.
      Error cancelled = terminationBegun() ? startCancelled((*session)->program()) : Error();
      drop(std::move(*session));
      if (cancelled) {
        return std::unexpected(cancelled);
      }
      return loadMetadata(path, options);
    }
    giveBack(std::move(*session));
    if (answer->status != 0) {
      return std::unexpected(exitStatusError(answer->status));
    }
    return decodeExiftoolOutput(answer->output);
  }

 private:
  // An idle process, else a new one while there are fewer than most_; nullptr
  // once the run reads one process per file. Fails as starting one does
  // (lookPath's errors, "fork/exec PATH: reason"), as a one-process read would.
  Result<std::unique_ptr<exiftoolSession>> take() {
    {
      std::unique_lock lock(mutex_);
      freed_.wait(lock, [this] { return oneProcessPerFile_ || !idle_.empty() || running_ < most_; });
      if (oneProcessPerFile_) {
        return nullptr;
      }
      if (!idle_.empty()) {
        auto session = std::move(idle_.back());
        idle_.pop_back();
        return session;
      }
      ++running_;
    }
    auto started = startSession();
    if (!started || !*started) {
      const std::lock_guard lock(mutex_);
      --running_;
      oneProcessPerFile_ = oneProcessPerFile_ || (started && !*started);
    }
    freed_.notify_all();
    return started;
  }

  // The process dies with the thread that starts it, so every one is started
  // by the same thread, which lives as long as this reader. The first
  // question is asked here, so several processes can start at once.
  Result<std::unique_ptr<exiftoolSession>> startSession() {
    auto program = lookPath("exiftool");
    if (!program) {
      return std::unexpected(program.error());
    }
    Result<std::unique_ptr<exiftoolSession>> session = nullptr;
    try {
      session = starter_.run([&program] { return exiftoolSession::launch(*program); });
    } catch (const std::system_error&) {
      return nullptr;  // no thread to be had: one process per file it is
    }
    if (session && !(*session)->speaksProtocol()) {
      // A process the termination handler killed tells nothing of the protocol.
      if (terminationBegun()) {
        return std::unexpected(startCancelled(*program));
      }
      return nullptr;
    }
    return session;
  }

  void giveBack(std::unique_ptr<exiftoolSession> session) {
    {
      const std::lock_guard lock(mutex_);
      idle_.push_back(std::move(session));
    }
    freed_.notify_one();
  }

  // Forgets a process that broke; its destructor kills and reaps it.
  void drop(std::unique_ptr<exiftoolSession> session) {
    session.reset();
    {
      const std::lock_guard lock(mutex_);
      --running_;
    }
    freed_.notify_one();
  }

  TaskThread starter_;
  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<exiftoolSession>> idle_;
  std::size_t running_ = 0;  // started and not dropped: idle or reading
  bool oneProcessPerFile_ = false;
};

}  // namespace

std::string exiftoolArgument(const std::string& path) {
  // exiftool would take a leading "-" for an option; "./" keeps it a file name.
  return path.starts_with('-') ? strCat("./", path) : path;
}

Result<ExiftoolJSONResponse> loadMetadata(const std::string& path, const std::vector<std::string>& options) {
  auto program = lookPath("exiftool");
  if (!program) {
    return std::unexpected(program.error());
  }
  std::vector<std::string> argv{"exiftool", "-json"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(exiftoolArgument(path));
  auto output = runCaptureOutput(*program, argv);
  if (!output) {
    return std::unexpected(output.error());
  }
  return decodeExiftoolOutput(*output);
}

bool isReaderFailure(const Error& err) {
  return err.errnum() != 0 || err.is(errExecNotFound()) || err.is(errExecRelative());
}

std::unique_ptr<MetadataReader> makeMetadataReader(const readerOptions& options) {
  if (options.stayOpen) {
    return std::make_unique<stayOpenReader>(options.jobs, options.quickTimeUtc);
  }
  return std::make_unique<oneProcessPerFile>(options.quickTimeUtc);
}

}  // namespace zarn
