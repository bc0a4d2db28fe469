// Makes a journal of many file records, or loads one into a JournalIndex and
// reports what that took, for bench/journal.sh.
//
//   journal_bench make JOURNAL COUNT   writes COUNT file records (a run record
//                                      every 1,000, a hash record every 10)
//   journal_bench load JOURNAL         prints "records N skipped N load_ms F
//                                      lookup_us F vmhwm_kb N"
//
// Loading runs in a process of its own, so its peak RSS (VmHWM) is that of
// the index and the read alone.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "journal/index.h"
#include "journal/writer.h"

namespace {

using namespace zarn;

long vmHwmKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

std::string sourceOf(long i) {
  return "/media/card/DCIM/" + std::to_string(100 + i / 9999) + "CANON/IMG_" + std::to_string(i) + ".JPG";
}

recordedIdentity identityOf(long i, long dev) {
  return recordedIdentity{.device = static_cast<dev_t>(dev),
                          .inode = static_cast<ino_t>(1'000'000 + i),
                          .size = 2'000'000 + i * 37 % 5'000'000,
                          .mtime = 1'700'000'000'000'000'000 + i * 1'000'000'007,
                          .ctime = 1'700'000'000'000'000'000 + i * 1'000'000'009};
}

int make(const std::string& path, long count) {
  auto writer = JournalWriter::open(path);
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().message().c_str());
    return 1;
  }
  std::string lines;
  for (long i = 0; i < count; ++i) {
    const std::string run = "20261231T120000Z-" + std::to_string(i / 1000) + "-0badcafe";
    if (i % 1000 == 0) {
      lines += encode(runRecord{.run = run,
                                .time = "2026-12-31T12:00:00.000+00:00",
                                .version = "0.1.0",
                                .source = "/media/card/DCIM",
                                .destination = "/archive/%YR/%mmmR",
                                .move = false,
                                .dryRun = false,
                                .knobs = {{"ZARN_JOBS", "4"}}});
    }
    const recordedIdentity dst = identityOf(i, 2049);
    lines += encode(fileRecord{
        .run = run,
        .action = fileAction::copy,
        .src = {sourceOf(i), identityOf(i, 66)},
        .dst = {"/archive/2024/" + std::to_string(1 + i % 12) + "/IMG_" + std::to_string(i) + ".JPG", dst},
        .reason = {},
        .sha256 = std::string(64, "0123456789abcdef"[i % 16]),
        .family = std::nullopt,
        .recorded = dst.ctime + 1'000'000'000});
    if (i % 10 == 0) {
      lines += encode(hashRecord{.dst = {"/archive/x.jpg", dst},
                                 .sha256 = std::string(64, 'e'),
                                 .recorded = dst.ctime + 5'000'000'000});
    }
    if (lines.size() > (1 << 20) || i + 1 == count) {
      if (auto appended = writer->appendLines(lines); !appended) {
        std::fprintf(stderr, "%s\n", appended.error().message().c_str());
        return 1;
      }
      lines.clear();
    }
  }
  return 0;
}

int load(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  auto index = JournalIndex::load(path);
  const auto loaded = std::chrono::steady_clock::now();
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().message().c_str());
    return 1;
  }
  constexpr long kLookups = 1000;
  for (long i = 0; i < kLookups; ++i) {
    const long n = i * 149;
    const recordedIdentity src = identityOf(n, 66);
    const struct timespec mtime { .tv_sec = src.mtime / 1'000'000'000, .tv_nsec = src.mtime % 1'000'000'000 };
    // The archive is not there, so each answer is none, after the record is
    // read back and its destination looked at.
    if (auto found = index->archivedCopyOf(sourceOf(n), src.size, mtime); !found || *found) {
      std::fprintf(stderr, "unexpected answer for %s\n", sourceOf(n).c_str());
      return 1;
    }
  }
  const auto looked = std::chrono::steady_clock::now();
  using ms = std::chrono::duration<double, std::milli>;
  using us = std::chrono::duration<double, std::micro>;
  std::printf("records %zu skipped %zu load_ms %.1f lookup_us %.1f vmhwm_kb %ld\n", index->stats().records,
              index->stats().skipped, ms(loaded - start).count(), us(looked - loaded).count() / kLookups,
              vmHwmKb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "make") {
    return make(argv[2], std::strtol(argv[3], nullptr, 10));
  }
  if (argc == 3 && std::string(argv[1]) == "load") {
    return load(argv[2]);
  }
  std::fprintf(stderr, "usage: journal_bench make JOURNAL COUNT | journal_bench load JOURNAL\n");
  return 2;
}
