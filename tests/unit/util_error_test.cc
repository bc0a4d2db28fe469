/*
 * Checks the text of errors and how they are told apart: system errors by their code, sentinels by
 * identity, both also through a wrapping error.
 */
#include "util/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(ErrorTest, SystemErrorsReadOpPathReason) {
  EXPECT_EQ(Error::fromErrno("pipe2", EMFILE).message(), "pipe2: too many open files");
  EXPECT_EQ(Error::fromErrno("lstat", "/x", ENOENT).message(), "lstat /x: no such file or directory");
  EXPECT_EQ(Error::fromErrno("rename", "a", "b", EXDEV).message(), "rename a b: invalid cross-device link");
  EXPECT_EQ(Error::fromErrno("open", "/p", EACCES).message(), "open /p: permission denied");
}

TEST(ErrorTest, WrapKeepsTheCause) {
  Error cause = Error::fromErrno("open", "a.jpg", ENOENT);
  Error wrapped = Error::wrap("failed to checksum a.jpg", cause);
  EXPECT_EQ(wrapped.message(), "failed to checksum a.jpg: open a.jpg: no such file or directory");
  // The code survives the wrapping, so callers can test for a cause without looking into the
  // message.
  EXPECT_TRUE(wrapped.is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(wrapped.is(std::errc::permission_denied));
  EXPECT_EQ(wrapped.errnum(), ENOENT);
}

TEST(ErrorTest, SentinelsMatchByIdentity) {
  static const Error kCancelled = Error::sentinel("context canceled");
  Error wrapped = Error::wrap("walk", kCancelled);
  EXPECT_TRUE(wrapped.is(kCancelled));
  // Equal text is not enough to match a sentinel, and an empty Error, which stands for success,
  // matches none.
  EXPECT_FALSE(Error::make("context canceled").is(kCancelled));
  EXPECT_FALSE(Error().is(kCancelled));
  EXPECT_TRUE(Error().ok());
}

}  // namespace
}  // namespace zarn
