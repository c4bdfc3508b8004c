/*
 * Forks after a first IV and compares the next IV of parent and child, which the child sends
 * through a pipe.
 */
#include "platform/ovtls/iv_generator.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ovtls {
namespace {

TEST(IVGenerator, AForkedChildDoesNotRepeatItsParent) {
  const ModuleGeneratedIVGenerator generator;
  // Starts this thread's run, so that the child inherits a counter to discard.
  ASSERT_TRUE(generator.Next());
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  const PacketIV own = *generator.Next();
  // _exit ends the child here, before it can run the rest of the tests.
  if (child == 0) _exit(write(ends[1], own.data(), own.size()) < 0);

  close(ends[1]);
  PacketIV childs;
  EXPECT_EQ(read(ends[0], childs.data(), childs.size()), std::ssize(childs));
  close(ends[0]);
  waitpid(child, nullptr, 0);
  EXPECT_NE(childs, own);
}

}  // namespace
}  // namespace ovtls
