// Measures what loadMetadata adds to the bare cost of starting its child: the
// same trivial program (bench/metadata_child.cc, printing a 40-tag answer) is
// run as "exiftool" through loadMetadata, and started with posix_spawn and
// waited for as the reference. Rounds alternate between the two so that drift
// in the machine's load touches both alike; the medians are compared.
//
// Usage: metadata_bench CHILD [ROUNDS] [CALLS_PER_ROUND]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "media/exiftool_run.h"

namespace {

using clockType = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The reference: start the child with its output on /dev/null and wait for it.
bool bareSpawn(const std::string& child, int devNull) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devNull, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, devNull, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, devNull, STDERR_FILENO);
  char arg0[] = "exiftool";
  char arg1[] = "-json";
  char arg2[] = "photo.jpg";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, child.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CHILD [ROUNDS] [CALLS_PER_ROUND]\n", argv[0]);
    return 2;
  }
  const std::string child = std::filesystem::absolute(argv[1]);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const int calls = argc > 3 ? std::atoi(argv[3]) : 100;

  // The child becomes "exiftool" in a directory put first on PATH.
  char pattern[] = "/tmp/zarn-bench-XXXXXX";
  const char* binDir = mkdtemp(pattern);
  if (binDir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string link = std::string(binDir) + "/exiftool";
  std::filesystem::create_symlink(child, link);
  const char* oldPath = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  setenv("PATH", (std::string(binDir) + ":" + (oldPath != nullptr ? oldPath : "")).c_str(), 1);

  auto check = zarn::loadMetadata("photo.jpg");
  if (!check || check->size() != 40) {
    std::fprintf(stderr, "loadMetadata: %s\n", check ? "expected 40 tags" : check.error().message().c_str());
    return 1;
  }
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);

  std::vector<double> bare;
  std::vector<double> load;
  for (int round = 0; round < rounds; ++round) {
    auto start = clockType::now();
    for (int i = 0; i < calls; ++i) {
      if (!bareSpawn(child, devNull)) {
        std::fprintf(stderr, "bare spawn failed\n");
        return 1;
      }
    }
    auto middle = clockType::now();
    for (int i = 0; i < calls; ++i) {
      if (!zarn::loadMetadata("photo.jpg")) {
        std::fprintf(stderr, "loadMetadata failed\n");
        return 1;
      }
    }
    auto end = clockType::now();
    bare.push_back(std::chrono::duration<double, std::micro>(middle - start).count() / calls);
    load.push_back(std::chrono::duration<double, std::micro>(end - middle).count() / calls);
  }
  close(devNull);
  std::filesystem::remove_all(binDir);

  const double bareMedian = median(bare);
  const double loadMedian = median(load);
  std::printf("bare posix_spawn + waitpid: %.1f us per call (median of %d rounds of %d)\n", bareMedian,
              rounds, calls);
  std::printf("loadMetadata:               %.1f us per call\n", loadMedian);
  std::printf("ratio loadMetadata / bare:  %.2f (target <= 1.2)\n", loadMedian / bareMedian);
  return 0;
}
